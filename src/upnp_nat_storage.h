#pragma once

#include <glib.h>

#include "upnp_types.h"

gboolean upnp_nat_storage_setup(void);
void upnp_nat_storage_teardown(void);
// Borrowed from the store; valid until the next store of the same id or teardown.
const char *upnp_nat_storage_get_property_value(UpnpNatPropertyId id);
gboolean upnp_nat_storage_store_property_value(UpnpNatPropertyId id, const char *value);

struct UpnpNatStorageValue {
    UpnpNatPropertyId id;
    const char *value;
};
// Stores count values, in order, with one write of the file, so that no crash
// can leave only some of them on disk. FALSE when any id is out of range, and
// then nothing changes.
gboolean upnp_nat_storage_store_property_values(const UpnpNatStorageValue *values, guint count);
