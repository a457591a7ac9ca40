#pragma once

// The NAT traversal store: owns the six values of the key file
// /etc/upnp/nat_traversal in memory and rewrites the whole file durably on
// every store. Set up, read and written by the manager only.

#include <glib.h>

#include "upnp_types.h"

// Reads the file and repairs every missing or invalid value (logged); FALSE
// (logged) when the file is missing, too large, unreadable or not a key file.
gboolean upnp_nat_storage_setup(void);
void upnp_nat_storage_teardown(void);
// Borrowed from the store; valid until the next store of the same id or teardown.
const char *upnp_nat_storage_get_property_value(UpnpNatPropertyId id);
// For repairs at start: FALSE only for an id outside the enum. A failed write
// is logged and still returns TRUE with the new value kept in memory, as in
// the UPnP store.
gboolean upnp_nat_storage_store_property_value(UpnpNatPropertyId id, const char *value);

struct UpnpNatStorageValue {
    UpnpNatPropertyId id;
    const char *value;
};
// Stores count values, in order, with one write of the file, so that no crash
// can leave only some of them on disk. FALSE when any id is out of range, and
// then nothing changes.
gboolean upnp_nat_storage_store_property_values(const UpnpNatStorageValue *values, guint count);
// For changes: count values, in order, with one write of the file, kept only
// once they are in it. A failed write (logged) leaves every value as the file
// holds it and returns FALSE with error set, in G_FILE_ERROR, to the cause
// ("No space left on device"); so does an id out of range.
gboolean upnp_nat_storage_change_property_values(const UpnpNatStorageValue *values, guint count,
                                                 GError **error);
