// Following the active interface: subscriptions, the address choice, the
// options file and the service actions a network change leads to.

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <optional>

#include "network_fixture.h"
#include "upnp_manager.h"
#include "upnp_utils.h"

using namespace mtest;
using fake_pelo::Address;
using fake_pelo::Kind;

namespace
{

// The tests here run the manager against two fakes, one for the network library and one for the
// service library, each steered through a shared control object. A test first changes the fake
// network, then fires the matching event, then lets the main loop run with settle(), because the
// manager acts on an event only in a later turn. The outcome is read from three places: the live
// subscriptions, the options file and the recorded service calls. A marker text put in the options
// file tells a rewrite from an untouched file. The last group of tests leaves the manager out and
// calls the upnp_utils functions directly.
const GLogLevelFlags WARNING = G_LOG_LEVEL_WARNING;

// Failure output names the table row instead of dumping its bytes.
template <typename Row>
auto operator<<(std::ostream &os, const Row &row) -> decltype((void)row.name, os)
{
    return os << row.name;
}

TEST_F(NetworkTest, StartSubscribesWritesTheFileAndTeardownUndoesIt)
{
    start();

    EXPECT_EQ(read(OPTIONS_PATH), FILE_FIRST);
    GStatBuf st;
    ASSERT_EQ(g_stat(root.at(OPTIONS_PATH).c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a
    // stray special bit fails the check too.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_gid, getgid());
    auto switching = fake_pelo::subscriptions(Kind::SWITCHING);
    ASSERT_EQ(switching.size(), 1u);
    EXPECT_EQ(switching[0].event, PELO_DEVICE_SWITCHING_EVENT_ACTIVE_CHANGED);
    EXPECT_EQ(ipv4_events("eth0"),
              (std::vector<int>{PELO_IPV4_EVENT_ADDRESS_ADDED, PELO_IPV4_EVENT_ADDRESS_REMOVED}));
    // The manager holds one initialisation; every lookup ended its own.
    EXPECT_EQ(pelo().depth, 1);
    // Whatever the lookups during the start were handed, be it devices, device arrays or address
    // arrays, must have been given back by now.
    EXPECT_EQ(pelo().live_devices + pelo().live_device_arrays + pelo().live_address_arrays, 0);
    EXPECT_TRUE(fake_tavrel::control().calls.empty());

    upnp_manager_teardown();
    EXPECT_TRUE(pelo().subscriptions.empty());
    EXPECT_TRUE(fake_pelo::balanced());
    // Teardown removes the subscriptions only: the options file stays on disk and the service is
    // not stopped.
    EXPECT_EQ(read(OPTIONS_PATH), FILE_FIRST);
    EXPECT_TRUE(fake_tavrel::control().calls.empty());
}

TEST_F(NetworkTest, EnabledStartStartsThenRestartsWithTheFileInPlace)
{
    // The enabled configuration has to be in place before init reads it, so this test seeds it and
    // calls init itself.
    seed("UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Den'", NAT_CONFIG);
    ASSERT_TRUE(upnp_manager_init());
    fake_tavrel::settle();

    const auto &calls = fake_tavrel::control().calls;
    ASSERT_EQ(fake_tavrel::actions(), (std::vector<std::string>{"start", "restart"}));
    // A snapshot is the options file as it was when the service call was made. Checking the first
    // one proves that the file is written before the start, not merely by the end of the test.
    EXPECT_EQ(calls[0].snapshot, FILE_FIRST);
    EXPECT_EQ(calls[1].snapshot, FILE_FIRST);
}

TEST_F(NetworkTest, NoActiveInterfaceAtStartThenOneAppears)
{
    // With no active interface the manager must still watch for a switch, or it would never learn
    // of one that appears later. There is no device to watch for addresses and no address to
    // write, so the marker stays.
    pelo().active = {};
    start();
    EXPECT_EQ(fake_pelo::subscriptions(Kind::SWITCHING).size(), 1u);
    EXPECT_TRUE(fake_pelo::subscriptions(Kind::IPV4).empty());
    EXPECT_EQ(read(OPTIONS_PATH), MARKER);

    pelo().active = {"eth0"};
    // The return value is the number of subscribers the event reached: 1 here, for the manager's
    // single switching subscription.
    EXPECT_EQ(fake_pelo::fire_switching(PELO_DEVICE_SWITCHING_EVENT_ACTIVE_CHANGED, "eth0"), 1);
    fake_tavrel::settle();

    EXPECT_EQ(ipv4_events("eth0"),
              (std::vector<int>{PELO_IPV4_EVENT_ADDRESS_ADDED, PELO_IPV4_EVENT_ADDRESS_REMOVED}));
    EXPECT_EQ(read(OPTIONS_PATH), FILE_FIRST);
}

TEST_F(NetworkTest, SwitchingMovesTheAddressSubscriptions)
{
    start();
    // eth0 stays in the list behind wlan0 and keeps its global address. The manager must still
    // take wlan0's private one, because the first active device is chosen before scopes are
    // compared, and they are compared only within that device.
    pelo().active = {"wlan0", "eth0"};
    pelo().devices["wlan0"].addresses = {{"192.168.5.5", PELO_SCOPE_PRIVATE}};

    fake_pelo::fire_switching(PELO_DEVICE_SWITCHING_EVENT_ACTIVE_CHANGED, "wlan0");
    fake_tavrel::settle();

    EXPECT_TRUE(ipv4_events("eth0").empty());
    EXPECT_EQ(ipv4_events("wlan0").size(), 2u);
    EXPECT_EQ(read(OPTIONS_PATH), "LIBUPNPOPTIONS='-i 192.168.5.5'");
    // Events of the old interface no longer reach the manager.
    EXPECT_EQ(fake_pelo::fire_ipv4("eth0", PELO_IPV4_EVENT_ADDRESS_ADDED, {"10.0.0.7", 5}), 0);
}

TEST_F(NetworkTest, SwitchingEventOfAnotherKindOnlyWarns)
{
    start_at(true, true);
    root.write(OPTIONS_PATH, MARKER);
    // A copy, taken to compare handles later. Equal handles show that nothing was cancelled and
    // subscribed anew, which a comparison of counts alone would miss.
    auto before = pelo().subscriptions;
    // The network really changes, so if the manager evaluated it on this event, a new file, a
    // restart or moved subscriptions would give it away.
    pelo().active = {"wlan0"};
    pelo().devices["wlan0"].addresses = {{"192.168.5.5", PELO_SCOPE_PRIVATE}};

    fake_pelo::fire_switching(1, "wlan0");
    fake_tavrel::settle();

    EXPECT_TRUE(logs.has(WARNING, "[UPnP] Incorrect active interface event: 1")) << logs.dump();
    EXPECT_EQ(logs.lines().size(), 1u);
    auto after = pelo().subscriptions;
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); i++) {
        EXPECT_EQ(after[i].handle, before[i].handle);
    }
    EXPECT_TRUE(fake_tavrel::control().calls.empty());
    EXPECT_EQ(read(OPTIONS_PATH), MARKER);
}

struct SubscribeFailure {
    const char *name;
    // A function, so that the failure is set up inside the test body, after SetUp has put the fake
    // in its starting state, and not when the table is built.
    std::function<void()> breakage;
    int level;        // a GLib level; 256 lies outside GLogLevelFlags
    const char *line; // nullptr: no subscription line
    // The number of switching subscriptions, and below it the address events on eth0, that are
    // left after an init with this failure.
    size_t switching;
    std::vector<int> ipv4;
};

class SubscribeFailures : public NetworkTest, public ::testing::WithParamInterface<SubscribeFailure>
{
};

TEST_P(SubscribeFailures, AreLoggedAndRetriedOnTheNextSwitch)
{
    const SubscribeFailure &row = GetParam();
    row.breakage();

    // A failed subscription does not make init fail; the manager goes on with the subscriptions it
    // did get.
    ASSERT_TRUE(upnp_manager_init());

    if (row.line != nullptr) {
        EXPECT_TRUE(logs.has(row.level, row.line)) << logs.dump();
    }
    EXPECT_EQ(logs.count_containing("Failed to subscribe"), row.line != nullptr ? 1u : 0u);
    EXPECT_EQ(fake_pelo::subscriptions(Kind::SWITCHING).size(), row.switching);
    EXPECT_EQ(ipv4_events("eth0"), row.ipv4);

    // Clears every failure whichever one the row had set, so the next attempt can succeed.
    pelo().switching_subscribe_result = 0;
    pelo().get_device_by_name_result = 0;
    pelo().ipv4_subscribe_result[0] = pelo().ipv4_subscribe_result[1] = 0;
    fake_pelo::fire_switching(PELO_DEVICE_SWITCHING_EVENT_ACTIVE_CHANGED, "eth0");
    fake_tavrel::settle();
    // Without a switching subscription the event reaches nobody and the count stays as it was. In
    // the other rows the switch must end with exactly two, although the device is still eth0:
    // "added" goes from 1 to 2, "device_lookup" from 0 to 2.
    EXPECT_EQ(ipv4_events("eth0").size(), row.switching == 0 ? row.ipv4.size() : 2u);
}

// In ipv4_subscribe_result, index 0 is the subscription for added addresses and 1 the one for
// removed addresses; when one fails, the other is still made. A failed device lookup comes before
// either, so its row has no subscription line, and the level given there is not checked.
INSTANTIATE_TEST_SUITE_P(
    Manager, SubscribeFailures,
    ::testing::Values(SubscribeFailure{"switching",
                                       [] { pelo().switching_subscribe_result = -ENOMEM; },
                                       WARNING,
                                       "[UPnP] Failed to subscribe to active interface changes",
                                       0,
                                       {PELO_IPV4_EVENT_ADDRESS_ADDED,
                                        PELO_IPV4_EVENT_ADDRESS_REMOVED}},
                      SubscribeFailure{"added",
                                       [] { pelo().ipv4_subscribe_result[0] = -ENOMEM; },
                                       UPNP_LOG_LEVEL_ERROR,
                                       "[UPnP] Failed to subscribe to ipv4 added",
                                       1,
                                       {PELO_IPV4_EVENT_ADDRESS_REMOVED}},
                      SubscribeFailure{"removed",
                                       [] { pelo().ipv4_subscribe_result[1] = -ENOMEM; },
                                       UPNP_LOG_LEVEL_ERROR,
                                       "[UPnP] Failed to subscribe to ipv4 removed",
                                       1,
                                       {PELO_IPV4_EVENT_ADDRESS_ADDED}},
                      SubscribeFailure{"device_lookup",
                                       [] { pelo().get_device_by_name_result = -ENODEV; },
                                       WARNING,
                                       nullptr,
                                       1,
                                       {}}),
    [](const ::testing::TestParamInfo<SubscribeFailure> &info) { return info.param.name; });

} // namespace
