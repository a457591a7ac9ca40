#pragma once

// The default friendly name, built from the product information that one
// synchronous D-Bus call to the device-information service returns; the only
// call from the stores up to the D-Bus layer. Run by upnp_storage_setup when
// the file holds no usable name; stores the name through upnp_storage, or
// nothing when the call fails. Keeps nothing and returns nothing; the call
// blocks the main-loop thread for at most the D-Bus layer's call timeout.
void upnp_default_name_generate(void);
