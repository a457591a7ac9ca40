// The service actions and options-file writes a network change leads to,
// bursts of events, and a change still pending at teardown.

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

const GLogLevelFlags WARNING = G_LOG_LEVEL_WARNING;

// Failure output names the table row instead of dumping its bytes.
template <typename Row>
auto operator<<(std::ostream &os, const Row &row) -> decltype((void)row.name, os)
{
    return os << row.name;
}

// The situations of a network change, from: eth0 with 10.0.0.2 written at
// start, then the given service state.
enum class Change { NO_INTERFACE, NO_ADDRESS, SAME_ADDRESS, NEW_ADDRESS };

void apply(Change change)
{
    switch (change) {
    case Change::NO_INTERFACE:
        pelo().active = {};
        fake_pelo::fire_switching(PELO_DEVICE_SWITCHING_EVENT_ACTIVE_CHANGED, NULL);
        break;
    case Change::NO_ADDRESS:
        pelo().devices["eth0"].addresses = {};
        fake_pelo::fire_ipv4("eth0", PELO_IPV4_EVENT_ADDRESS_REMOVED, {"10.0.0.2", 5});
        break;
    case Change::SAME_ADDRESS:
        pelo().devices["eth0"].addresses = {{"10.0.0.2", PELO_SCOPE_GLOBAL},
                                            {"169.254.3.3", PELO_SCOPE_LINK}};
        fake_pelo::fire_ipv4("eth0", PELO_IPV4_EVENT_ADDRESS_ADDED, {"169.254.3.3", 2});
        break;
    case Change::NEW_ADDRESS:
        pelo().devices["eth0"].addresses = {{"10.0.0.9", PELO_SCOPE_GLOBAL}};
        fake_pelo::fire_ipv4("eth0", PELO_IPV4_EVENT_ADDRESS_ADDED, {"10.0.0.9", 5});
        break;
    }
    fake_tavrel::settle();
}

struct ChangeRow {
    const char *name;
    bool running;
    bool enabled;
    Change change;
    fake_tavrel::Result result;
    std::vector<std::string> actions;
    const char *file; // nullptr: not rewritten
    const char *error_line;
    bool running_after;
};

class ChangeTable : public NetworkTest, public ::testing::WithParamInterface<ChangeRow>
{
};

TEST_P(ChangeTable, ActsAsTheSituationSays)
{
    const ChangeRow &row = GetParam();
    start_at(row.running, row.enabled);
    root.write(OPTIONS_PATH, MARKER);
    fake_tavrel::control().script.push_back(row.result);

    apply(row.change);

    EXPECT_EQ(fake_tavrel::actions(), row.actions);
    EXPECT_EQ(read(OPTIONS_PATH), row.file != nullptr ? row.file : MARKER);
    // The daemon always finds the new address when it comes up.
    for (const auto &call : fake_tavrel::control().calls) {
        if (call.action != "stop" && row.file != nullptr) {
            EXPECT_EQ(call.snapshot, row.file);
        }
    }
    if (row.error_line != nullptr) {
        EXPECT_TRUE(logs.has(UPNP_LOG_LEVEL_ERROR, row.error_line)) << logs.dump();
    } else {
        EXPECT_EQ(error_lines(logs), 0u) << logs.dump();
    }
    fake_tavrel::control().script.clear();
    EXPECT_EQ(probe_running(), row.running_after);
}

const fake_tavrel::Result OK;
const fake_tavrel::Result BUSY = fake_tavrel::failure("busy");

