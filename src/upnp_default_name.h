#pragma once

// The default friendly name, built from the product information that the
// device-information service answers. Asked without holding the main loop:
// once when the store's set-up finds no usable name, and again each time the
// service appears on the bus while the store still holds none (it may start
// after the host, or not answer at first). A name that comes back during the
// set-up is stored with it; a later one goes to the sink, which the manager
// sets so that it is stored, announced and acted on like a client's. A name
// that a client set meanwhile is never replaced.

#include <glib.h>

typedef void (*UpnpDefaultNameSink)(const char *name);

// Whether name, as the file holds it, leaves the device without a name:
// absent, empty, or exactly two single or two double quotes.
gboolean upnp_default_name_needed(const char *name);
// Where a name that comes after the set-up goes; NULL: into the store.
void upnp_default_name_set_sink(UpnpDefaultNameSink sink);
// Starts asking; run by upnp_storage_setup when the file holds no usable name.
void upnp_default_name_generate(void);
// Stops asking and forgets the sink; nothing arrives afterwards.
void upnp_default_name_teardown(void);
