// Feeds arbitrary bytes to the NAT traversal configuration reader, then
// stores a value so the writer runs over whatever the reader kept.

#include "fuzz_sandbox.h"
#include "upnp_nat_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::write_input("/etc/upnp/nat_traversal", data, size);
    if (upnp_nat_storage_setup()) {
        // Every slot holds an entry after a successful set-up.
        for (int id = 0; id < UPNP_NAT_PROPERTY_COUNT; id++) {
            if (upnp_nat_storage_get_property_value((UpnpNatPropertyId)id) == NULL)
                abort();
        }
        // The borrowed string itself: the store must copy before it frees.
        upnp_nat_storage_store_property_value(
            UPNP_NAT_PROPERTY_ROUTER,
            upnp_nat_storage_get_property_value(UPNP_NAT_PROPERTY_ROUTER));
    }
    upnp_nat_storage_teardown();
    return 0;
}