INSTANTIATE_TEST_SUITE_P(
    Manager, ChangeTable,
    ::testing::Values(
        ChangeRow{"no_interface_stopped",
                  false,
                  true,
                  Change::NO_INTERFACE,
                  OK,
                  {},
                  nullptr,
                  nullptr,
                  false},
        ChangeRow{"no_interface_stops",
                  true,
                  true,
                  Change::NO_INTERFACE,
                  OK,
                  {"stop"},
                  nullptr,
                  nullptr,
                  false},
        ChangeRow{"no_interface_stop_fails",
                  true,
                  true,
                  Change::NO_INTERFACE,
                  BUSY,
                  {"stop"},
                  nullptr,
                  "[UPnP] Failed to stop upnp service: busy",
                  true},
        ChangeRow{
            "no_address_stopped", false, true, Change::NO_ADDRESS, OK, {}, nullptr, nullptr, false},
        ChangeRow{"no_address_stops",
                  true,
                  true,
                  Change::NO_ADDRESS,
                  OK,
                  {"stop"},
                  nullptr,
                  nullptr,
                  false},
        ChangeRow{"no_address_stop_fails",
                  true,
                  true,
                  Change::NO_ADDRESS,
                  BUSY,
                  {"stop"},
                  nullptr,
                  "[UPnP] Failed to stop UPnP service: busy",
                  true},
        ChangeRow{"stop_judged_by_error_not_result",
                  true,
                  true,
                  Change::NO_ADDRESS,
                  fake_tavrel::Result{false, ""},
                  {"stop"},
                  nullptr,
                  nullptr,
                  false},
        ChangeRow{"same_address", true, true, Change::SAME_ADDRESS, OK, {}, nullptr, nullptr, true},
        ChangeRow{"new_address_restarts",
                  true,
                  true,
                  Change::NEW_ADDRESS,
                  OK,
                  {"restart"},
                  FILE_NEW,
                  nullptr,
                  true},
        ChangeRow{"new_address_restarts_even_when_disabled",
                  true,
                  false,
                  Change::NEW_ADDRESS,
                  OK,
                  {"restart"},
                  FILE_NEW,
                  nullptr,
                  true},
        ChangeRow{"new_address_restart_fails",
                  true,
                  true,
                  Change::NEW_ADDRESS,
                  BUSY,
                  {"restart"},
                  FILE_NEW,
                  "[UPnP] Failed to restart UPnP service: busy",
                  true},
        ChangeRow{"new_address_starts",
                  false,
                  true,
                  Change::NEW_ADDRESS,
                  OK,
                  {"start"},
                  FILE_NEW,
                  nullptr,
                  true},
        ChangeRow{"new_address_start_fails",
                  false,
                  true,
                  Change::NEW_ADDRESS,
                  BUSY,
                  {"start"},
                  FILE_NEW,
                  "[UPnP] Failed to start UPnP service: busy",
                  false},
        ChangeRow{"start_judged_by_error_not_result",
                  false,
                  true,
                  Change::NEW_ADDRESS,
                  fake_tavrel::Result{true, "late failure"},
                  {"start"},
                  FILE_NEW,
                  "[UPnP] Failed to start UPnP service: late failure",
                  false},
        ChangeRow{"new_address_disabled_only_writes",
                  false,
                  false,
                  Change::NEW_ADDRESS,
                  OK,
                  {},
                  FILE_NEW,
                  nullptr,
                  false}),
    [](const ::testing::TestParamInfo<ChangeRow> &info) { return info.param.name; });

// Whether a lost address is forgotten shows when the same address returns: a
// forgotten one is written again. A daemon that is enabled but not running
// (its start failed) is started either way.
struct ReturnRow {
    const char *name;
    bool running;
    bool enabled;
    Change loss;
    fake_tavrel::Result stop_result;
    std::vector<std::string> on_return;
    bool rewritten;
};

class AddressReturns : public NetworkTest, public ::testing::WithParamInterface<ReturnRow>
{
};

TEST_P(AddressReturns, CountsAsNewOnlyWhenForgotten)
{
    const ReturnRow &row = GetParam();
    start_at(row.running, row.enabled);
    fake_tavrel::control().script.push_back(row.stop_result);
    apply(row.loss);
    fake_tavrel::control().script.clear();
    root.write(OPTIONS_PATH, MARKER);
    forget();

    pelo().active = {"eth0"};
    pelo().devices["eth0"].addresses = {{"10.0.0.2", PELO_SCOPE_GLOBAL}};
    if (row.loss == Change::NO_INTERFACE)
        fake_pelo::fire_switching(PELO_DEVICE_SWITCHING_EVENT_ACTIVE_CHANGED, "eth0");
    else
        fake_pelo::fire_ipv4("eth0", PELO_IPV4_EVENT_ADDRESS_ADDED, {"10.0.0.2", 5});
    fake_tavrel::settle();

    EXPECT_EQ(fake_tavrel::actions(), row.on_return);
    EXPECT_EQ(read(OPTIONS_PATH), row.rewritten ? FILE_FIRST : MARKER);
}

INSTANTIATE_TEST_SUITE_P(
    Manager, AddressReturns,
    ::testing::Values(
        ReturnRow{
            "interface_gone_while_running", true, true, Change::NO_INTERFACE, {}, {"start"}, true},
        ReturnRow{"interface_gone_stop_failed",
                  true,
                  true,
                  Change::NO_INTERFACE,
                  fake_tavrel::failure("busy"),
                  {"restart"},
                  true},
        ReturnRow{
            "address_gone_while_running", true, true, Change::NO_ADDRESS, {}, {"start"}, true},
        ReturnRow{"address_gone_stop_failed",
                  true,
                  true,
                  Change::NO_ADDRESS,
                  fake_tavrel::failure("busy"),
                  {"restart"},
                  true},
        ReturnRow{
            "address_gone_while_stopped", false, true, Change::NO_ADDRESS, {}, {"start"}, false},
        ReturnRow{"interface_gone_while_stopped",
                  false,
                  true,
                  Change::NO_INTERFACE,
                  {},
                  {"start"},
                  false},
        ReturnRow{"address_gone_while_disabled", false, false, Change::NO_ADDRESS, {}, {}, false},
        ReturnRow{
            "interface_gone_while_disabled", false, false, Change::NO_INTERFACE, {}, {}, false}),
    [](const ::testing::TestParamInfo<ReturnRow> &info) { return info.param.name; });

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
