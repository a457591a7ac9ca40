// Following the active interface: subscriptions, the address choice, the
// options file and the service actions a network change leads to.

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <optional>

#include "manager_fixture.h"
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
    // The trailing return type mentions row.name, so this overload drops out for types without
    // such a member and they keep their usual printing. The cast to void keeps an overloaded comma
    // operator from being picked.
    return os << row.name;
}
// The whole file, with no newline at the end: the tests compare for equality and not for a prefix.
const char FILE_FIRST[] = "LIBUPNPOPTIONS='-i 10.0.0.2'";
const char FILE_NEW[] = "LIBUPNPOPTIONS='-i 10.0.0.9'";

// Returns a reference, so what a test assigns through it changes the state that the fake itself
// works from.
fake_pelo::Control &pelo()
{
    return fake_pelo::control();
}

// eth0 is active and has one global address.
class NetworkTest : public ManagerTest
{
  protected:
    // Sets up the network but does not start the manager. The first address lookup happens during
    // the start, so a test that needs another network has to change it before it calls start() or
    // upnp_manager_init().
    void SetUp() override
    {
        ManagerTest::SetUp();
        pelo().active = {"eth0"};
        pelo().devices["eth0"].addresses = {{"10.0.0.2", PELO_SCOPE_GLOBAL}};
    }

    // Keeps the order in which the fake lists the subscriptions, so comparing with {ADDED,
    // REMOVED} checks the order as well as the set.
    std::vector<int> ipv4_events(const std::string &device)
    {
        std::vector<int> events;
        for (const auto &s : fake_pelo::subscriptions(Kind::IPV4, device))
            events.push_back(s.event);
        return events;
    }
};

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

// The situations of a network change, from: eth0 with 10.0.0.2 written at
// start, then the given service state.
enum class Change { NO_INTERFACE, NO_ADDRESS, SAME_ADDRESS, NEW_ADDRESS };

// Each case changes the fake's state before it fires the event, since the manager looks the state
// up again and does not rely on what the event carries. The final settle() runs the evaluation and
// the service calls it leads to, so callers can check results at once.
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
    // The scripted answer to the service call that the change causes.
    fake_tavrel::Result result;
    std::vector<std::string> actions;
    const char *file; // nullptr: not rewritten
    // The error expected in the log; nullptr means that there must be no error line at all.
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
    // Written after the start, so that the file from the start is gone and any later write shows,
    // even one with the same address.
    root.write(OPTIONS_PATH, MARKER);
    // Queued after start_at(), so that it answers the call caused by the change and not one made
    // while starting.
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
    // A row without a service call leaves its scripted result unused. It is dropped here so that
    // it cannot answer a later call.
    fake_tavrel::control().script.clear();
    EXPECT_EQ(probe_running(), row.running_after);
}

const fake_tavrel::Result OK;
// The text given here is what the expected error lines carry after their colon.
const fake_tavrel::Result BUSY = fake_tavrel::failure("busy");

// A running service is restarted for a new address even when disabled; a stopped one is started
// only when enabled, though the file is written either way. A failed stop or restart leaves the
// service counted as running, a failed start as stopped. The error text decides, not the result: a
// result of true with "late failure" logs an error and leaves running_after false. The two stop
// errors differ in spelling, "upnp" when the interface is gone and "UPnP" when only the address
// is, so each row also shows which path was taken.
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
    // How the address is lost: with its interface, or alone while the interface stays.
    Change loss;
    // The answer to the stop that the loss causes; rows where the service is not running cause no
    // stop.
    fake_tavrel::Result stop_result;
    std::vector<std::string> on_return;
    // Whether the returning address was written again, which shows that the manager had forgotten
    // it.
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
    // The marker goes in between loss and return, so that only a write made on the return can
    // replace it.
    root.write(OPTIONS_PATH, MARKER);
    // The stop caused by the loss must not turn up among the actions compared at the end.
    forget();

    pelo().active = {"eth0"};
    pelo().devices["eth0"].addresses = {{"10.0.0.2", PELO_SCOPE_GLOBAL}};
    // The return is announced by the same kind of event as the loss.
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
    // How many times the address subscriptions are expected to move, not how many handles that
    // takes.
    guint resubscriptions;
};

class Bursts : public NetworkTest, public ::testing::WithParamInterface<BurstRow>
{
};

