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
// For repairs at start: FALSE only for an id outside UpnpPropertyId. A failed
// write is logged and still returns TRUE with the new value kept in memory,
// so that the start goes on; the next store writes it again.
gboolean upnp_storage_store_property_value(UpnpPropertyId id, const char *value);
// For changes: the value is kept only once it is in the file. A failed write
// (logged) leaves memory as the file holds it and returns FALSE with error
// set, in G_FILE_ERROR, to the cause ("No space left on device").
gboolean upnp_storage_change_property_value(UpnpPropertyId id, const char *value, GError **error);
void upnp_storage_teardown(void);
