// What both legacy configuration objects do alike, run against each of them
// with the stand-in of the common D-Bus layer and the managers. Each object's
// own behaviour is tested in test_legacy.cpp and test_legacy_nat.cpp.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_dbus_common.h"
#include "legacy_bus.h"
#include "legacy_fixture.h"
#include "legacy_helpers.h"
#include "test_support.h"

namespace
{

using Lines = std::vector<std::string>;
using fake_dbus::common;
using fake_dbus::events;
using fake_dbus::manager;
using legacy_helpers::kAccessDenied;
using legacy_helpers::kSender;
using legacy_helpers::on_ready;
using legacy_helpers::Outcome;
using legacy_helpers::Write;

// One row for Sync: the manager's enabled state beforehand, the writes in the order they are made,
// and the setter calls expected, in order.
struct SyncCase {
    const char *name;
    gboolean enabled_now;
    std::vector<Write> writes;
    Lines calls;
};

// A value taken first, then one of the wrong type for the same property, with the refusal's text
// and what a read must still give.
struct WrongTypeCase {
    Write earlier;
    Write wrong;
    const char *message;
    const char *read_back;
};

// One change notification from the manager and the signals and log lines it must lead to.
struct SignalCase {
    const char *name;
    // Property ids in the manager's numbering, which differs between the two managers: 1 is
    // FriendlyName for one and Active for the other.
    std::vector<int> ids;
    // False removes the setting that Twin::text points to, so that its id has no value to signal.
    bool has_text;
    gboolean emit_result;
    Lines bodies;
    Lines log;
};

// An object, and what it answers where the two differ in texts or values.
struct Twin {
    // Becomes the end of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char *name;
    const legacy_helpers::LegacyObjectInfo *object;
    const char *callbacks; // which managers' change callbacks it takes
    // A pointer to member lets one test body set the right manager's switch, as in
    // manager().*twin_.enabled.
    gboolean fake_dbus::Manager::*enabled;
    std::optional<std::string> fake_dbus::Manager::*text; // one text setting it signals
    void (*notify)(const std::vector<int> &ids);
    Lines description;
    // A bus name close to the object's own, which its connection handler must still turn down.
    const char *foreign_bus_name;

    // Lines about a path or interface not its own, in the property handlers
    // and the method handler, each followed by " object path: ..." and so on.
    const char *target_log;
    // Kept apart from target_log because the UPnP object words the two differently, "Invalid" and
    // "Unrecognized"; the NAT object uses one wording.
    const char *method_log;
    Write known;              // a write that would be taken
    const char *foreign_name; // a property it does not have
    const char *unknown_set_log;
    const char *unknown_get_log;
    const char *unknown_method_reply;

    // The objects answer a wrong type with different errors: Failed from the UPnP object,
    // InvalidArgs from the NAT object.
    const char *wrong_type_error;
    std::vector<WrongTypeCase> wrong_types;
    std::vector<SyncCase> syncs;

    // Writes taken, then the same properties written again while refused;
    // the reads that give the first values back; what Sync then applies.
    std::vector<Write> writes;
    // The same properties as in writes but with other values, so that a write slipping past the
    // access check would change a read or the final Sync.
    std::vector<Write> refused_writes;
    std::vector<std::pair<const char *, const char *>> reads;
    // Set on the manager just before Sync, because Sync compares the pending Enabled with the
    // state at that moment.
    gboolean enabled_at_sync;
    Lines sync_calls;

    std::vector<SignalCase> signals;

    // A write kept across a lost connection: read back, then applied by Sync.
    Write pending;
    const char *pending_read;
    const char *pending_sync_call;
    // The list in which the manager keeps this object's change callback; its size shows whether
    // the object is subscribed, and how often.
    std::vector<UpnpPropertyChangedCallback> fake_dbus::Manager::*callback_list;

