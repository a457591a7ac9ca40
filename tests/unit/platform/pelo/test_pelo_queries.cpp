// libpelo's queries against the kernel: active devices, address records, and
// dumps that changes interrupt.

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

TEST_F(PeloTest, ActiveDevicesByDefaultRouteThenFallback)
{
    struct Case {
        const char *what;
        std::vector<std::string> commands;
        std::vector<std::string> expected;
    } cases[] = {
        {"up devices without IPv4 and loopback do not count", {}, {}},
        {"fallback by ifindex, down devices skipped",
         {"addr add 10.0.2.2/24 dev a2", "addr add 10.0.0.2/24 dev a0",
          "addr add 10.0.1.2/24 dev a1", "link set a1 down"},
         {"a0", "a2"}},
        {"default routes by metric, then the fallback",
         {"addr add 10.0.0.2/24 dev a0", "addr add 10.0.1.2/24 dev a1",
          "addr add 10.0.2.2/24 dev a2", "route add default via 10.0.2.1 dev a2 metric 200",
          "route add default via 10.0.1.1 dev a1 metric 100"},
         {"a1", "a2", "a0"}},
        {"equal metrics by ifindex; a device's best metric counts",
         {"addr add 10.0.0.2/24 dev a0", "addr add 10.0.1.2/24 dev a1",
          "addr add 10.0.2.2/24 dev a2", "route add default via 10.0.2.1 dev a2 metric 50",
          "route append default via 10.0.1.1 dev a1 metric 50",
          "route add default via 10.0.0.1 dev a0 metric 300",
          "route add default via 10.0.2.1 dev a2 metric 400"},
         {"a1", "a2", "a0"}},
        {"a default route outside the main table does not count",
         {"addr add 10.0.1.2/24 dev a1", "addr add 10.0.0.2/24 dev a0",
          "route add default via 10.0.1.1 dev a1 table 100"},
         {"a0", "a1"}},
        {"a device without address cannot carry a route; none active",
         {"addr add 10.0.0.2/24 dev a0", "route add default via 10.0.0.1 dev a0",
          "addr del 10.0.0.2/24 dev a0"},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *name : {"a0", "a1", "a2"})
            add_link(name);
        for (const auto &command : c.commands)
            ASSERT_TRUE(ip(command));
        EXPECT_EQ(active_names(), c.expected);
        remove_links();
    }
}

TEST_F(PeloTest, AddressRecordsCarryScopePrefixAndIfindex)
{
    add_link("a0");
    add_link("a1");
    struct Case {
        const char *add;
        const char *text;
        int scope;
        int prefix;
    } cases[] = {
        {"10.1.0.2/24", "10.1.0.2", PELO_SCOPE_PRIVATE, 24},
        {"172.31.255.1/16", "172.31.255.1", PELO_SCOPE_PRIVATE, 16},
        {"172.32.0.1/16", "172.32.0.1", PELO_SCOPE_GLOBAL, 16},
        {"192.168.3.4/24", "192.168.3.4", PELO_SCOPE_PRIVATE, 24},
        {"100.64.0.9/10", "100.64.0.9", PELO_SCOPE_PRIVATE, 10},
        {"100.128.0.1/16", "100.128.0.1", PELO_SCOPE_GLOBAL, 16},
        {"203.0.113.5/32", "203.0.113.5", PELO_SCOPE_GLOBAL, 32},
        {"169.254.3.3/16 scope global", "169.254.3.3", PELO_SCOPE_LINK, 16},
        {"198.51.100.7/24 scope link", "198.51.100.7", PELO_SCOPE_LINK, 24},
        {"198.18.0.1/24 scope site", "198.18.0.1", PELO_SCOPE_SITE, 24},
        {"198.19.0.1/24 scope host", "198.19.0.1", PELO_SCOPE_HOST, 24},
        {"127.1.2.3/16 scope global", "127.1.2.3", PELO_SCOPE_HOST, 16},
        {"192.0.2.1/24 scope nowhere", "192.0.2.1", 0, 24},
    };
    std::vector<AddressEvent> expected;
    for (const auto &c : cases) {
        ASSERT_TRUE(ip(std::string("addr add ") + c.add + " dev a0"));
        expected.push_back({-1, c.text, c.scope, c.prefix, ifindex_of("a0")});
    }
    ASSERT_TRUE(ip("addr add 10.9.0.1/24 dev a1"));

    auto records = addresses_of("a0");
    auto by_text = [](const AddressEvent &x, const AddressEvent &y) {
        return x.address < y.address;
    };
    std::sort(records.begin(), records.end(), by_text);
    std::sort(expected.begin(), expected.end(), by_text);
    EXPECT_EQ(records, expected);

    // A device without addresses yields an empty, NULL-ended array.
    ASSERT_TRUE(ip("addr flush dev a1"));
    EXPECT_TRUE(addresses_of("a1").empty());
}

