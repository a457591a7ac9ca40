// The legacy UPnP configuration object /com/tesk/UPnP/Legacy, against
// stand-ins of the common D-Bus layer and the UPnP manager.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "legacy_bus.h"
#include "fake_dbus_common.h"
#include "legacy_fixture.h"
#include "legacy_helpers.h"
#include "test_support.h"
#include "upnp_dbus_legacy.h"

namespace
{

using Lines = std::vector<std::string>;
using fake_dbus::common;
using fake_dbus::events;
using fake_dbus::manager;
using legacy_helpers::kSender;
using legacy_helpers::on_ready;
using legacy_helpers::Outcome;
using legacy_helpers::Write;

constexpr const char *kBusName = "com.tesk.UPnP.Legacy";
constexpr const char *kPath = "/com/tesk/UPnP/Legacy";
constexpr const char *kInterface = "com.tesk.Configuration.Legacy";
constexpr const char *kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char *kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

constexpr legacy_helpers::LegacyObjectInfo kObject = {upnp_dbus_legacy_setup,
                                                      upnp_dbus_legacy_teardown,
                                                      UPNP_DBUS_OBJECT_LEGACY,
                                                      kBusName,
                                                      kPath,
                                                      kInterface};

class LegacyObject : public legacy_helpers::LegacyFixture
{
  protected:
    LegacyObject() : LegacyFixture(kObject) {}
};

TEST_F(LegacyObject, ServesOneInterfaceOnItsOwnConnection)
{
    ASSERT_TRUE(upnp_dbus_legacy_setup(on_ready));
    EXPECT_EQ(calls(), Lines({"own_name com.tesk.UPnP.Legacy 2"}));
    EXPECT_EQ(common().failure[UPNP_DBUS_OBJECT_LEGACY], nullptr);

    events().clear();
    common().connected[UPNP_DBUS_OBJECT_LEGACY](kBusName);
    EXPECT_EQ(calls(), Lines({"register /com/tesk/UPnP/Legacy com.tesk.Configuration.Legacy 2",
                              "register_cb upnp", "ready(1)"}));
    const fake_dbus::Registration &r = legacy_helpers::registration();
    EXPECT_STREQ(r.info->name, kInterface);
    EXPECT_EQ(test::describe_interface(r.info),
              Lines({"method Sync()", "property FriendlyName ay readwrite",
                     "property Enabled b readwrite"}));
    EXPECT_EQ(log_.tagged(), Lines());
}

TEST_F(LegacyObject, ConnectionHandlerStoppingEarlyTellsNobody)
{
    struct Case {
        const char *bus_name;
        gboolean refuse_registration;
        Lines events;
        Lines log;
    };
    const Case cases[] = {
        {"com.tesk.UPnP", FALSE, {}, {"W [UPnP] Unknown interface name: com.tesk.UPnP"}},
        {kBusName,
         TRUE,
         {"register /com/tesk/UPnP/Legacy com.tesk.Configuration.Legacy 2"},
         {"E [UPnP] Failed to register legacy object"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bus_name);
        restart();
        ASSERT_TRUE(upnp_dbus_legacy_setup(on_ready));
        if (c.refuse_registration)
            common().refused_interfaces = {kInterface};
        events().clear();
        common().connected[UPNP_DBUS_OBJECT_LEGACY](c.bus_name);
        EXPECT_EQ(calls(), c.events);
        EXPECT_EQ(log_.tagged(), c.log);

        // Nothing registered to undo; the frame still hears that the object is gone.
        events().clear();
        upnp_dbus_legacy_teardown();
        EXPECT_EQ(calls(), Lines({"unregister_cb upnp", "ready(0)", "teardown 2"}));
    }
}

TEST_F(LegacyObject, FailedSetupKeepsNothing)
{
    common().own_name_result = FALSE;
    EXPECT_FALSE(upnp_dbus_legacy_setup(on_ready));
    EXPECT_EQ(log_.tagged(), Lines({"E [UPnP] Failed to setup dbus legacy"}));

    events().clear();
    upnp_dbus_legacy_teardown();
    EXPECT_EQ(calls(), Lines());

    common().own_name_result = TRUE;
    EXPECT_TRUE(upnp_dbus_legacy_setup(on_ready));
}

TEST_F(LegacyObject, SyncDisablesFirstAndEnablesLast)
{
    struct Case {
        const char *name;
        gboolean enabled_now;
        std::vector<Write> writes;
        Lines calls;
    };
    const Case cases[] = {
        {"disabling: off before the rename",
         TRUE,
         {{"Enabled", "false"}, {"FriendlyName", "b'Attic'"}},
         {"set_enabled(0)", "set_friendlyname(Attic)"}},
        {"enabling: the rename before on",
         FALSE,
         {{"FriendlyName", "b'Attic'"}, {"Enabled", "true"}},
         {"set_friendlyname(Attic)", "set_enabled(1)"}},
        {"staying on: no enable call",
         TRUE,
         {{"Enabled", "true"}, {"FriendlyName", "b'Attic'"}},
         {"set_friendlyname(Attic)"}},
        {"staying off: nothing to do", FALSE, {{"Enabled", "false"}}, {}},
        {"only enabling", FALSE, {{"Enabled", "true"}}, {"set_enabled(1)"}},
        {"the last write wins",
         FALSE,
         {{"FriendlyName", "b'Attic'"}, {"FriendlyName", "b'Cellar'"}},
         {"set_friendlyname(Cellar)"}},
        {"nothing pending", TRUE, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        bring_up();
        manager().enabled = c.enabled_now;
        for (const Write &w : c.writes)
            ASSERT_TRUE(write(w).ok()) << w.property;
        EXPECT_EQ(calls(), Lines()) << "a write reached the manager";

        expect_sync_succeeds();
        EXPECT_EQ(calls(), c.calls);

        events().clear();
        expect_sync_succeeds();
        EXPECT_EQ(calls(), Lines()) << "pending values outlived Sync";
    }
}

TEST_F(LegacyObject, NameRefusedAtSyncIsDropped)
{
    bring_up();
    manager().refused = {"set_friendlyname"};
    ASSERT_TRUE(write("FriendlyName", g_variant_new_bytestring("It's")).ok());
    EXPECT_EQ(read("FriendlyName").value, "b\"It's\"");

    expect_sync_succeeds();
    EXPECT_EQ(calls(), Lines({"set_friendlyname(It's)"}));
    EXPECT_EQ(read("FriendlyName").value, "b'Lobby'");
    EXPECT_TRUE(fake_dbus::of_kind("emit").empty());
}

TEST_F(LegacyObject, FriendlyNameBytesAreTextUpToTheFirstNul)
{
    struct Case {
        const char *name;
        std::string raw;
        const char *pending; // nullptr: refused
    };
    const std::string x63(63, 'x');
    const std::string x64(64, 'x');
    const Case cases[] = {
        {"text and NUL", std::string("Attic\0", 6), "Attic"},
        {"no trailing NUL", "Attic", ""},
        {"empty array", "", ""},
        {"embedded NUL", std::string("At\0tic\0", 7), "At"},
        {"63 bytes", x63 + '\0', x63.c_str()},
        {"64 bytes", x64 + '\0', nullptr},
        {"64 bytes without NUL count as empty", x64, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        bring_up();
        ASSERT_TRUE(write("FriendlyName", g_variant_new_bytestring("Earlier")).ok());

        Outcome out = write("FriendlyName", legacy_helpers::bytes(c.raw));
        if (c.pending == nullptr) {
            EXPECT_EQ(out.error_name, kInvalidArgs);
            EXPECT_EQ(out.message, "Friendlyname is too long: " + x64);
        } else {
            EXPECT_TRUE(out.ok()) << test::printable(out.message);
        }
        expect_sync_succeeds();
        std::string applied = c.pending != nullptr ? c.pending : "Earlier";
        EXPECT_EQ(calls(), Lines({"set_friendlyname(" + applied + ")"}));
        EXPECT_EQ(log_.tagged(), Lines());
    }
}

TEST_F(LegacyObject, ReadsGivePendingValuesUntilSync)
{
    bring_up();
    manager().enabled = TRUE;
    EXPECT_EQ(read("Enabled").value, "true");
    EXPECT_EQ(read("FriendlyName").value, "b'Lobby'");

    ASSERT_TRUE(write({"Enabled", "false"}).ok());
    ASSERT_TRUE(write({"FriendlyName", "b'Attic'"}).ok());
    EXPECT_EQ(read("Enabled").value, "false");
    EXPECT_EQ(read("FriendlyName").value, "b'Attic'");
    EXPECT_TRUE(manager().enabled);
    EXPECT_TRUE(fake_dbus::of_kind("emit").empty());

    expect_sync_succeeds();
    EXPECT_EQ(read("FriendlyName").value, "b'Attic'");
    manager().friendlyname.reset();
    Outcome out = read("FriendlyName");
    EXPECT_EQ(out.error_name, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(out.message, "Failed to retrieve 'FriendlyName'");
    EXPECT_EQ(log_.tagged(), Lines({"W [UPnP] Failed to retrieve value for FriendlyName"}));
}

TEST_F(LegacyObject, WrongTypeFailsAndKeepsThePendingValue)
{
    struct Case {
        Write earlier;
        Write wrong;
        const char *message;
        const char *read_back;
    };
    const Case cases[] = {
        {{"FriendlyName", "b'Attic'"},
         {"FriendlyName", "'Cellar'"},
         "Unexpected 'source' argument format: s",
         "b'Attic'"},
        {{"Enabled", "true"},
         {"Enabled", "int32 0"},
         "Unexpected 'source' argument format: i",
         "true"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wrong.value);
        restart();
        bring_up();
        ASSERT_TRUE(write(c.earlier).ok());
        Outcome out = write(c.wrong);
        EXPECT_EQ(out.error_name, "org.freedesktop.DBus.Error.Failed");
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(read(c.wrong.property).value, c.read_back);
        EXPECT_EQ(log_.tagged(), Lines());
    }
}

// Paths, interfaces and property names that GDBus never dispatches here.
TEST_F(LegacyObject, PropertyHandlersRefuseWhatIsNotTheirs)
{
    struct Case {
        bool is_write;
        const char *path;
        const char *interface;
        const char *property;
        const char *error_name;
        const char *message;
        const char *log;
        Lines auth_checks;
    };
    const Case cases[] = {
        {true,
         "/x",
         kInterface,
         "Enabled",
         "org.freedesktop.DBus.Error.UnknownObject",
         "Invalid object path '/x'",
         "W [UPnP] Invalid object path: /x",
         {}},
        {true,
         kPath,
         "com.tesk.Other",
         "Enabled",
         "org.freedesktop.DBus.Error.UnknownInterface",
         "Invalid interface name 'com.tesk.Other'",
         "W [UPnP] Invalid interface name: com.tesk.Other",
         {}},
        {true,
         kPath,
         kInterface,
         "Bogus",
         "org.freedesktop.DBus.Error.UnknownProperty",
         "Unrecognized property name 'Bogus'",
         "W [UPnP] Unrecognized property name: Bogus",
         {":1.7 com.tesk.UPnP.Legacy.SetBogus"}},
        {false,
         "/x",
         kInterface,
         "Enabled",
         "org.freedesktop.DBus.Error.UnknownObject",
         "Invalid object path '/x'",
         "W [UPnP] Invalid object path: /x",
         {}},
        {false,
         kPath,
         "com.tesk.Other",
         "Enabled",
         "org.freedesktop.DBus.Error.UnknownInterface",
         "Invalid interface name 'com.tesk.Other'",
         "W [UPnP] Invalid interface name: com.tesk.Other",
         {}},
        {false,
         kPath,
         kInterface,
         "Bogus",
         "org.freedesktop.DBus.Error.UnknownProperty",
         "Unrecognized property name 'Bogus'",
         "W [UPnP] Unrecognized property name: Bogus",
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.is_write ? "write " : "read ") + c.path + " " + c.interface +
                     " " + c.property);
        restart();
        bring_up();
        Outcome out = c.is_write ? legacy_helpers::write(c.property, g_variant_new_boolean(TRUE),
                                                         c.path, c.interface, kSender)
                                 : legacy_helpers::read(c.property, c.path, c.interface);
        EXPECT_EQ(out.error_name, c.error_name);
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(log_.tagged(), Lines({c.log}));
        EXPECT_EQ(fake_dbus::of_kind("check"), c.auth_checks);
    }
}

TEST_F(LegacyObject, MethodHandlerRefusesWhatIsNotSync)
{
    struct Case {
        const char *path;
        const char *interface;
        const char *method;
        const char *error_name;
        const char *message;
        const char *log;
        Lines auth_checks;
    };
    const Case cases[] = {
        {"/x",
         kInterface,
         "Sync",
         "org.freedesktop.DBus.Error.UnknownObject",
         "Unrecognized object path",
         "W [UPnP] Unrecognized object path: /x",
         {}},
        {kPath,
         "com.tesk.Other",
         "Sync",
         "org.freedesktop.DBus.Error.UnknownInterface",
         "Unrecognized interface name",
         "W [UPnP] Unrecognized interface name: com.tesk.Other",
         {}},
        {kPath,
         kInterface,
         "Reset",
         "org.freedesktop.DBus.Error.UnknownMethod",
         "Unknown method call",
         "E [UPnP] Unknown method: Reset",
         {":1.7 com.tesk.UPnP.Legacy.Reset"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.interface + " " + c.method);
        restart();
        bring_up();
        ASSERT_TRUE(write({"Enabled", "true"}).ok());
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

TEST_F(LegacyObject, AccessCheckGuardsWritesAndSyncButNotReads)
{
    bring_up();
    ASSERT_TRUE(write({"Enabled", "false"}).ok());
    ASSERT_TRUE(write({"FriendlyName", "b'Attic'"}).ok());
    EXPECT_EQ(fake_dbus::of_kind("check"), Lines({":1.7 com.tesk.UPnP.Legacy.SetEnabled",
                                                  ":1.7 com.tesk.UPnP.Legacy.SetFriendlyName"}));

    common().denied = {"com.tesk.UPnP.Legacy.SetEnabled", "com.tesk.UPnP.Legacy.SetFriendlyName",
                       "com.tesk.UPnP.Legacy.Sync"};
    for (const Write &w : {Write{"Enabled", "true"}, Write{"FriendlyName", "b'Cellar'"}}) {
        Outcome out = write(w);
        EXPECT_EQ(out.error_name, kAccessDenied) << w.property;
        EXPECT_EQ(out.message, "Operation not allowed");
    }
    test::HandlerReply reply = call("Sync");
    EXPECT_EQ(reply.error_name, kAccessDenied);
    EXPECT_EQ(reply.message, "Operation not allowed");
    EXPECT_EQ(calls(), Lines()) << "a refused caller reached the manager";

    events().clear();
    EXPECT_EQ(read("Enabled").value, "false");
    EXPECT_EQ(read("FriendlyName").value, "b'Attic'");
    EXPECT_EQ(fake_dbus::of_kind("check"), Lines());
    EXPECT_EQ(log_.tagged(), Lines());

    common().denied.clear();
    manager().enabled = TRUE;
    expect_sync_succeeds();
    EXPECT_EQ(calls(), Lines({"set_enabled(0)", "set_friendlyname(Attic)"}));
}

TEST_F(LegacyObject, ChangeNotificationsBecomeOneSignalPerId)
{
    struct Case {
        const char *name;
        std::vector<int> ids;
        bool has_name;
        gboolean emit_result;
        Lines bodies;
        Lines log;
    };
    const std::string enabled = "('com.tesk.Configuration.Legacy', {'Enabled': <true>}, @as [])";
    const std::string named = "('com.tesk.Configuration.Legacy', {'FriendlyName': <'Lobby'>}, "
                              "@as [])";
    const Case cases[] = {
        {"both, in list order", {1, 0}, true, TRUE, {named, enabled}, {}},
        {"no name: nothing, silently", {1}, false, TRUE, {}, {}},
        {"unknown id skipped",
         {7, 0},
         true,
         TRUE,
         {enabled},
         {"W [UPnP] Unhandled property id: 7"}},
        {"empty list", {}, true, TRUE, {}, {}},
        {"failed sends are logged, each",
         {0, 1},
         true,
         FALSE,
         {enabled, named},
         {"E [UPnP] Failed to emit properties changed for legacy",
          "E [UPnP] Failed to emit properties changed for legacy"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        bring_up();
        manager().enabled = TRUE;
        if (!c.has_name)
            manager().friendlyname.reset();
        common().emit_result = c.emit_result;

        fake_dbus::notify_upnp(c.ids);
        EXPECT_EQ(bodies(), c.bodies);
        EXPECT_EQ(log_.tagged(), c.log);
    }
}

TEST_F(LegacyObject, SyncSignalsOnlyWhatTheManagerTook)
{
    bring_up();
    manager().enabled = TRUE;
    manager().refused = {"set_friendlyname"};
    ASSERT_TRUE(write({"Enabled", "false"}).ok());
    ASSERT_TRUE(write({"FriendlyName", "b'Attic'"}).ok());
    EXPECT_TRUE(fake_dbus::of_kind("emit").empty());

    expect_sync_succeeds();
    EXPECT_EQ(bodies(), Lines({"('com.tesk.Configuration.Legacy', {'Enabled': <false>}, @as [])"}));
}

TEST_F(LegacyObject, TeardownAppliesPendingValuesWithoutSignals)
{
    bring_up();
    manager().enabled = TRUE;
    ASSERT_TRUE(write({"Enabled", "false"}).ok());
    ASSERT_TRUE(write({"FriendlyName", "b'Attic'"}).ok());

    upnp_dbus_legacy_teardown();
    EXPECT_EQ(calls(), Lines({"unregister_cb upnp", "unregister 100 2", "set_enabled(0)",
                              "set_friendlyname(Attic)", "ready(0)", "teardown 2"}));
    EXPECT_TRUE(fake_dbus::of_kind("emit").empty());
    EXPECT_FALSE(manager().enabled);
    EXPECT_EQ(log_.tagged(), Lines());

    events().clear();
    upnp_dbus_legacy_teardown();
    EXPECT_EQ(calls(), Lines()) << "a second teardown did something";

    restart();
    bring_up();
    common().unregister_result = FALSE;
    upnp_dbus_legacy_teardown();
    EXPECT_EQ(log_.tagged(), Lines({"E [UPnP] Failed to unregister upnp dbus object"}));
}

TEST_F(LegacyObject, LostConnectionKeepsPendingValuesAndComesBackOnce)
{
    bring_up();
    ASSERT_TRUE(write({"FriendlyName", "b'Attic'"}).ok());
    ASSERT_NE(common().disconnected[UPNP_DBUS_OBJECT_LEGACY], nullptr);
    events().clear();

    common().disconnected[UPNP_DBUS_OBJECT_LEGACY]();
    EXPECT_TRUE(manager().upnp_callbacks.empty());
    common().connected[UPNP_DBUS_OBJECT_LEGACY](kBusName);

    EXPECT_EQ(calls(), Lines({"unregister_cb upnp", "ready(0)",
                              "register /com/tesk/UPnP/Legacy com.tesk.Configuration.Legacy 2",
                              "register_cb upnp", "ready(1)"}));
    EXPECT_EQ(manager().upnp_callbacks.size(), 1u);
    EXPECT_EQ(read("FriendlyName").value, "b'Attic'");
    // The new registration serves.
    events().clear();
    expect_sync_succeeds();
    EXPECT_EQ(calls(), Lines({"set_friendlyname(Attic)"}));
    EXPECT_EQ(log_.tagged(), Lines());
}

// Through GDBus itself: what a real caller sends and gets back.
TEST_F(LegacyObject, OverTheBus)
{
    test::HandlerCaller &bus = legacy_bus::caller();
    ASSERT_TRUE(bus.ok()) << bus.error();
    common().serve = bus.server();
    bring_up();
    const char *caller = g_dbus_connection_get_unique_name(bus.client());

    test::HandlerReply got = bus.call_server(kPath, "org.freedesktop.DBus.Properties", "Get",
                                             g_variant_new("(ss)", kInterface, "FriendlyName"));
    EXPECT_EQ(got.body, "(<b'Lobby'>,)");

    // A too long name that is not UTF-8 still gets a well-formed error reply.
    std::string raw(64, '\xff');
    raw += '\0';
    test::HandlerReply set = bus.call_server(
        kPath, "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", kInterface, "FriendlyName", legacy_helpers::bytes(raw)));
    EXPECT_EQ(set.error_name, kInvalidArgs);
    EXPECT_TRUE(g_utf8_validate(set.message.c_str(), -1, nullptr));
    EXPECT_EQ(set.message.rfind("Friendlyname is too long: \xef\xbf\xbd", 0), 0u)
        << test::printable(set.message);
    EXPECT_EQ(fake_dbus::of_kind("check"),
              Lines({std::string(caller) + " com.tesk.UPnP.Legacy.SetFriendlyName"}));

    // 12 MB fit in a call, but repeated in full as U+FFFD they would make a
    // reply beyond the bus's 32 MB limit, and the bus would drop the object's
    // connection for it. Only the start of the text is repeated.
    std::string huge(12 * 1024 * 1024, '\xff');
    huge += '\0';
    set = bus.call_server(
        kPath, "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", kInterface, "FriendlyName", legacy_helpers::bytes(huge)));
    std::string shown;
    for (int i = 0; i < 256; i++)
        shown += "\xef\xbf\xbd";
    EXPECT_EQ(set.error_name, kInvalidArgs);
    EXPECT_EQ(set.message, "Friendlyname is too long: " + shown + "...");
    got = bus.call_server(kPath, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", kInterface, "FriendlyName"));
    EXPECT_EQ(got.body, "(<b'Lobby'>,)") << "the object is gone: " << got.error_name;

    test::HandlerReply sync = bus.call_server(kPath, kInterface, "Sync", nullptr);
    EXPECT_EQ(sync.error_name, "");
    EXPECT_EQ(log_.tagged(), Lines());
}

} // namespace