// Every round fires two events, so 20 rounds make 40, and the network ends up holding
// final_address. There is no settle() in here: the main loop gets no turn in between, and that is
// what makes the events one burst.
void flap_address(int times, const char *final_address)
{
    for (int i = 0; i < times; i++) {
        pelo().devices["eth0"].addresses = {};
        fake_pelo::fire_ipv4("eth0", PELO_IPV4_EVENT_ADDRESS_REMOVED, {"10.0.0.2", 5});
        pelo().devices["eth0"].addresses = {{final_address, PELO_SCOPE_GLOBAL}};
        fake_pelo::fire_ipv4("eth0", PELO_IPV4_EVENT_ADDRESS_ADDED, {final_address, 5});
    }
}

// An empty list stands for no active interface and is announced with a NULL name. In a list that
// is not empty the first entry must hold a name, because it is dereferenced. Like flap_address(),
// it leaves the evaluation pending.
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
    // Each new subscription takes the next handle, so the difference at the end counts the
    // subscriptions made during the burst, including those cancelled again.
    guint handles_before = pelo().next_handle;

    row.burst();
    // Firing the events must not act on anything yet; the work starts only with settle() below.
    EXPECT_TRUE(fake_tavrel::control().calls.empty());
    EXPECT_EQ(read(OPTIONS_PATH), MARKER);
    fake_tavrel::settle();

    EXPECT_EQ(fake_tavrel::actions(), row.actions);
    EXPECT_EQ(read(OPTIONS_PATH), row.file != nullptr ? row.file : MARKER);
    // Each move of the address subscriptions takes two new handles.
    EXPECT_EQ(pelo().next_handle - handles_before, 2 * row.resubscriptions);
    // However often the device switched, one pair of address subscriptions is left, so none are
    // lost or doubled.
    EXPECT_EQ(fake_pelo::subscriptions(Kind::IPV4).size(), 2u);
    EXPECT_EQ(error_lines(logs), 0u) << logs.dump();
}

