#pragma once

#include <glib.h>

#include "upnp_types.h"

gboolean upnp_storage_setup(void);
// Borrowed from the store; valid until the next store of the same id or teardown.
const char *upnp_storage_get_property_value(UpnpPropertyId id);
gboolean upnp_storage_store_property_value(UpnpPropertyId id, const char *value);
void upnp_storage_teardown(void);