    // What the first teardown after a refused name ends: the NAT object
    // keeps its record until then, the UPnP object keeps nothing.
    Lines teardown_after_failed_setup;
};

// The body of a PropertiesChanged signal with one changed property: the entry 'Enabled': <true>
// ends up inside the braces. The list of invalidated properties is empty, and GVariant prints it
// with its type as @as [].
std::string body(const std::string &entry)
{
    return "('com.tesk.Configuration.Legacy', {" + entry + "}, @as [])";
}

const Twin kUpnpTwin = {
    .name = "Upnp",
    .object = &legacy_helpers::kLegacy,
    .callbacks = "upnp",
    .enabled = &fake_dbus::Manager::enabled,
    .text = &fake_dbus::Manager::friendlyname,
    .notify = fake_dbus::notify_upnp,
    .description = {"method Sync()", "property FriendlyName ay readwrite",
                    "property Enabled b readwrite"},
    .foreign_bus_name = "com.tesk.UPnP",
    .target_log = "W [UPnP] Invalid",
    .method_log = "W [UPnP] Unrecognized",
    .known = {"Enabled", "true"},
    .foreign_name = "Bogus",
    .unknown_set_log = "W [UPnP] Unrecognized property name: Bogus",
    .unknown_get_log = "W [UPnP] Unrecognized property name: Bogus",
    .unknown_method_reply = "Unknown method call",
    .wrong_type_error = "org.freedesktop.DBus.Error.Failed",
    .wrong_types =
        {
            {{"FriendlyName", "b'Attic'"},
             {"FriendlyName", "'Cellar'"},
             "Unexpected 'source' argument format: s",
             "b'Attic'"},
            {{"Enabled", "true"},
             {"Enabled", "int32 0"},
             "Unexpected 'source' argument format: i",
             "true"},
        },
    .syncs =
        {
            {.name = "disabling: off before the rename",
             .enabled_now = TRUE,
             .writes = {{"Enabled", "false"}, {"FriendlyName", "b'Attic'"}},
             .calls = {"set_enabled(0)", "set_friendlyname(Attic)"}},
            {.name = "enabling: the rename before on",
             .enabled_now = FALSE,
             .writes = {{"FriendlyName", "b'Attic'"}, {"Enabled", "true"}},
             .calls = {"set_friendlyname(Attic)", "set_enabled(1)"}},
            {.name = "staying on: no enable call",
             .enabled_now = TRUE,
             .writes = {{"Enabled", "true"}, {"FriendlyName", "b'Attic'"}},
             .calls = {"set_friendlyname(Attic)"}},
            {.name = "staying off: nothing to do",
             .enabled_now = FALSE,
             .writes = {{"Enabled", "false"}},
             .calls = {}},
            {.name = "only enabling",
             .enabled_now = FALSE,
             .writes = {{"Enabled", "true"}},
             .calls = {"set_enabled(1)"}},
            {.name = "the last write wins",
             .enabled_now = FALSE,
             .writes = {{"FriendlyName", "b'Attic'"}, {"FriendlyName", "b'Cellar'"}},
             .calls = {"set_friendlyname(Cellar)"}},
            {.name = "nothing pending", .enabled_now = TRUE, .writes = {}, .calls = {}},
        },
    .writes = {{"Enabled", "false"}, {"FriendlyName", "b'Attic'"}},
    .refused_writes = {{"Enabled", "true"}, {"FriendlyName", "b'Cellar'"}},
    .reads = {{"Enabled", "false"}, {"FriendlyName", "b'Attic'"}},
    .enabled_at_sync = TRUE,
    .sync_calls = {"set_enabled(0)", "set_friendlyname(Attic)"},
    .signals =
        {
            {"both, in list order",
             {1, 0},
             true,
             TRUE,
             {body("'FriendlyName': <'Lobby'>"), body("'Enabled': <true>")},
             {}},
            {"no name: nothing, silently", {1}, false, TRUE, {}, {}},
            {"unknown id skipped",
             {7, 0},
             true,
             TRUE,
             {body("'Enabled': <true>")},
             {"W [UPnP] Unhandled property id: 7"}},
            {"empty list", {}, true, TRUE, {}, {}},
            {"failed sends are logged, each",
             {0, 1},
             true,
             FALSE,
             {body("'Enabled': <true>"), body("'FriendlyName': <'Lobby'>")},
             {"E [UPnP] Failed to emit properties changed for legacy",
              "E [UPnP] Failed to emit properties changed for legacy"}},
        },
    .pending = {"FriendlyName", "b'Attic'"},
    .pending_read = "b'Attic'",
    .pending_sync_call = "set_friendlyname(Attic)",
    .callback_list = &fake_dbus::Manager::upnp_callbacks,
    .teardown_after_failed_setup = {},
};

// Works on a copy, so kNatAllSix itself keeps its "false" for the other rows.
std::vector<Write> nat_all_six_enabling()
{
    std::vector<Write> writes = legacy_helpers::kNatAllSix;
    // Relies on Enabled being the first entry of kNatAllSix; reordering that list would change
    // another property here.
    writes[0].value = "true";
    return writes;
}

const Twin kNatTwin = {
    .name = "Nat",
    .object = &legacy_helpers::kLegacyNat,
    .callbacks = "nat",
    .enabled = &fake_dbus::Manager::nat_enabled,
    .text = &fake_dbus::Manager::router,
    .notify = fake_dbus::notify_nat,
    .description = {"method Sync()", "property Router ay readwrite", "property Enabled b readwrite",
                    "property Active b readwrite", "property ExternalIPAddress ay readwrite",
                    "property MaxPort i readwrite", "property MinPort i readwrite"},
    .foreign_bus_name = "com.tesk.UPnP.Legacy",
    .target_log = "E [UPnP] Unrecognized",
    .method_log = "E [UPnP] Unrecognized",
    .known = {"Router", "b''"},
    .foreign_name = "PortRange",
    .unknown_set_log = "W [UPnP] Unhandled set property name: PortRange",
    .unknown_get_log = "W [UPnP] Unhandled get property name: PortRange",
    .unknown_method_reply = "Unhandled method call",
    .wrong_type_error = "org.freedesktop.DBus.Error.InvalidArgs",
    .wrong_types =
        {
            {{"Router", "b'10.0.0.1'"},
             {"Router", "'10.0.0.2'"},
             "Unexpected 'source' argument format: s",
             "b'10.0.0.1'"},
            {{"Active", "true"},
             {"Active", "int32 0"},
             "Unexpected 'source' argument format: i",
             "true"},
            {{"Enabled", "true"},
             {"Enabled", "'no'"},
             "Unexpected 'source' argument format: s",
             "true"},
        },
    .syncs =
        {
            {.name = "disabling: off before the router",
             .enabled_now = TRUE,
             .writes = {{"Router", "b'10.0.0.1'"}, {"Enabled", "false"}},
             .calls = {"nat_set_enabled(0)", "nat_set_router(10.0.0.1)", "nat_set_enabled(0)"}},
            {.name = "enabling: the ports before on",
             .enabled_now = FALSE,
             .writes = {{"Enabled", "true"}, {"MaxPort", "int32 3000"}, {"MinPort", "int32 2000"}},
             .calls = {"nat_set_minport(2000)", "nat_set_maxport(3000)", "nat_set_enabled(1)"}},
            {.name = "all six, disabling",
             .enabled_now = TRUE,
             .writes = legacy_helpers::kNatAllSix,
             .calls = {"nat_set_enabled(0)", "nat_set_router(10.0.0.1)", "nat_set_active(1)",
                       "nat_set_externalipaddress(203.0.113.5)", "nat_set_minport(2000)",
                       "nat_set_maxport(3000)", "nat_set_enabled(0)"}},
            {.name = "all six, enabling",
             .enabled_now = FALSE,
             .writes = nat_all_six_enabling(),
             .calls = {"nat_set_router(10.0.0.1)", "nat_set_active(1)",
                       "nat_set_externalipaddress(203.0.113.5)", "nat_set_minport(2000)",
                       "nat_set_maxport(3000)", "nat_set_enabled(1)"}},
            {.name = "off and staying off",
             .enabled_now = FALSE,
             .writes = {{"Enabled", "false"}},
             .calls = {"nat_set_enabled(0)"}},
            {.name = "the last write wins",
             .enabled_now = FALSE,
             .writes = {{"Router", "b'10.0.0.1'"}, {"Router", "b'10.0.0.2'"}},
             .calls = {"nat_set_router(10.0.0.2)"}},
            {.name = "nothing pending", .enabled_now = TRUE, .writes = {}, .calls = {}},
        },
    .writes = legacy_helpers::kNatAllSix,
    .refused_writes =
        {
            {"Enabled", "true"},
            {"Router", "b'10.0.0.2'"},
            {"Active", "false"},
            {"ExternalIPAddress", "b''"},
            {"MaxPort", "int32 4000"},
            {"MinPort", "int32 1000"},
        },
    .reads = {{"Router", "b'10.0.0.1'"}, {"MaxPort", "uint32 3000"}},
    .enabled_at_sync = TRUE,
    .sync_calls = {"nat_set_enabled(0)", "nat_set_router(10.0.0.1)", "nat_set_active(1)",
                   "nat_set_externalipaddress(203.0.113.5)", "nat_set_minport(2000)",
                   "nat_set_maxport(3000)", "nat_set_enabled(0)"},
    .signals =
        {
            {"every id, in list order",
             {0, 1, 2, 3, 4, 5},
             true,
             TRUE,
             {body("'Enabled': <true>"), body("'Active': <false>"),
              body("'Router': <'192.168.1.1'>"), body("'ExternalIPAddress': <''>"),
              body("'MaxPort': <uint32 2000>"), body("'MinPort': <uint32 1000>")},
             {}},
            {"a port range change: two signals",
             {5, 4},
             true,
             TRUE,
             {body("'MinPort': <uint32 1000>"), body("'MaxPort': <uint32 2000>")},
             {}},
            {"no router: nothing, silently", {2}, false, TRUE, {}, {}},
            {"ids out of range skipped",
             {6, -1, 0},
             true,
             TRUE,
             {body("'Enabled': <true>")},
             {"W [UPnP] Unhandled property: 6", "W [UPnP] Unhandled property: -1"}},
            {"empty list", {}, true, TRUE, {}, {}},
            {"failed sends are logged with the id",
             {4, 0},
             true,
             FALSE,
             {body("'MaxPort': <uint32 2000>"), body("'Enabled': <true>")},
             {"E [UPnP] Failed to emit properties changed for legacy, 4",
              "E [UPnP] Failed to emit properties changed for legacy, 0"}},
        },
    .pending = {"Router", "b'10.0.0.1'"},
    .pending_read = "b'10.0.0.1'",
    .pending_sync_call = "nat_set_router(10.0.0.1)",
    .callback_list = &fake_dbus::Manager::nat_callbacks,
    .teardown_after_failed_setup = {"unregister_cb nat", "teardown 3"},
};

// Runs each test below once per Twin. The base fixture drives the object, and twin_ supplies the
// texts and values in which the two objects differ.
class LegacyTwin : public legacy_helpers::LegacyFixture,
                   public ::testing::WithParamInterface<const Twin *>
{
  protected:
    // GetParam is static and set by GoogleTest before the fixture is built, so it can already be
    // used to initialise the base class.
    LegacyTwin() : LegacyFixture(*GetParam()->object), twin_(*GetParam()) {}

    std::string index() const
    {
        return std::to_string(object_.index);
    }
    // The record's line for a registration: path, interface and the index of the connection it was
    // made on.
    std::string register_line() const
    {
        return std::string("register ") + object_.path + " " + object_.interface + " " + index();
    }
    // The record's line for an access check: the sender, then the action, which is the bus name
    // with the member added. Writing Enabled on the UPnP object gives ":1.7
    // com.tesk.UPnP.Legacy.SetEnabled".
    std::string check_line(const std::string &member) const
    {
        return std::string(kSender) + " " + object_.bus_name + "." + member;
    }

    const Twin &twin_;
};

// Follows start-up in its two steps, without bring_up: setup asks for the bus name and nothing
// more, and the object is registered once the connection handler is called.
TEST_P(LegacyTwin, ServesOneInterfaceOnItsOwnConnection)
{
    ASSERT_TRUE(object_.setup(on_ready));
    EXPECT_EQ(calls(), Lines({std::string("own_name ") + object_.bus_name + " " + index()}));
    // The object leaves the failure slot of the common layer empty.
    EXPECT_EQ(common().failure[object_.index], nullptr);

    events().clear();
    common().connected[object_.index](object_.bus_name);
    // The order is part of the contract: ready(1) comes last, when the object is registered and
    // already listening to its manager.
    EXPECT_EQ(calls(),
              Lines({register_line(), std::string("register_cb ") + twin_.callbacks, "ready(1)"}));
    const fake_dbus::Registration &r = legacy_helpers::registration();
    EXPECT_STREQ(r.info->name, object_.interface);
    // Compares the method and the properties with their types and access, so a changed declaration
    // shows up here.
    EXPECT_EQ(test::describe_interface(r.info), twin_.description);
    EXPECT_EQ(log_.tagged(), Lines());
}

// The handler can stop at a bus name that is not its own, before it tries to register, or at a
// refused registration. In both cases it neither subscribes to the manager nor reports ready.
TEST_P(LegacyTwin, ConnectionHandlerStoppingEarlyTellsNobody)
{
    struct Case {
        const char *bus_name;
        bool refuse_registration;
        Lines calls;
        Lines log;
    };
    const Case cases[] = {
        {twin_.foreign_bus_name,
         false,
         {},
         {std::string("W [UPnP] Unknown interface name: ") + twin_.foreign_bus_name}},
        {object_.bus_name, true, {register_line()}, {"E [UPnP] Failed to register legacy object"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bus_name);
        restart();
        ASSERT_TRUE(object_.setup(on_ready));
        // Has to follow restart, which resets the fakes and would clear the refusal.
        if (c.refuse_registration)
            common().refused_interfaces = {object_.interface};
        // Drops the own_name line from setup, so that the comparison covers the connection handler
        // alone.
        events().clear();
        common().connected[object_.index](c.bus_name);
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(log_.tagged(), c.log);

        // Nothing registered to undo; the frame still hears that the object is gone.
        events().clear();
        // Compared with a teardown after a full start, the "unregister" line for the bus object is
        // missing. The callback is still unregistered although it was not registered, and ready(0)
        // is still sent.
        object_.teardown();
        EXPECT_EQ(calls(), Lines({std::string("unregister_cb ") + twin_.callbacks, "ready(0)",
                                  "teardown " + index()}));
    }
}

// Checks that Sync switches off before other settings change and switches on after them, that it
// ignores the order of the writes, and that it uses the pending values up.
TEST_P(LegacyTwin, SyncDisablesFirstAndEnablesLast)
{
    for (const SyncCase &c : twin_.syncs) {
        SCOPED_TRACE(c.name);
        restart();
        bring_up();
        // Written straight into the fake, so it leaves no setter call in the record.
        manager().*twin_.enabled = c.enabled_now;
        for (const Write &w : c.writes)
            ASSERT_TRUE(write(w).ok()) << w.property;
        EXPECT_EQ(calls(), Lines()) << "a write reached the manager";

        expect_sync_succeeds();
        EXPECT_EQ(calls(), c.calls);

        // A second Sync with no write in between must find nothing to apply.
        events().clear();
        expect_sync_succeeds();
        EXPECT_EQ(calls(), Lines()) << "pending values outlived Sync";
    }
}

// The type is checked before the pending value is replaced, so the earlier value survives a
// refused write. The letter at the end of the message is the GVariant type that was sent, such as
// s or i.
TEST_P(LegacyTwin, WrongTypeIsRefusedAndKeepsThePendingValue)
{
    for (const WrongTypeCase &c : twin_.wrong_types) {
        SCOPED_TRACE(c.wrong.value);
        restart();
        bring_up();
        ASSERT_TRUE(write(c.earlier).ok());
        Outcome out = write(c.wrong);
        EXPECT_EQ(out.error_name, twin_.wrong_type_error);
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(read(c.wrong.property).value, c.read_back);
        EXPECT_EQ(log_.tagged(), Lines());
    }
}

// Paths, interfaces and property names that GDBus never dispatches here.
TEST_P(LegacyTwin, PropertyHandlersRefuseWhatIsNotTheirs)
{
    // A read or write with one thing wrong, and the error, the log line and the access checks it
    // must produce.
    struct Case {
        bool is_write;
        const char *path;
        const char *interface;
        const char *property;
        const char *error_name;
        std::string message;
        std::string log;
        Lines auth_checks;
    };
    const std::string foreign = twin_.foreign_name;
    const std::string path_log = std::string(twin_.target_log) + " object path: /x";
    const std::string interface_log =
        std::string(twin_.target_log) + " interface name: com.tesk.Other";
    // A property the object does have, so in the rows that use it the path or the interface is the
    // sole reason for the refusal.
    const char *known = twin_.known.property;
    // The access checks show the order of the steps in a write: a wrong path or interface is
    // turned down before permission is asked, while an unknown property is turned down after it,
    // so "SetBogus" or "SetPortRange" is still checked. Reads ask for no permission in either
    // case.
    const Case cases[] = {
        {true,
         "/x",
         object_.interface,
         known,
         "org.freedesktop.DBus.Error.UnknownObject",
         "Invalid object path '/x'",
         path_log,
         {}},
        {true,
         object_.path,
         "com.tesk.Other",
         known,
         "org.freedesktop.DBus.Error.UnknownInterface",
         "Invalid interface name 'com.tesk.Other'",
         interface_log,
         {}},
        {true,
         object_.path,
         object_.interface,
         twin_.foreign_name,
         "org.freedesktop.DBus.Error.UnknownProperty",
         "Unrecognized property name '" + foreign + "'",
         twin_.unknown_set_log,
         {check_line("Set" + foreign)}},
        {false,
         "/x",
         object_.interface,
         known,
         "org.freedesktop.DBus.Error.UnknownObject",
         "Invalid object path '/x'",
         path_log,
         {}},
        {false,
         object_.path,
         "com.tesk.Other",
         known,
         "org.freedesktop.DBus.Error.UnknownInterface",
         "Invalid interface name 'com.tesk.Other'",
         interface_log,
         {}},
        {false,
         object_.path,
         object_.interface,
         twin_.foreign_name,
         "org.freedesktop.DBus.Error.UnknownProperty",
         "Unrecognized property name '" + foreign + "'",
         twin_.unknown_get_log,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.is_write ? "write " : "read ") + c.path + " " + c.interface +
                     " " + c.property);
        restart();
        bring_up();
        // The free functions are used because the fixture's own write and read fill in the
        // object's path and interface. The value is one the object would take, so its type cannot
        // be the cause of the error.
        Outcome out = c.is_write ? legacy_helpers::write(c.property,
                                                         g_variant_parse(nullptr, twin_.known.value,
                                                                         nullptr, nullptr, nullptr),
                                                         c.path, c.interface, kSender)
                                 : legacy_helpers::read(c.property, c.path, c.interface);
        EXPECT_EQ(out.error_name, c.error_name);
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(log_.tagged(), Lines({c.log}));
        EXPECT_EQ(fake_dbus::of_kind("check"), c.auth_checks);
    }
}

TEST_P(LegacyTwin, MethodHandlerRefusesWhatIsNotSync)
{
    struct Case {
        const char *path;
        const char *interface;
        const char *method;
        const char *error_name;
        const char *message;
        std::string log;
        Lines auth_checks;
    };
    // As with writes, path and interface are examined before the access check and the method name
    // after it: "Reset" is checked for permission and then refused as unknown.
    const Case cases[] = {
        {"/x",
         object_.interface,
         "Sync",
         "org.freedesktop.DBus.Error.UnknownObject",
         "Unrecognized object path",
         std::string(twin_.method_log) + " object path: /x",
         {}},
        {object_.path,
         "com.tesk.Other",
         "Sync",
         "org.freedesktop.DBus.Error.UnknownInterface",
         "Unrecognized interface name",
         std::string(twin_.method_log) + " interface name: com.tesk.Other",
         {}},
        {object_.path,
         object_.interface,
         "Reset",
         "org.freedesktop.DBus.Error.UnknownMethod",
         twin_.unknown_method_reply,
         "E [UPnP] Unknown method: Reset",
         {check_line("Reset")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.interface + " " + c.method);
        restart();
        bring_up();
        // Leaves something pending, so that a refused call that wrongly went on to do a Sync would
        // show as a setter call.
        ASSERT_TRUE(write({"Enabled", "true"}).ok());
        // The write above recorded its own access check, which would otherwise appear in the
        // comparison below.
        events().clear();

        test::HandlerReply reply = call(c.method, c.path, c.interface);
        ASSERT_TRUE(reply.sent) << legacy_bus::caller().error();
        EXPECT_EQ(reply.error_name, c.error_name);
        EXPECT_EQ(reply.message, c.message);
        EXPECT_EQ(log_.tagged(), Lines({c.log}));
        EXPECT_EQ(fake_dbus::of_kind("check"), c.auth_checks);
        EXPECT_EQ(calls(), Lines()) << "the pending value was applied";
    }
}

// Goes through three stages: writes that are allowed, the same properties and Sync while denied,
// and Sync once more after the denial is lifted. The first values must come through unchanged.
TEST_P(LegacyTwin, AccessCheckGuardsEveryWriteAndSyncButNotReads)
{
    bring_up();
    Lines asked;
    for (const Write &w : twin_.writes) {
        ASSERT_TRUE(write(w).ok()) << w.property;
        asked.push_back(check_line(std::string("Set") + w.property));
    }
    // One check for each write, in the order of the writes, named "Set" and the property.
    EXPECT_EQ(fake_dbus::of_kind("check"), asked);

    // Denials name the action without the sender, so they hold for whoever calls.
    for (const Write &w : twin_.writes)
        common().denied.insert(std::string(object_.bus_name) + ".Set" + w.property);
    common().denied.insert(std::string(object_.bus_name) + ".Sync");
    for (const Write &w : twin_.refused_writes) {
        Outcome out = write(w);
        EXPECT_EQ(out.error_name, kAccessDenied) << w.property;
        EXPECT_EQ(out.message, "Operation not allowed");
    }
    test::HandlerReply reply = call("Sync");
    EXPECT_EQ(reply.error_name, kAccessDenied);
    EXPECT_EQ(reply.message, "Operation not allowed");
    EXPECT_EQ(calls(), Lines()) << "a refused caller reached the manager";

    // Empties the record so that the next comparison shows the checks made by reads alone. The
    // denials are still in force while these reads succeed.
    events().clear();
    for (const auto &[property, value] : twin_.reads)
        EXPECT_EQ(read(property).value, value) << property;
    EXPECT_EQ(fake_dbus::of_kind("check"), Lines());
    EXPECT_EQ(log_.tagged(), Lines());

    common().denied.clear();
    manager().*twin_.enabled = twin_.enabled_at_sync;
    expect_sync_succeeds();
    // These are the calls for the first values. They also cover the properties that the reads
    // above leave out, such as the NAT object's Active and MinPort.
    EXPECT_EQ(calls(), twin_.sync_calls);
}

// The manager reports a list of ids, and the object answers with a separate signal for each id it
// knows and has a value for, in the list's order. Ids {5, 4} give MinPort and then MaxPort.
TEST_P(LegacyTwin, ChangeNotificationsBecomeOneSignalPerId)
{
    for (const SignalCase &c : twin_.signals) {
        SCOPED_TRACE(c.name);
        restart();
        bring_up();
        // Set directly in the fake, which sends no notification for it; the values are there to be
        // read when notify runs.
        manager().*twin_.enabled = TRUE;
        manager().min_port = 1000;
        manager().max_port = 2000;
        if (!c.has_text)
            (manager().*twin_.text).reset();
        // Has to come after bring_up's restart of the fakes, or the reset would undo it.
        common().emit_result = c.emit_result;

        twin_.notify(c.ids);
        // Sends that fail are in the record too, so the failure rows show that the object goes on
        // to the next id after a failed one.
        EXPECT_EQ(bodies(), c.bodies);
        EXPECT_EQ(log_.tagged(), c.log);
    }
}

// A lost connection ends the object's registration and subscription but not its pending values. A
// new connection sets both up again without another call of setup.
TEST_P(LegacyTwin, LostConnectionKeepsPendingValuesAndComesBackOnce)
{
    bring_up();
    ASSERT_TRUE(write(twin_.pending).ok());
    ASSERT_NE(common().disconnected[object_.index], nullptr);
    events().clear();

    // The expected calls below have no "unregister" line between "unregister_cb" and ready(0): the
    // object makes no attempt to unregister on a connection that is gone.
    common().disconnected[object_.index]();
    EXPECT_TRUE((manager().*twin_.callback_list).empty());
    common().connected[object_.index](object_.bus_name);

    const std::string callbacks = twin_.callbacks;
    EXPECT_EQ(calls(), Lines({"unregister_cb " + callbacks, "ready(0)", register_line(),
                              "register_cb " + callbacks, "ready(1)"}));
    // Exactly one entry: had the old callback stayed beside the new one, a change would be
    // signalled twice.
    EXPECT_EQ((manager().*twin_.callback_list).size(), 1u);
    EXPECT_EQ(read(twin_.pending.property).value, twin_.pending_read);
    // The new registration serves.
    events().clear();
    // The value written before the loss is still applied, and it is applied through the handler
    // registered after it.
    expect_sync_succeeds();
    EXPECT_EQ(calls(), Lines({twin_.pending_sync_call}));
    EXPECT_EQ(log_.tagged(), Lines());
}

// When the bus name cannot be requested, setup returns false and logs it. The first teardown
// afterwards clears what is left, without a ready(0), and the next one does nothing.
TEST_P(LegacyTwin, FailedSetupEndsAtTheFirstTeardownAndCanBeTriedAgain)
{
    common().own_name_result = FALSE;
    EXPECT_FALSE(object_.setup(on_ready));
    EXPECT_EQ(log_.tagged(), Lines({"E [UPnP] Failed to setup dbus legacy"}));

    events().clear();
    object_.teardown();
    EXPECT_EQ(calls(), twin_.teardown_after_failed_setup);

    events().clear();
    object_.teardown();
    EXPECT_EQ(calls(), Lines());

    // setup must work again after the teardowns, which shows that the failed attempt left nothing
    // that blocks a new one.
    common().own_name_result = TRUE;
    EXPECT_TRUE(object_.setup(on_ready));
}

TEST_P(LegacyTwin, FailedUnregisterAtTeardownIsLogged)
{
    bring_up();
    // Set after bring_up, so the object is fully registered and it is the teardown's unregistering
    // that fails.
    common().unregister_result = FALSE;
    object_.teardown();
    // Checked inside the test because the fixture's TearDown calls teardown again and then resets
    // the fakes.
    EXPECT_EQ(log_.tagged(), Lines({"E [UPnP] Failed to unregister upnp dbus object"}));
}

// The parameters are the addresses of the two tables, so their contents are not needed or copied
// when the suite is registered.
INSTANTIATE_TEST_SUITE_P(Objects, LegacyTwin, ::testing::Values(&kUpnpTwin, &kNatTwin),
                         [](const ::testing::TestParamInfo<const Twin *> &info) {
                             // Names the runs Upnp and Nat instead of 0 and 1, which makes a
                             // failure show at once which object it concerns.
                             return std::string(info.param->name);
                         });

} // namespace
