// Network changes on the fake network: bursts of events fired faster than a
// kernel sends them, and a change still pending at teardown. The service
// actions and options-file writes of each situation are in
// test_manager_following.cpp, run on both networks.

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <optional>

#include "fake_network.h"
#include "upnp_manager.h"
#include "upnp_utils.h"

using namespace mtest;
using fake_pelo::Address;
using fake_pelo::Kind;

namespace
{

// Failure output names the table row instead of dumping its bytes.
template <typename Row>
auto operator<<(std::ostream &os, const Row &row) -> decltype((void)row.name, os)
{
    return os << row.name;
}

// Events are only noted where they come in; the state they lead to is
// evaluated once, in the next turn of the main loop.
struct BurstRow {
    const char *name;
    std::function<void()> burst; // changes the fake's network and fires its events
    std::vector<std::string> actions;
    const char *file; // nullptr: not rewritten
    guint resubscriptions;
};

class Bursts : public NetworkTest, public ::testing::WithParamInterface<BurstRow>
{
};

void flap_address(int times, const char *final_address)
{
    for (int i = 0; i < times; i++) {
        pelo().devices["eth0"].addresses = {};
        fake_pelo::fire_ipv4("eth0", PELO_IPV4_EVENT_ADDRESS_REMOVED, {"10.0.0.2", 5});
        pelo().devices["eth0"].addresses = {{final_address, PELO_SCOPE_GLOBAL}};
        fake_pelo::fire_ipv4("eth0", PELO_IPV4_EVENT_ADDRESS_ADDED, {final_address, 5});
    }
}

void switch_to(std::vector<std::optional<std::string>> active)
{
    pelo().active = active;
    fake_pelo::fire_switching(PELO_DEVICE_SWITCHING_EVENT_ACTIVE_CHANGED,
                              active.empty() ? NULL : active[0]->c_str());
}

TEST_P(Bursts, AreEvaluatedOnceInTheirFinalState)
{
    const BurstRow &row = GetParam();
    start_at(true, true);
    root.write(OPTIONS_PATH, MARKER);
    pelo().devices["wlan0"].addresses = {{"192.168.5.5", PELO_SCOPE_PRIVATE}};
    guint handles_before = pelo().next_handle;

    row.burst();
    EXPECT_TRUE(fake_tavrel::control().calls.empty());
    EXPECT_EQ(read(OPTIONS_PATH), MARKER);
    fake_tavrel::settle();

    EXPECT_EQ(fake_tavrel::actions(), row.actions);
    EXPECT_EQ(read(OPTIONS_PATH), row.file != nullptr ? row.file : MARKER);
    // Each move of the address subscriptions takes two new handles.
    EXPECT_EQ(pelo().next_handle - handles_before, 2 * row.resubscriptions);
    EXPECT_EQ(fake_pelo::subscriptions(Kind::IPV4).size(), 2u);
    EXPECT_EQ(error_lines(logs), 0u) << logs.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Manager, Bursts,
    ::testing::Values(
        BurstRow{
            "flaps_back_to_the_same_address", [] { flap_address(20, "10.0.0.2"); }, {}, nullptr, 0},
        BurstRow{"flaps_to_a_new_address",
                 [] { flap_address(20, "10.0.0.9"); },
                 {"restart"},
                 FILE_NEW,
                 0},
        BurstRow{"switches_away_and_back",
                 [] {
                     switch_to({});
                     switch_to({"wlan0"});
                     flap_address(3, "10.0.0.2");
                     switch_to({"eth0"});
                 },
                 {},
                 nullptr,
                 1},
        BurstRow{"switches_away_for_good",
                 [] {
                     flap_address(3, "10.0.0.2");
                     switch_to({});
                     switch_to({"wlan0"});
                 },
                 {"restart"},
                 "LIBUPNPOPTIONS='-i 192.168.5.5'",
                 1},
        BurstRow{"loses_the_address_in_the_end",
                 [] {
                     flap_address(5, "10.0.0.2");
                     pelo().devices["eth0"].addresses = {};
                     fake_pelo::fire_ipv4("eth0", PELO_IPV4_EVENT_ADDRESS_REMOVED, {"10.0.0.2", 5});
                 },
                 {"stop"},
                 nullptr,
                 0}),
    [](const ::testing::TestParamInfo<BurstRow> &info) { return info.param.name; });

TEST_F(NetworkTest, TeardownDropsAPendingEvaluation)
{
    start_at(true, true);
    pelo().devices["eth0"].addresses = {{"10.0.0.9", PELO_SCOPE_GLOBAL}};
    fake_pelo::fire_switching(PELO_DEVICE_SWITCHING_EVENT_ACTIVE_CHANGED, "eth0");

    upnp_manager_teardown();
    fake_tavrel::settle();

    EXPECT_TRUE(fake_tavrel::control().calls.empty());
    EXPECT_TRUE(pelo().subscriptions.empty());
    EXPECT_TRUE(fake_pelo::balanced());
}

} // namespace