// A query made between two changes, before the main loop has run, must not
// leave its caller behind: the events still to come lead from the answer it
// gave to the final state, even when the monitor reads both changes at once.
TEST_F(PeloTest, QueriesAgreeWithTheEventsStillToCome)
{
    add_link("a0");
    ASSERT_TRUE(ip("addr add 10.1.0.2/24 dev a0"));
    Recorder recorder;
    subscribe_switching(&recorder);

    ASSERT_TRUE(ip("addr del 10.1.0.2/24 dev a0"));
    EXPECT_TRUE(active_names().empty());
    ASSERT_TRUE(ip("addr add 10.1.0.2/24 dev a0"));

    ASSERT_TRUE(test::wait_until(
        [&] { return !recorder.switches.empty() && recorder.switches.back() == "a0"; },
        kEventTimeoutMs))
        << ::testing::PrintToString(recorder.switches);
    EXPECT_EQ(active_names(), std::vector<std::string>({"a0"}));
}

// A few hundred addresses take several messages to dump, and another device's
// address flapping all the while interrupts such dumps again and again: they
// are tried again until they hold, in queries and in a new monitor's first
// read alike, and none reports the device missing.
TEST_F(PeloTest, DumpsInterruptedByChangesAreTriedAgain)
{
    add_link("a0");
    add_link("a1");
    std::vector<std::string> commands;
    for (int i = 0; i < 300; i++)
        commands.push_back("addr add 10.7." + std::to_string(i / 250) + "." +
                           std::to_string(i % 250 + 1) + "/16 dev a0");
    commands.push_back("route add default via 10.7.1.254 dev a0");
    commands.push_back("addr add 192.0.2.1/24 dev a1");
    ASSERT_TRUE(ip_batch(commands));
    // Bursts of changes as fast as ip(8) can make them, until the test ends.
    std::string flaps;
    for (int i = 0; i < 100; i++)
        flaps += "addr del 192.0.2.1/24 dev a1\naddr add 192.0.2.1/24 dev a1\n";
    test::SandboxRoot scratch;
    scratch.write("/flaps", flaps);
    test::IpLoop churn({"-batch " + scratch.at("/flaps"), "sleep 0.03"}, 0);
    ASSERT_TRUE(churn.started());

    std::vector<std::string> failures;
    for (int i = 0; i < 100; i++) {
        PeloDevice **devices = nullptr;
        int err = pelo_device_switching_get_active_devices(&devices);
        const char *first = nullptr;
        if (err == 0 && devices[0] != nullptr)
            pelo_device_get_name(devices[0], &first);
        if (g_strcmp0(first, "a0") != 0)
            failures.push_back("active devices: " + std::string(g_strerror(-err)));
        pelo_device_array_free(devices);

        PeloDevice *a0 = nullptr;
        PeloIpv4Address **records = nullptr;
        err = pelo_get_device_by_name("a0", &a0);
        if (err == 0)
            err = pelo_device_ipv4_get_addresses(a0, &records);
        guint count = 0;
        for (PeloIpv4Address **r = records; r != nullptr && *r != nullptr; r++)
            count++;
        if (count != 300)
            failures.push_back("addresses: " + std::string(g_strerror(-err)));
        pelo_device_ipv4_address_array_free(records);
        pelo_device_free(a0);

        guint handle = 0;
        err = pelo_device_switching_subscribe_to_event(0, ignore_switch, nullptr, &handle);
        if (err != 0)
            failures.push_back("subscription: " + std::string(g_strerror(-err)));
        pelo_device_switching_event_unsubscribe(handle);
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures[0];
}

} // namespace