// Address events alone never move the subscriptions, hence the 0 in those rows. Any number of
// switches in one burst moves them once.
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
                     // This state is passed over as well: the result is one restart on wlan0's
                     // address and not a stop followed by a start.
                     switch_to({});
                     switch_to({"wlan0"});
                 },
                 {"restart"},
                 "LIBUPNPOPTIONS='-i 192.168.5.5'",
                 1},
        BurstRow{"loses_the_address_in_the_end",
                 [] {
                     // Each flap ends with the address present, so the removal has to come last to
                     // make its absence the final state. One stop follows and the file keeps its
                     // contents.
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
    // The new address makes the pending evaluation matter: if it ran, it would restart the service
    // and the call would be recorded.
    pelo().devices["eth0"].addresses = {{"10.0.0.9", PELO_SCOPE_GLOBAL}};
    fake_pelo::fire_switching(PELO_DEVICE_SWITCHING_EVENT_ACTIVE_CHANGED, "eth0");

    upnp_manager_teardown();
    // Gives the main loop the chance to run anything that teardown might have left queued.
    fake_tavrel::settle();

    EXPECT_TRUE(fake_tavrel::control().calls.empty());
    EXPECT_TRUE(pelo().subscriptions.empty());
    EXPECT_TRUE(fake_pelo::balanced());
}

// upnp_utils against the fake alone.
class UtilsTest : public ::testing::Test
{
  protected:
    // This fixture does not build on ManagerTest, so it resets the fake itself; otherwise settings
    // from an earlier test would carry over.
    void SetUp() override
    {
        fake_pelo::reset();
        pelo().active = {"eth0"};
    }
    void TearDown() override
    {
        // Runs after each test of this fixture, so the failure paths too must give back whatever
        // they took from the library.
        EXPECT_TRUE(fake_pelo::balanced());
    }

    test::SandboxRoot root;
    test::LogCapture logs;
};

struct ScopeRow {
    const char *name;
    std::vector<Address> addresses;
    // No value means that the function is expected to return NULL.
    std::optional<std::string> chosen;
    // The complete list in order: a message too many fails the row just as a missing one does.
    std::vector<std::string> warnings;
};

class ScopeChoice : public UtilsTest, public ::testing::WithParamInterface<ScopeRow>
{
};

TEST_P(ScopeChoice, WidestScopeLaterWinsTenAtMost)
{
    const ScopeRow &row = GetParam();
    pelo().devices["eth0"].addresses = row.addresses;

    // The returned string belongs to the caller, who frees it with g_free; g_autofree does that
    // here.
    g_autofree gchar *chosen = upnp_utils_get_greatest_scope_ipaddress_from_interface("eth0");

    EXPECT_EQ(chosen != NULL ? std::optional<std::string>(chosen) : std::nullopt, row.chosen);
    std::vector<std::string> messages;
    for (const auto &line : logs.lines()) {
        EXPECT_EQ(line.level, WARNING);
        messages.push_back(line.message);
    }
    EXPECT_EQ(messages, row.warnings);
}

std::vector<Address> eleven_addresses()
{
    std::vector<Address> out;
    for (int i = 1; i <= 9; i++)
        out.push_back({"10.0.0." + std::to_string(i), PELO_SCOPE_HOST});
    out.push_back({"10.0.0.10", PELO_SCOPE_LINK});
    out.push_back({"10.0.0.11", PELO_SCOPE_GLOBAL});
    return out;
}

// The same list without its global address: exactly ten, which must all count and give no warning.
std::vector<Address> ten_addresses()
{
    std::vector<Address> out = eleven_addresses();
    out.pop_back();
    return out;
}

// Scopes -1, 0 and 6 are warned about and skipped, and the search goes on with the next address.
// On equal scopes the later one replaces the earlier. The choice goes by scope alone: in the last
// row the entry with scope 5 beats the one with 3 although it has no text, and the result is NULL
// with no fallback to 10.0.0.1.
INSTANTIATE_TEST_SUITE_P(
    Manager, ScopeChoice,
    ::testing::Values(
        ScopeRow{"link_then_global", {{"169.254.1.1", 2}, {"8.8.8.8", 5}}, "8.8.8.8", {}},
        ScopeRow{"global_then_link", {{"8.8.8.8", 5}, {"169.254.1.1", 2}}, "8.8.8.8", {}},
        ScopeRow{"equal_scopes_later_wins", {{"10.0.0.1", 4}, {"10.0.0.2", 4}}, "10.0.0.2", {}},
        ScopeRow{
            "scope_zero_only", {{"127.0.0.1", 0}}, std::nullopt, {"[UPnP] Unhandled scope: 0"}},
        ScopeRow{"scope_six_skipped",
                 {{"1.1.1.1", 6}, {"10.1.1.1", 3}},
                 "10.1.1.1",
                 {"[UPnP] Unhandled scope: 6"}},
        ScopeRow{"negative_scope", {{"1.1.1.1", -1}}, std::nullopt, {"[UPnP] Unhandled scope: -1"}},
        ScopeRow{"ten_all_count", ten_addresses(), "10.0.0.10", {}},
        ScopeRow{"eleventh_never_looked_at",
                 eleven_addresses(),
                 "10.0.0.10",
                 {"[UPnP] Too many addresses received for device 'eth0', skipping"}},
        ScopeRow{"empty", {}, std::nullopt, {}},
        ScopeRow{"chosen_without_text", {{"10.0.0.1", 3}, {std::nullopt, 5}}, std::nullopt, {}}),
    [](const ::testing::TestParamInfo<ScopeRow> &info) { return info.param.name; });

TEST_F(UtilsTest, NullAddressArrayGivesNothing)
{
    // A missing array, unlike the empty one in the table above; both give NULL without a message.
    pelo().devices["eth0"].null_addresses = true;
    g_autofree gchar *chosen = upnp_utils_get_greatest_scope_ipaddress_from_interface("eth0");
    EXPECT_EQ(chosen, nullptr);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(UtilsTest, ActiveInterfaceIsTheFirstWithAName)
{
    struct Case {
        std::vector<std::optional<std::string>> active;
        std::optional<std::string> name;
    };
    // Entries without a name are skipped and do not end the search: in the second case the unnamed
    // first entry is passed over and wlan0 is taken, while eth1 is not reached.
    const Case cases[] = {
        {{"eth0"}, "eth0"},
        {{std::nullopt, "wlan0", "eth1"}, "wlan0"},
        {{std::nullopt, std::nullopt}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case &c : cases) {
        pelo().active = c.active;
        g_autofree gchar *name = upnp_utils_get_active_interface();
        EXPECT_EQ(name != NULL ? std::optional<std::string>(name) : std::nullopt, c.name);
        // Checked for each case as well as in TearDown, so that a failure points at the list that
        // caused it.
        EXPECT_TRUE(fake_pelo::balanced());
    }
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(UtilsTest, LookupFailuresGiveNothing)
{
    struct Case {
        const char *name;
        // A pointer to a member of the control object; it selects which of the fake's calls is to
        // fail.
        int fake_pelo::Control::*result;
        // Selects the function under test: true for the address lookup, false for the active
        // interface. Both initialise the library, so that failure appears once for each.
        bool address_lookup;
        int level;
        const char *line;
    };
    const Case cases[] = {
        {"init_active", &fake_pelo::Control::init_result, false, UPNP_LOG_LEVEL_ERROR,
         "[UPnP] Failed to initialize libpelo, aborting"},
        {"init_address", &fake_pelo::Control::init_result, true, UPNP_LOG_LEVEL_ERROR,
         "[UPnP] Failed to initialize libpelo, aborting"},
        {"active_devices", &fake_pelo::Control::get_active_devices_result, false, WARNING,
         "[UPnP] Unable to get active interface"},
        {"device_by_name", &fake_pelo::Control::get_device_by_name_result, true, WARNING,
         "[UPnP] Failed to get device name from libpelo"},
        {"addresses", &fake_pelo::Control::get_addresses_result, true, UPNP_LOG_LEVEL_ERROR,
         "[UPnP] Failed to get addresses of device: eth0"},
    };
    // A usable address is present, so only the injected failure can explain a NULL result.
    pelo().devices["eth0"].addresses = {{"10.0.0.2", 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        pelo().*c.result = -EIO;

        g_autofree gchar *got = c.address_lookup
                                    ? upnp_utils_get_greatest_scope_ipaddress_from_interface("eth0")
                                    : upnp_utils_get_active_interface();

        EXPECT_EQ(got, nullptr);
        EXPECT_TRUE(logs.has(c.level, c.line)) << logs.dump();
        EXPECT_EQ(logs.lines().size(), 1u);
        // A step that fails must still release what the steps before it took, the library's
        // initialisation included.
        EXPECT_TRUE(fake_pelo::balanced());
        // Set back so that the next case fails only at its own call.
        pelo().*c.result = 0;
    }
}

TEST_F(UtilsTest, OptionsFileHoldsExactlyTheAssignment)
{
    struct Case {
        const char *address;
        const char *contents;
        bool warning;
    };
    // The cases write to the same file one after the other. The NULL case comes after a longer
    // text, so the equality check would also catch remains of the old contents. Without an address
    // the variable is still assigned, but to nothing, and a warning is logged.
    const Case cases[] = {
        {"10.1.2.3", "LIBUPNPOPTIONS='-i 10.1.2.3'", false},
        {NULL, "LIBUPNPOPTIONS=''", true},
        {"192.168.100.200", "LIBUPNPOPTIONS='-i 192.168.100.200'", false},
    };
    for (const Case &c : cases) {
        logs.clear();
        upnp_utils_write_upnp_options_file(c.address);

        std::string contents;
        ASSERT_TRUE(root.read(OPTIONS_PATH, &contents));
        EXPECT_EQ(contents, c.contents);
        GStatBuf st;
        ASSERT_EQ(g_stat(root.at(OPTIONS_PATH).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(logs.has(WARNING, "[UPnP] No addresses found on active interface, Check "
                                    "network configuration."),
                  c.warning);
        EXPECT_EQ(logs.lines().size(), c.warning ? 1u : 0u);
    }
}

TEST_F(UtilsTest, FailedOptionsWriteIsLogged)
{
    // A plain file where the directory should be.
    root.write("/run/libupnp", "not a directory");

    upnp_utils_write_upnp_options_file("10.1.2.3");

    // The function reports the failure through the log alone, in a single line.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].level, (int)UPNP_LOG_LEVEL_ERROR);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // What follows is the reason for the failure, which the test leaves open.
    EXPECT_EQ(logs.lines()[0].message.rfind("[UPnP] Failed to write UPnP options file, ", 0), 0u)
        << logs.dump();
}

} // namespace
