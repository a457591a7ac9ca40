// The real libpelo against the kernel, inside the network namespace that this
// process makes for itself at start (see netns.h). Links are ifb devices,
// changed with ip(8).
// This file: the library's life and the arguments it refuses.

#include "pelo_fixture.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace
{

using namespace pelo_test;

// Needs no namespace: only the loopback device, present everywhere, is looked up.
TEST(PeloInit, NestedPairsHoldTheLibraryOpen)
{
    PeloDevice *device = nullptr;
    // Starting from a value other than 0 shows that a refused subscription really resets the
    // handle.
    guint handle = 99;
    // Holds only while nothing else in the process has the library open, so every test must leave
    // its pairs balanced.
    EXPECT_EQ(pelo_deinit(), -EINVAL);
    EXPECT_EQ(pelo_get_device_by_name("lo", &device), -ENOTCONN);
    EXPECT_EQ(pelo_device_switching_subscribe_to_event(0, ignore_switch, nullptr, &handle),
              -ENOTCONN);
    EXPECT_EQ(handle, 0u);

    // Three opens and two closes leave one pair outstanding, so the lookup must still work. The
    // third close then shuts the library.
    ASSERT_EQ(pelo_init(), 0);
    ASSERT_EQ(pelo_init(), 0);
    ASSERT_EQ(pelo_init(), 0);
    EXPECT_EQ(pelo_deinit(), 0);
    EXPECT_EQ(pelo_deinit(), 0);
    ASSERT_EQ(pelo_get_device_by_name("lo", &device), 0);
    const char *name = nullptr;
    EXPECT_EQ(pelo_device_get_name(device, &name), 0);
    EXPECT_STREQ(name, "lo");
    pelo_device_free(device);
    EXPECT_EQ(pelo_deinit(), 0);

    // The old pointer was freed above, so it is cleared before the check that a refused lookup
    // yields no device.
    device = nullptr;
    EXPECT_EQ(pelo_get_device_by_name("lo", &device), -ENOTCONN);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(pelo_deinit(), -EINVAL);
    // A later pair opens the library again.
    ASSERT_EQ(pelo_init(), 0);
    ASSERT_EQ(pelo_get_device_by_name("lo", &device), 0);
    pelo_device_free(device);
    EXPECT_EQ(pelo_deinit(), 0);
}

TEST(PeloInit, BadArgumentsAreRefused)
{
    ASSERT_EQ(pelo_init(), 0);
    PeloDevice *lo = nullptr;
    ASSERT_EQ(pelo_get_device_by_name("lo", &lo), 0);

    // An interface name has room for 15 characters and a NUL. The third name has 16, so it is
    // refused as malformed, while "nosuchdev0" is well formed and merely absent.
    struct NameCase {
        const char *name;
        int expected;
    } names[] = {
        {nullptr, -EINVAL},
        {"", -EINVAL},
        {"sixteen-chars-xx", -EINVAL},
        {"nosuchdev0", -ENODEV},
    };
    for (const auto &c : names) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        // Preset to a real device, so a failing lookup that left its output untouched would be
        // noticed.
        PeloDevice *device = lo;
        EXPECT_EQ(pelo_get_device_by_name(c.name, &device), c.expected);
        EXPECT_EQ(device, nullptr);
    }
    EXPECT_EQ(pelo_get_device_by_name("lo", nullptr), -EINVAL);

    const char *name = "x";
    EXPECT_EQ(pelo_device_get_name(nullptr, &name), -EINVAL);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(pelo_device_get_name(lo, nullptr), -EINVAL);
    // A non-null array holding just the end marker, so the check below can tell that the failed
    // query cleared the pointer.
    PeloIpv4Address *none[] = {nullptr};
    PeloIpv4Address **records = none;
    EXPECT_EQ(pelo_device_ipv4_get_addresses(nullptr, &records), -EINVAL);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(pelo_device_ipv4_get_addresses(lo, nullptr), -EINVAL);
    EXPECT_EQ(pelo_device_switching_get_active_devices(nullptr), -EINVAL);

    // Address events come in the kinds 0 and 1, so 2 and -1 are the nearest values outside the
    // range. Each row has one bad argument and is otherwise valid.
    struct SubscribeCase {
        const char *what;
        PeloDevice *device;
        int event;
        PeloIpv4AddressCallback callback;
    } subscribes[] = {
        {"no device", nullptr, 0, ignore_address},
        {"kind 2", lo, 2, ignore_address},
        {"kind -1", lo, -1, ignore_address},
        {"no callback", lo, 1, nullptr},
    };
    for (const auto &c : subscribes) {
        SCOPED_TRACE(c.what);
        guint handle = 5;
        EXPECT_EQ(pelo_device_ipv4_event_address_subscribe(c.device, c.event, c.callback, nullptr,
                                                           &handle),
                  -EINVAL);
        EXPECT_EQ(handle, 0u);
    }
    EXPECT_EQ(pelo_device_ipv4_event_address_subscribe(lo, 0, ignore_address, nullptr, nullptr),
              -EINVAL);
    // Switching has the single kind 0, so 1, valid for address events, is refused here.
    guint handle = 5;
    EXPECT_EQ(pelo_device_switching_subscribe_to_event(1, ignore_switch, nullptr, &handle),
              -EINVAL);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(pelo_device_switching_subscribe_to_event(0, nullptr, nullptr, &handle), -EINVAL);
    EXPECT_EQ(pelo_device_switching_subscribe_to_event(0, ignore_switch, nullptr, nullptr),
              -EINVAL);

    // Releasing nothing, or what was never handed out, is harmless.
    pelo_device_ipv4_event_address_unsubscribe(0);
    pelo_device_ipv4_event_address_unsubscribe(424242);
    pelo_device_switching_event_unsubscribe(0);
    pelo_device_switching_event_unsubscribe(424242);
    pelo_device_free(nullptr);
    pelo_device_array_free(nullptr);
    pelo_device_ipv4_address_array_free(nullptr);

    // The device taken at the start is given back before the library is closed.
    pelo_device_free(lo);
    EXPECT_EQ(pelo_deinit(), 0);
}

} // namespace
