#pragma once

// The UPnP store: owns the values of /etc/upnp/upnp (enabled, friendly name) in
// memory and rewrites the whole file durably on every store. Set up, read and
// written by the manager; written by the default-name builder during set-up.

#include <glib.h>

#include "upnp_types.h"

// Reads and repairs the file, generating a default name when none is set.
// FALSE (logged) when the file is missing, empty, too large or unreadable.
gboolean upnp_storage_setup(void);
// Borrowed from the store; valid until the next store of the same id or teardown.
const char *upnp_storage_get_property_value(UpnpPropertyId id);
// FALSE only for an id outside UpnpPropertyId. A failed write is logged and
// still returns TRUE with the new value kept in memory: the setting has
// changed for everyone in the process, and the next store writes it again.
gboolean upnp_storage_store_property_value(UpnpPropertyId id, const char *value);
void upnp_storage_teardown(void);
