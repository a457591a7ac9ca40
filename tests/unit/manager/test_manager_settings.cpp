// The UPnP and NAT traversal settings as the manager serves them: getters,
// setters, notifications and the service actions they lead to.

#include <glib/gstdio.h>

#include <cerrno>
#include <functional>
#include <ostream>

#include "manager_fixture.h"
#include "upnp_manager.h"

using namespace mtest;

namespace
{

// GLib's own warning level, used for rejected input, while failed service actions and failed
// starts are looked up under UPNP_LOG_LEVEL_ERROR.
const GLogLevelFlags WARNING = G_LOG_LEVEL_WARNING;

// Failure output names the table row instead of dumping its bytes.
template <typename Row>
auto operator<<(std::ostream &os, const Row &row) -> decltype((void)row.name, os)
{
    // The trailing return type names row.name, so the template drops out of overload resolution
    // for types without such a member and leaves their printing alone. The comma expression ends
    // in os, an lvalue, which makes the return type std::ostream &. The operator has to stay in
    // the namespace of the row types, because GoogleTest finds it by argument-dependent lookup.
    return os << row.name;
}

// Reduces recorded notifications to their property ids, one inner vector per notification.
// Comparing the result checks number, order and grouping at once: two separate notes with one id
// each give {{a}, {b}}, while a single note carrying both gives {{a, b}}. The ports and
// service_calls_before are left out, so tests that care about them read the notes directly.
std::vector<std::vector<int>> ids_of(const std::vector<Note> &notes)
{
    std::vector<std::vector<int>> out;
    for (const Note &note : notes)
        out.push_back(note.ids);
    return out;
}

// A change whose restart or reload request reaches the service routine
// without touching the UPnP Enabled value.
enum class Trigger { RESTART_REQUEST, RELOAD_REQUEST };

// Provokes exactly one service request through a public setter. The setter must see a real change,
// since storing the current value again raises no request, so both branches produce a value that
// differs from the stored one. Callers may read the recorded actions as soon as this returns,
// because it ends with settle().
void pull(Trigger trigger)
{
    if (trigger == Trigger::RESTART_REQUEST) {
        // Flipping the current value guarantees a change whatever the NAT config was seeded with;
        // a fixed TRUE would be a no-op when NAT is already enabled.
        upnp_manager_nat_set_enabled(!upnp_manager_nat_get_enabled());
    } else {
        // The counter outlives a single test, so successive calls in one process use "Kitchen 1",
        // "Kitchen 2" and so on. The name therefore never equals the one set by the previous call.
        static int n = 0;
        std::string name = "Kitchen " + std::to_string(++n);
        upnp_manager_set_friendlyname(name.c_str());
    }
    // The service action is looked at only after settling; reading the recorded calls straight
    // after the setter could miss it.
    fake_tavrel::settle();
}

// One state of the world, one request and what must follow. running and enabled describe the
// situation before the trigger, result is the scripted answer to the service action, and actions
// lists the expected calls in order, empty when the manager must stay passive. running_after is
// stated separately because a failed action leaves the service as it was.
struct ServiceRow {
    const char *name;
    bool running;
    bool enabled;
    Trigger trigger;
    fake_tavrel::Result result;
    std::vector<std::string> actions;
    const char *error_line; // nullptr: no error logged
    bool running_after;
};

// ManagerTest is already a GoogleTest fixture, so only WithParamInterface is mixed in;
// TestWithParam would bring in a second ::testing::Test base.
class ServiceTable : public ManagerTest, public ::testing::WithParamInterface<ServiceRow>
{
};

// Puts service and setting into the row's state, queues the answer for the next service action,
// fires the trigger, then compares calls, error log and final state. The calls are compared before
// the final probe so that nothing the probe does can end up in the list.
TEST_P(ServiceTable, ActsAsTheStateSays)
{
    const ServiceRow &row = GetParam();
    start_at(row.running, row.enabled);
    // The answer has to be queued before the trigger, as the action runs inside pull(). In rows
    // that expect no action it stays in the script unused.
    fake_tavrel::control().script.push_back(row.result);

    pull(row.trigger);

    EXPECT_EQ(fake_tavrel::actions(), row.actions);
    // The loop body passes trivially when there are no calls; the comparison of actions above is
    // what pins their number.
    for (const auto &call : fake_tavrel::control().calls) {
        EXPECT_EQ(call.name, "upnp");
    }
    if (row.error_line != nullptr) {
        EXPECT_TRUE(logs.has(UPNP_LOG_LEVEL_ERROR, row.error_line)) << logs.dump();
    } else {
        // Only error lines are counted here, so output at other levels does not fail the row.
        EXPECT_EQ(error_lines(logs), 0u) << logs.dump();
    }
    // Rows without an action still have their queued result here. Dropping it keeps a leftover
    // such as a failure from answering a call meant for the probe.
    fake_tavrel::control().script.clear();
    EXPECT_EQ(probe_running(), row.running_after);
}

// A default-constructed Result has to mean success, because the rows using it expect the action to
// take effect and no error to be logged.
const fake_tavrel::Result OK;
// The text is expected again at the end of the error line, as in "Failed to start UPnP service:
// boom", which shows that the service's own message is passed on.
const fake_tavrel::Result BOOM = fake_tavrel::failure("boom");

// Eight rows cover the four combinations of running and enabled with both requests. Disabled and
// stopped does nothing, disabled and running stops. When enabled, a restart request restarts even
// a stopped service, while a reload request reloads a running one and starts a stopped one. Five
// more rows fail an action and expect the previous running state to remain. The row with
// Result{true, "noise"} shows that the success flag decides: error text alone is neither logged
// nor treated as a failure.
INSTANTIATE_TEST_SUITE_P(Manager, ServiceTable,
                         ::testing::Values(ServiceRow{"stopped_disabled_restart",
                                                      false,
                                                      false,
                                                      Trigger::RESTART_REQUEST,
                                                      OK,
                                                      {},
                                                      nullptr,
                                                      false},
                                           ServiceRow{"stopped_disabled_reload",
                                                      false,
                                                      false,
                                                      Trigger::RELOAD_REQUEST,
                                                      OK,
                                                      {},
                                                      nullptr,
                                                      false},
                                           ServiceRow{"stopped_enabled_reload_starts",
                                                      false,
                                                      true,
                                                      Trigger::RELOAD_REQUEST,
                                                      OK,
                                                      {"start"},
                                                      nullptr,
                                                      true},
                                           ServiceRow{"start_fails",
                                                      false,
                                                      true,
                                                      Trigger::RELOAD_REQUEST,
                                                      BOOM,
                                                      {"start"},
                                                      "[UPnP] Failed to start UPnP service: boom",
                                                      false},
                                           ServiceRow{"start_judged_by_result_not_error",
                                                      false,
                                                      true,
                                                      Trigger::RELOAD_REQUEST,
                                                      fake_tavrel::Result{true, "noise"},
                                                      {"start"},
                                                      nullptr,
                                                      true},
                                           ServiceRow{"stopped_enabled_restart_restarts",
                                                      false,
                                                      true,
                                                      Trigger::RESTART_REQUEST,
                                                      OK,
                                                      {"restart"},
                                                      nullptr,
                                                      true},
                                           ServiceRow{"restart_from_stopped_fails",
                                                      false,
                                                      true,
                                                      Trigger::RESTART_REQUEST,
                                                      BOOM,
                                                      {"restart"},
                                                      "[UPnP] Failed to restart UPnP service: boom",
                                                      false},
                                           ServiceRow{"running_disabled_restart_stops",
                                                      true,
                                                      false,
                                                      Trigger::RESTART_REQUEST,
                                                      OK,
                                                      {"stop"},
                                                      nullptr,
                                                      false},
                                           ServiceRow{"running_disabled_reload_stops",
                                                      true,
                                                      false,
                                                      Trigger::RELOAD_REQUEST,
                                                      OK,
                                                      {"stop"},
                                                      nullptr,
                                                      false},
                                           ServiceRow{"stop_fails",
                                                      true,
                                                      false,
                                                      Trigger::RESTART_REQUEST,
                                                      BOOM,
                                                      {"stop"},
                                                      "[UPnP] Failed to stop UPnP service: boom",
                                                      true},
                                           ServiceRow{"running_enabled_restart",
                                                      true,
                                                      true,
                                                      Trigger::RESTART_REQUEST,
                                                      OK,
                                                      {"restart"},
                                                      nullptr,
                                                      true},
                                           ServiceRow{"running_restart_fails",
                                                      true,
                                                      true,
                                                      Trigger::RESTART_REQUEST,
                                                      BOOM,
                                                      {"restart"},
                                                      "[UPnP] Failed to restart UPnP service: boom",
                                                      true},
                                           ServiceRow{"running_enabled_reload",
                                                      true,
                                                      true,
                                                      Trigger::RELOAD_REQUEST,
                                                      OK,
                                                      {"reload"},
                                                      nullptr,
                                                      true},
                                           ServiceRow{"reload_fails",
                                                      true,
                                                      true,
                                                      Trigger::RELOAD_REQUEST,
                                                      BOOM,
                                                      {"reload"},
                                                      "[UPnP] Failed to reload UPnP service: boom",
                                                      true}),
                         [](const ::testing::TestParamInfo<ServiceRow> &info) {
                             // GoogleTest builds the test name from this string, so row names must
                             // be unique within the table and consist of letters, digits and
                             // underscores only.
                             return info.param.name;
                         });

// There is deliberately no start() in this test: it pins what callers get before any config is
// loaded, namely FALSE for flags, null for strings and 0 for ports.
TEST_F(ManagerTest, GettersAnswerFromEmptyStorageBeforeInit)
{
    EXPECT_FALSE(upnp_manager_get_enabled());
    // Null stands for "nothing loaded". A key that is loaded but empty gives "" instead, so
    // callers have to cope with both.
    EXPECT_EQ(upnp_manager_get_friendlyname(), nullptr);
    EXPECT_FALSE(upnp_manager_nat_get_enabled());
    EXPECT_FALSE(upnp_manager_nat_get_active());
    EXPECT_EQ(upnp_manager_nat_get_router(), nullptr);
    EXPECT_EQ(upnp_manager_nat_get_externalIPaddress(), nullptr);
    // Both start at 1 so that the zeros below prove the getter wrote to its output arguments
    // rather than leaving them alone.
    guint min = 1, max = 1;
    upnp_manager_nat_get_portrange(&min, &max);
    EXPECT_EQ(min, 0u);
    EXPECT_EQ(max, 0u);
    // With nothing stored there is no text to convert, so the port getter logs a conversion
    // failure and still yields 0. The message is matched only up to the colon, leaving the reason
    // after it open.
    EXPECT_EQ(logs.count_containing("[UPnP] Failed to convert minport value from string to int: "),
              1u);
    EXPECT_TRUE(fake_tavrel::control().calls.empty());
}

// Storing the value already in force must have no side effect: no write, no notification and no
// service call, yet the setter reports success.
TEST_F(ManagerTest, UnchangedEnabledTouchesNothing)
{
    start_at(true, true);
    upnp_manager_register_property_changed_callback(record_upnp);
    // Overwriting the file after the settings were loaded makes a write visible: even one that
    // stored identical settings would replace the marker.
    root.write(UPNP_PATH, MARKER);

    EXPECT_TRUE(upnp_manager_set_enabled(TRUE));
    // Any non-zero value means enabled.
    EXPECT_TRUE(upnp_manager_set_enabled(2));

    EXPECT_EQ(read(UPNP_PATH), MARKER);
    EXPECT_TRUE(upnp_notes.empty());
    EXPECT_TRUE(fake_tavrel::control().calls.empty());
}

// Follows one real change from setter to service. The order matters to listeners: the file is
// updated and the callback runs before the service is asked to restart.
TEST_F(ManagerTest, EnablingStoresAndNotifiesBeforeRestarting)
{
    start();
    upnp_manager_register_property_changed_callback(record_upnp);

    EXPECT_TRUE(upnp_manager_set_enabled(TRUE));
    fake_tavrel::settle();

    // The whole file is compared, which also shows that changing one key carries the friendly name
    // over untouched.
    EXPECT_EQ(read(UPNP_PATH), "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Living Room'");
    // An ASSERT, because the next lines index the first note and would read past the end of an
    // empty vector.
    ASSERT_EQ(upnp_notes.size(), 1u);
    EXPECT_EQ(upnp_notes[0].ids, std::vector<int>{UPNP_PROPERTY_ENABLED});
    // service_calls_before is the number of service calls already made when the callback ran, so 0
    // places the notification ahead of the restart.
    EXPECT_EQ(upnp_notes[0].service_calls_before, 0u);
    // Enabling asks for a restart, not a start, so the action is "restart" even from a stopped
    // service, as in the stopped_enabled_restart_restarts row.
    EXPECT_EQ(fake_tavrel::actions(), std::vector<std::string>{"restart"});
    EXPECT_TRUE(probe_running());
}

// The outcome of the service action does not feed back into the setting. The setter returns TRUE,
// the file says 'no' and listeners are told, even though the stop fails and the service goes on
// running; the error line is the only trace of the mismatch.
TEST_F(ManagerTest, DisablingWithFailingStopKeepsSettingAndNotification)
{
    start_at(true, true);
    upnp_manager_register_property_changed_callback(record_upnp);
    // Queued after start_at(), so that it answers the stop caused by the setter below.
    fake_tavrel::control().script.push_back(fake_tavrel::failure("unit busy"));

    EXPECT_TRUE(upnp_manager_set_enabled(FALSE));
    fake_tavrel::settle();

    EXPECT_EQ(read(UPNP_PATH), "UPNP_ENABLED='no'\nUPNP_FRIENDLYNAME='Living Room'");
    EXPECT_EQ(ids_of(upnp_notes), (std::vector<std::vector<int>>{{UPNP_PROPERTY_ENABLED}}));
    EXPECT_TRUE(logs.has(UPNP_LOG_LEVEL_ERROR, "[UPnP] Failed to stop UPnP service: unit busy"));
    EXPECT_TRUE(probe_running());
}

// Runs several names through the setter in one session, checking return value, getter, file,
// notification and warning for each. An accepted change must show up in all the places, a rejected
// or unchanged name in none but the return value and the log.
TEST_F(ManagerTest, FriendlyNameSetter)
{
    struct Case {
        const char *input;
        gboolean result;
        // The name in force after the call: the input when it was accepted, otherwise whatever the
        // earlier cases left behind.
        const char *stored;
        bool notified;
        bool invalid_warning;
    };
    // The cases build on each other, so their order matters: the first repeats the seeded name and
    // is no change, and the last expects the name stored by the one before it. A single quote is
    // refused, as it would end the quoted value in the file. The empty name is valid. \xc3\xa9 is
    // a two-byte UTF-8 character, while \xff\xfe is not valid UTF-8. The hex escape ends before
    // "tage" only because t is not a hex digit.
    const Case cases[] = {
        {"Living Room", TRUE, "Living Room", false, false},
        {"bad'name", FALSE, "Living Room", false, true},
        {"", TRUE, "", true, false},
        {"Hall \xc3\xa9tage", TRUE, "Hall \xc3\xa9tage", true, false},
        {"\xff\xfe", FALSE, "Hall \xc3\xa9tage", false, true},
    };
    start();
    upnp_manager_register_property_changed_callback(record_upnp);
    for (const Case &c : cases) {
        // The inputs contain raw and even invalid bytes, so they are made printable before they go
        // into the failure output.
        SCOPED_TRACE(test::printable(c.input));
        // Drops the notes and log lines of the previous case. The callback stays registered, since
        // later cases still expect to be notified.
        forget();
        // Taken before the call, so that an unchanged or rejected name can be checked against the
        // exact previous contents.
        std::string before = read(UPNP_PATH);

        EXPECT_EQ(upnp_manager_set_friendlyname(c.input), c.result);

        EXPECT_STREQ(upnp_manager_get_friendlyname(), c.stored);
        std::string expected_file =
            std::string("UPNP_ENABLED='no'\nUPNP_FRIENDLYNAME='") + c.stored + "'";
        // notified doubles as "the value changed": file and notification must go together, so one
        // flag selects the expectation for both.
        EXPECT_EQ(read(UPNP_PATH), c.notified ? expected_file : before);
        EXPECT_EQ(ids_of(upnp_notes),
                  c.notified ? std::vector<std::vector<int>>{{UPNP_PROPERTY_FRIENDLYNAME}}
                             : std::vector<std::vector<int>>{});
        // Compared in both directions, so a warning for a valid name fails just like a missing one
        // for an invalid name.
        EXPECT_EQ(logs.has(WARNING, "[UPnP] Friendlyname is invalid"), c.invalid_warning);
    }
}

// Describes one of the two callback lists through plain function pointers, so that the same test
// body can drive both. The lambdas used for change must not capture anything, or they would not
// convert to a function pointer.
struct CallbackList {
    const char *name;
    void (*add)(UpnpPropertyChangedCallback);
    void (*remove)(UpnpPropertyChangedCallback);
    // Has to alter a property on every call, because the test calls it repeatedly and an unchanged
    // value would notify nobody.
    void (*change)(void);
    UpnpPropertyChangedCallback recorder;
    UpnpPropertyChangedCallback stranger; // never registered in this list
    // Points at the notes that recorder fills, which lets the test clear and count them without
    // knowing which list it is working on.
    std::vector<Note> *notes;
    int id;
};

class CallbackLists : public ManagerTest, public ::testing::WithParamInterface<CallbackList>
{
};

// Pins the list rules: null is ignored, a callback added twice is called twice per change,
// removing an unknown callback changes nothing, and one removal takes out all copies.
TEST_P(CallbackLists, DuplicatesNullsAndRemoval)
{
    const CallbackList &list = GetParam();
    start();
    // Were null stored in the list, the first change() would call through it.
    list.add(nullptr);
    list.add(list.recorder);
    list.add(list.recorder);

    list.change();
    EXPECT_EQ(ids_of(*list.notes), (std::vector<std::vector<int>>{{list.id}, {list.id}}));

    // stranger belongs to the other list, so this removal finds nothing; both entries of recorder
    // must survive, as the count of 2 after the next change shows.
    list.remove(list.stranger);
    // Notes accumulate from one change to the next, so they are cleared to let the following count
    // cover a single change.
    list.notes->clear();
    list.change();
    EXPECT_EQ(list.notes->size(), 2u);

    // A single call although the callback was added twice. If it removed only the first match, the
    // change below would still leave one note.
    list.remove(list.recorder);
    list.notes->clear();
    list.change();
    EXPECT_TRUE(list.notes->empty());
}

// Each row uses the other row's recorder as its stranger, and each change is a toggle of the
// current value, so it is a real change from whatever state the config sets up.
INSTANTIATE_TEST_SUITE_P(
    Manager, CallbackLists,
    ::testing::Values(CallbackList{"upnp", upnp_manager_register_property_changed_callback,
                                   upnp_manager_unregister_property_changed_callback,
                                   [] { upnp_manager_set_enabled(!upnp_manager_get_enabled()); },
                                   record_upnp, record_nat, &upnp_notes, UPNP_PROPERTY_ENABLED},
                      CallbackList{
                          "nat", upnp_manager_nat_register_property_changed_callback,
                          upnp_manager_nat_unregister_property_changed_callback,
                          [] { upnp_manager_nat_set_active(!upnp_manager_nat_get_active()); },
                          record_nat, record_upnp, &nat_notes, UPNP_NAT_PROPERTY_ACTIVE}),
    [](const ::testing::TestParamInfo<CallbackList> &info) { return info.param.name; });

// Teardown forgets the listeners but does not act on the service: one that is running is neither
// stopped nor reconfigured. A caller that initialises the manager again therefore has to register
// its callbacks again.
TEST_F(ManagerTest, TeardownEmptiesBothListsAndLeavesTheServiceAlone)
{
    start_at(true, true);
    upnp_manager_register_property_changed_callback(record_upnp);
    upnp_manager_nat_register_property_changed_callback(record_nat);

    upnp_manager_teardown();
    EXPECT_TRUE(fake_tavrel::control().calls.empty());
    // The marker still being there shows that neither the start nor the teardown rewrote the
    // options file.
    EXPECT_EQ(read(OPTIONS_PATH), MARKER);

    // A second start in the same process would bring old registrations to light: the two setters
    // below change one property for each list, and neither may reach a recorder.
    start();
    upnp_manager_nat_set_active(TRUE);
    upnp_manager_set_friendlyname("Garage");
    EXPECT_TRUE(upnp_notes.empty());
    EXPECT_TRUE(nat_notes.empty());

    // Exactly one note is expected. Had the registration from before the teardown survived, the
    // recorder would be called twice.
    upnp_manager_register_property_changed_callback(record_upnp);
    upnp_manager_set_friendlyname("Attic");
    EXPECT_EQ(upnp_notes.size(), 1u);
}

// Breaks one step of the initialisation at a time and expects it to end there, with the matching
// error as the last log line and no service call, subscription or options file written afterwards.
TEST_F(ManagerTest, InitStopsAtTheFirstFailingStep)
{
    struct Case {
        const char *name;
        // Receives the sandbox because two of the cases delete a config file in it; the libpelo
        // case changes only the fake and ignores the argument.
        std::function<void(const test::SandboxRoot &)> breakage;
        const char *error_line;
    };
    // The first case makes the library's init return a negative errno value; the other two remove
    // the file that the step reads.
    const Case cases[] = {
        {"libpelo", [](const test::SandboxRoot &) { fake_pelo::control().init_result = -EIO; },
         "[UPnP] Failed to initilize libpelo, aborting"},
        {"upnp config", [](const test::SandboxRoot &r) { g_remove(r.at(UPNP_PATH).c_str()); },
         "[UPnP] Failed to read UPnP config file"},
        {"nat config", [](const test::SandboxRoot &r) { g_remove(r.at(NAT_PATH).c_str()); },
         "[UPnP] Failed to read UPnP NAT config file"},
    };
    // An active interface with a global address is on offer, so the empty subscriptions and
    // untouched options file below cannot be put down to there being no interface.
    fake_pelo::control().active = {"eth0"};
    fake_pelo::control().devices["eth0"].addresses = {{"10.0.0.2", PELO_SCOPE_GLOBAL}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round needs both config files back, since the case before may have deleted one of
        // them.
        seed("UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Den'", NAT_CONFIG);
        // Undoes the libpelo case. Otherwise the later rounds would fail at that step again and
        // never reach the config files.
        fake_pelo::control().init_result = 0;
        // Must come after the seeding and the reset above, which would both repair the damage.
        c.breakage(root);
        // Leaves only what the following init produces, so that the last log line and the empty
        // call list describe this round alone.
        forget();

        EXPECT_FALSE(upnp_manager_init());

        // The manager's line closes the start; nothing ran after the failed step.
        ASSERT_FALSE(logs.lines().empty());
        EXPECT_EQ(logs.lines().back().level, (int)UPNP_LOG_LEVEL_ERROR);
        // The message is compared as a whole, so it has to match the logged text letter for
        // letter, spelling included.
        EXPECT_EQ(logs.lines().back().message, c.error_line) << logs.dump();
        EXPECT_TRUE(fake_tavrel::control().calls.empty());
        EXPECT_TRUE(fake_pelo::control().subscriptions.empty());
        EXPECT_EQ(read(OPTIONS_PATH), MARKER);
        // Called although init failed: whatever the steps before the failure acquired has to be
        // given back, which balanced() then checks.
        upnp_manager_teardown();
        EXPECT_TRUE(fake_pelo::balanced());
    }
}

// The two config files treat quotes differently. In the UPnP file the values stand in single
// quotes, but in the NAT file quotes are part of the value, so neither 'yes' nor "yes" equals yes
// and both flags read as FALSE.
TEST_F(ManagerTest, QuotedYesIsNotEnabled)
{
    seed(UPNP_CONFIG, "[Network.UPnP.NATTraversal]\nEnabled='yes'\nActive=\"yes\"\n"
                      "Router=\nExternalIPAddress=\nMaxPort=65535\nMinPort=32768\n");
    start();
    // An empty string, where unloaded settings would give null, proves that the file was read.
    // Without this the two FALSE results could simply come from empty storage.
    EXPECT_STREQ(upnp_manager_nat_get_router(), "");
    EXPECT_FALSE(upnp_manager_nat_get_enabled());
    EXPECT_FALSE(upnp_manager_nat_get_active());
}

// NAT flag and address setters, from NAT_CONFIG with the service running and
// UPnP enabled, so that a restart request shows as a "restart".
struct NatRow {
    const char *name;
    // The setter with its argument already bound, which lets setters taking a flag and setters
    // taking a string share one table.
    std::function<gboolean()> call;
    gboolean result;
    const char *key;   // the key the change lands in
    const char *value; // its value in the file afterwards; nullptr: file not rewritten
    // The ids expected together in one notification; empty means that no notification is sent at
    // all.
    std::vector<int> notified;
    bool restart;
    // The complete list of expected log lines, not a selection, because the test also compares the
    // total number of lines.
    std::vector<const char *> warnings;
};

class NatSetters : public ManagerTest, public ::testing::WithParamInterface<NatRow>
{
};

// Calls one setter and checks the chain behind it: file, notification, service action and log.
// With the service running and UPnP enabled, a restart request cannot go unnoticed, so an empty
// action list means that none was made.
TEST_P(NatSetters, StoreNotifyAndRestartAsTheSettingNeeds)
{
    const NatRow &row = GetParam();
    start_at(true, true);
    upnp_manager_nat_register_property_changed_callback(record_nat);
    // Written after the settings were loaded; if it is still there after the call, the setter did
    // not touch the file.
    root.write(NAT_PATH, MARKER);

    EXPECT_EQ(row.call(), row.result);
    fake_tavrel::settle();

    if (row.value == nullptr) {
        EXPECT_EQ(read(NAT_PATH), MARKER);
    } else {
        EXPECT_EQ(nat_value(row.key), row.value);
    }
    std::vector<std::vector<int>> expected_notes;
    // Without this check a row expecting no notification would ask for one note with an empty id
    // list, which is not the same as no note.
    if (!row.notified.empty())
        expected_notes.push_back(row.notified);
    EXPECT_EQ(ids_of(nat_notes), expected_notes);
    // Rows without a notification have no first note to look at; their count was already checked
    // by the comparison above.
    if (!nat_notes.empty()) {
        EXPECT_EQ(nat_notes[0].service_calls_before, 0u);
    }
    EXPECT_EQ(fake_tavrel::actions(),
              row.restart ? std::vector<std::string>{"restart"} : std::vector<std::string>{});
    for (const char *warning : row.warnings) {
        EXPECT_TRUE(logs.has(WARNING, warning)) << logs.dump();
    }
    // Makes surplus output fail too: a row with no warnings demands a completely silent call.
    EXPECT_EQ(logs.lines().size(), row.warnings.size()) << logs.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Manager, NatSetters,
    ::testing::Values(NatRow{"enable_unchanged",
                             [] { return upnp_manager_nat_set_enabled(TRUE); },
                             TRUE,
                             "Enabled",
                             nullptr,
                             {},
                             false,
                             {}},
                      NatRow{"enable_any_nonzero_unchanged",
                             [] { return upnp_manager_nat_set_enabled(7); },
                             TRUE,
                             "Enabled",
                             nullptr,
                             {},
                             false,
                             {}},
                      NatRow{"disable_restarts",
                             [] { return upnp_manager_nat_set_enabled(FALSE); },
                             TRUE,
                             "Enabled",
                             "no",
                             {UPNP_NAT_PROPERTY_ENABLED},
                             true,
                             {}},
                      NatRow{"active_never_restarts",
                             [] { return upnp_manager_nat_set_active(TRUE); },
                             TRUE,
                             "Active",
                             "yes",
                             {UPNP_NAT_PROPERTY_ACTIVE},
                             false,
                             {}},
                      NatRow{"active_unchanged",
                             [] { return upnp_manager_nat_set_active(FALSE); },
                             TRUE,
                             "Active",
                             nullptr,
                             {},
                             false,
                             {}},
                      NatRow{"router_cleared",
                             [] { return upnp_manager_nat_set_router(""); },
                             TRUE,
                             "Router",
                             "",
                             {UPNP_NAT_PROPERTY_ROUTER},
                             false,
                             {}},
                      NatRow{"router_changed",
                             [] { return upnp_manager_nat_set_router("10.0.0.1"); },
                             TRUE,
                             "Router",
                             "10.0.0.1",
                             {UPNP_NAT_PROPERTY_ROUTER},
                             false,
                             {}},
                      NatRow{"router_unchanged",
                             [] { return upnp_manager_nat_set_router("192.168.1.1"); },
                             TRUE,
                             "Router",
                             nullptr,
                             {},
                             false,
                             {}},
                      NatRow{"router_invalid",
                             [] { return upnp_manager_nat_set_router("300.1.1.1"); },
                             FALSE,
                             "Router",
                             nullptr,
                             {},
                             false,
                             {"[UPnP] Provided ip address is not a valid IPv4 address",
                              "[UPnP] Router value is invalid"}},
                      NatRow{"external_changed",
                             [] { return upnp_manager_nat_set_externalipaddress("203.0.113.5"); },
                             TRUE,
                             "ExternalIPAddress",
                             "203.0.113.5",
                             {UPNP_NAT_PROPERTY_EXTERNAL_IP_ADDRESS},
                             false,
                             {}},
                      NatRow{"external_unchanged",
                             [] { return upnp_manager_nat_set_externalipaddress(""); },
                             TRUE,
                             "ExternalIPAddress",
                             nullptr,
                             {},
                             false,
                             {}},
                      NatRow{"external_invalid",
                             [] { return upnp_manager_nat_set_externalipaddress("1.2.3"); },
                             FALSE,
                             "ExternalIPAddress",
                             nullptr,
                             {},
                             false,
                             {"[UPnP] Provided ip address is not a valid IPv4 address",
                              "[UPnP] ExternalIPAddress value is invalid"}}),
    [](const ::testing::TestParamInfo<NatRow> &info) { return info.param.name; });

// The port setters. Seeded range min..max; nat_enabled decides the restart.
enum class PortOp { MAX, MIN, RANGE };

// One call to a port setter, starting from the range seed_min..seed_max. Whether a change leads to
// a restart depends on nat_enabled, so both settings of it appear for each kind of setter.
struct PortRow {
    const char *name;
    guint seed_min;
    guint seed_max;
    bool nat_enabled;
    PortOp op;
    // Passed to whichever setter op selects; b is read only for PortOp::RANGE and is 0 in the
    // other rows.
    guint a; // the port, or the range's minimum
    guint b; // the range's maximum
    gboolean result;
    // The only log line expected from the call, or nullptr when it must log nothing.
    const char *warning;
    std::vector<Note> notes; // service_calls_before is not compared
    bool restart;
};

// Builds the NAT config for a given range, leaving the remaining keys at neutral values. For
// example (true, 1000, 40000) gives Enabled=yes, MaxPort=40000 and MinPort=1000. The range is
// written as given without a check, so callers have to pass a valid one.
std::string nat_config_with(bool enabled, guint min, guint max)
{
    return std::string("[Network.UPnP.NATTraversal]\nEnabled=") + (enabled ? "yes" : "no") +
           "\nActive=no\nRouter=\nExternalIPAddress=\nMaxPort=" + std::to_string(max) +
           "\nMinPort=" + std::to_string(min) + "\n";
}

class PortSetters : public ManagerTest, public ::testing::WithParamInterface<PortRow>
{
};

// Loads the seeded range, makes one setter call and checks result, log, notifications, file,
// getter and service action. An empty notes list means that nothing changed, and the file
// expectations are derived from that.
TEST_P(PortSetters, CheckBoundsAndTheOtherEnd)
{
    const PortRow &row = GetParam();
    // Has to come before start_at(), which brings the manager up on these files; a range seeded
    // later would not be the one the setter compares with.
    seed(UPNP_CONFIG, nat_config_with(row.nat_enabled, row.seed_min, row.seed_max));
    start_at(true, true);
    upnp_manager_nat_register_property_changed_callback(record_nat);
    root.write(NAT_PATH, MARKER);
    // Created after the marker is written, so that this write is not counted as one by the setter.
    test::ReplacementCounter writes(root.at(NAT_PATH));

    gboolean result = row.op == PortOp::MAX   ? upnp_manager_nat_set_maxport(row.a)
                      : row.op == PortOp::MIN ? upnp_manager_nat_set_minport(row.a)
                                              : upnp_manager_nat_set_portrange(row.a, row.b);
    fake_tavrel::settle();

    EXPECT_EQ(result, row.result);
    if (row.warning != nullptr) {
        EXPECT_TRUE(logs.has(WARNING, row.warning)) << logs.dump();
    }
    EXPECT_EQ(logs.lines().size(), row.warning != nullptr ? 1u : 0u) << logs.dump();
    // An ASSERT, because the loop below indexes both vectors up to the same length.
    ASSERT_EQ(nat_notes.size(), row.notes.size());
    for (size_t i = 0; i < row.notes.size(); i++) {
        EXPECT_EQ(nat_notes[i].ids, row.notes[i].ids);
        // Both ends are compared in every note. For a range change from 32768..65535 to 1000..2000
        // the first note names only the maximum but must already carry 1000 and 2000, so a
        // listener never sees a mixture of old and new ends.
        EXPECT_EQ(nat_notes[i].min_port, row.notes[i].min_port);
        EXPECT_EQ(nat_notes[i].max_port, row.notes[i].max_port);
        EXPECT_EQ(nat_notes[i].service_calls_before, 0u);
    }
    // One write per change, so that no crash can leave half a range on disk.
    EXPECT_EQ(writes.count(), row.notes.empty() ? 0 : 1);
    if (row.notes.empty()) {
        EXPECT_EQ(read(NAT_PATH), MARKER);
    } else {
        // Any note would do, since all notes of one call carry the final range; the file and the
        // getter must both agree with it.
        const Note &last = row.notes.back();
        EXPECT_EQ(nat_value("MinPort"), std::to_string(last.min_port));
        EXPECT_EQ(nat_value("MaxPort"), std::to_string(last.max_port));
        // Zero is not a valid port, so a getter that failed to write its outputs could not pass by
        // accident.
        guint min = 0, max = 0;
        upnp_manager_nat_get_portrange(&min, &max);
        EXPECT_EQ(min, last.min_port);
        EXPECT_EQ(max, last.max_port);
    }
    // A range change sends two notifications but still leads to a single restart.
    EXPECT_EQ(fake_tavrel::actions(),
              row.restart ? std::vector<std::string>{"restart"} : std::vector<std::string>{});
}

// Short names keep the table rows readable. In the rows for a range the maximum is announced
// before the minimum, and the order is checked.
const int MAXP = UPNP_NAT_PROPERTY_MAXPORT;
const int MINP = UPNP_NAT_PROPERTY_MINPORT;

// Ports run from 1 to 65535, and equal ends are allowed. 4294967295 appears as -1 because the
// unsigned value is logged as signed. A single setter also checks the other end: maximum 1000 is
// refused against minimum 32768. The range setter checks only its own two values, so 1000..2000 is
// accepted in one call where setting the maximum 2000 first would be refused. It also stores,
// notifies and restarts for an unchanged range, unlike the single setters. With NAT disabled,
// changes are stored and announced without a restart.
INSTANTIATE_TEST_SUITE_P(
    Manager, PortSetters,
    ::testing::Values(
        PortRow{"max_zero",
                32768,
                65535,
                true,
                PortOp::MAX,
                0,
                0,
                FALSE,
                "[UPnP] Maxport value is out of bounds, 0",
                {},
                false},
        PortRow{"max_above_range",
                32768,
                65535,
                true,
                PortOp::MAX,
                65536,
                0,
                FALSE,
                "[UPnP] Maxport value is out of bounds, 65536",
                {},
                false},
        PortRow{"max_printed_signed",
                32768,
                65535,
                true,
                PortOp::MAX,
                4294967295u,
                0,
                FALSE,
                "[UPnP] Maxport value is out of bounds, -1",
                {},
                false},
        PortRow{"max_below_min",
                32768,
                65535,
                true,
                PortOp::MAX,
                1000,
                0,
                FALSE,
                "[UPnP] Maxport value is less than minport, 1000 < 32768",
                {},
                false},
        PortRow{"max_equal_to_min",
                32768,
                65535,
                true,
                PortOp::MAX,
                32768,
                0,
                TRUE,
                nullptr,
                {{{MAXP}, 0, 32768, 32768}},
                true},
        PortRow{
            "max_unchanged", 32768, 65535, true, PortOp::MAX, 65535, 0, TRUE, nullptr, {}, false},
        PortRow{"max_with_nat_disabled",
                32768,
                65535,
                false,
                PortOp::MAX,
                40000,
                0,
                TRUE,
                nullptr,
                {{{MAXP}, 0, 32768, 40000}},
                false},
        PortRow{"min_zero",
                32768,
                65535,
                true,
                PortOp::MIN,
                0,
                0,
                FALSE,
                "[UPnP] Minport value is out of bounds, 0",
                {},
                false},
        PortRow{"min_above_range",
                32768,
                65535,
                true,
                PortOp::MIN,
                65536,
                0,
                FALSE,
                "[UPnP] Minport value is out of bounds, 65536",
                {},
                false},
        PortRow{"min_above_max",
                1000,
                40000,
                true,
                PortOp::MIN,
                40001,
                0,
                FALSE,
                "[UPnP] Minport value is greater than maxport, 40001 > 40000",
                {},
                false},
        PortRow{"min_equal_to_max",
                32768,
                65535,
                true,
                PortOp::MIN,
                65535,
                0,
                TRUE,
                nullptr,
                {{{MINP}, 0, 65535, 65535}},
                true},
        PortRow{
            "min_unchanged", 32768, 65535, true, PortOp::MIN, 32768, 0, TRUE, nullptr, {}, false},
        PortRow{"min_with_nat_disabled",
                32768,
                65535,
                false,
                PortOp::MIN,
                1,
                0,
                TRUE,
                nullptr,
                {{{MINP}, 0, 1, 65535}},
                false},
        PortRow{"range_reversed",
                32768,
                65535,
                true,
                PortOp::RANGE,
                65535,
                32768,
                FALSE,
                "[UPnP] Failed to validate port range, 65535 vs 32768",
                {},
                false},
        PortRow{"range_from_zero",
                32768,
                65535,
                true,
                PortOp::RANGE,
                0,
                10,
                FALSE,
                "[UPnP] Failed to validate port range, 0 vs 10",
                {},
                false},
        PortRow{"range_above_limit",
                32768,
                65535,
                true,
                PortOp::RANGE,
                1,
                70000,
                FALSE,
                "[UPnP] Failed to validate port range, 1 vs 70000",
                {},
                false},
        PortRow{"range_single_port",
                32768,
                65535,
                true,
                PortOp::RANGE,
                1,
                1,
                TRUE,
                nullptr,
                {{{MAXP}, 0, 1, 1}, {{MINP}, 0, 1, 1}},
                true},
        PortRow{"range_below_current_in_one_call",
                32768,
                65535,
                true,
                PortOp::RANGE,
                1000,
                2000,
                TRUE,
                nullptr,
                {{{MAXP}, 0, 1000, 2000}, {{MINP}, 0, 1000, 2000}},
                true},
        PortRow{"range_unchanged_still_stores",
                32768,
                65535,
                true,
                PortOp::RANGE,
                32768,
                65535,
                TRUE,
                nullptr,
                {{{MAXP}, 0, 32768, 65535}, {{MINP}, 0, 32768, 65535}},
                true},
        PortRow{"range_with_nat_disabled",
                32768,
                65535,
                false,
                PortOp::RANGE,
                100,
                200,
                TRUE,
                nullptr,
                {{{MAXP}, 0, 100, 200}, {{MINP}, 0, 100, 200}},
                false}),
    [](const ::testing::TestParamInfo<PortRow> &info) { return info.param.name; });

} // namespace
