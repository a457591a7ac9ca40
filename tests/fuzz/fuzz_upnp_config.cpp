// Feeds arbitrary bytes to the UPnP configuration reader, then stores both
// settings so the writer sees whatever the reader kept.

#include "fuzz_sandbox.h"
#include "fake_dbus_common.h"
#include "upnp_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::write_input("/etc/upnp/upnp", data, size);
    // An odd first byte makes the device-information call fail.
    if (size > 0 && (data[0] & 1) != 0) {
        fake_dbus::set_reply(NULL);
    } else {
        fake_dbus::set_reply(
            g_variant_new_parsed("({'Brand': 'B', 'ProdNbr': 'P', 'SerialNumber': 'S1'},)"));
    }

    if (upnp_storage_setup()) {
        for (int id = UPNP_PROPERTY_ENABLED; id <= UPNP_PROPERTY_FRIENDLYNAME; id++) {
            // The borrowed string itself: the store must copy before it frees.
            const char *value = upnp_storage_get_property_value((UpnpPropertyId)id);
            if (value != NULL)
                upnp_storage_store_property_value((UpnpPropertyId)id, value);
        }
    }
    upnp_storage_teardown();
    fake_dbus::reset();
    return 0;
}
