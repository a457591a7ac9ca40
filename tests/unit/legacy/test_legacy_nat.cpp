// The legacy NAT traversal configuration object
// /com/tesk/UPnP/NATTraversal/Legacy, against stand-ins of the common D-Bus
// layer and the NAT traversal manager.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "legacy_bus.h"
#include "fake_dbus_common.h"
#include "legacy_fixture.h"
#include "legacy_helpers.h"
#include "test_support.h"
#include "upnp_dbus_legacy_nat.h"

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

constexpr const char *kBusName = "com.tesk.UPnP.NATTraversal.Legacy";
constexpr const char *kPath = "/com/tesk/UPnP/NATTraversal/Legacy";
constexpr const char *kInterface = "com.tesk.Configuration.Legacy";
constexpr const char *kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char *kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// One value for every property, and the manager calls a Sync makes of them
// (in the order of this list, which is not the order of the calls).
const std::vector<Write> kAllSix = {
    {"Enabled", "false"},      {"Router", "b'10.0.0.1'"},
    {"Active", "true"},        {"ExternalIPAddress", "b'203.0.113.5'"},
    {"MaxPort", "int32 3000"}, {"MinPort", "int32 2000"},
};

constexpr legacy_helpers::LegacyObjectInfo kObject = {upnp_dbus_legacy_nat_setup,
                                                      upnp_dbus_legacy_nat_teardown,
                                                      UPNP_DBUS_OBJECT_LEGACY_NAT,
                                                      kBusName,
                                                      kPath,
                                                      kInterface};

class LegacyNatObject : public legacy_helpers::LegacyFixture
{
  protected:
    LegacyNatObject() : LegacyFixture(kObject) {}
};

TEST_F(LegacyNatObject, ServesOneInterfaceOnItsOwnConnection)
{
    ASSERT_TRUE(upnp_dbus_legacy_nat_setup(on_ready));
    EXPECT_EQ(calls(), Lines({"own_name com.tesk.UPnP.NATTraversal.Legacy 3"}));
    EXPECT_EQ(common().failure[UPNP_DBUS_OBJECT_LEGACY_NAT], nullptr);

    events().clear();
    common().connected[UPNP_DBUS_OBJECT_LEGACY_NAT](kBusName);
    EXPECT_EQ(calls(),
              Lines({"register /com/tesk/UPnP/NATTraversal/Legacy com.tesk.Configuration.Legacy 3",
                     "register_cb nat", "ready(1)"}));
    const fake_dbus::Registration &r = legacy_helpers::registration();
    EXPECT_STREQ(r.info->name, kInterface);
    EXPECT_EQ(
        test::describe_interface(r.info),
        Lines({"method Sync()", "property Router ay readwrite", "property Enabled b readwrite",
               "property Active b readwrite", "property ExternalIPAddress ay readwrite",
               "property MaxPort i readwrite", "property MinPort i readwrite"}));
    EXPECT_EQ(log_.tagged(), Lines());
}

TEST_F(LegacyNatObject, ConnectionHandlerStoppingEarlyTellsNobody)
{
    struct Case {
        const char *bus_name;
        gboolean refuse_registration;
        Lines events;
        Lines log;
    };
    const Case cases[] = {
        {"com.tesk.UPnP.Legacy",
         FALSE,
         {},
         {"W [UPnP] Unknown interface name: com.tesk.UPnP.Legacy"}},
        {kBusName,
         TRUE,
         {"register /com/tesk/UPnP/NATTraversal/Legacy com.tesk.Configuration.Legacy 3"},
         {"E [UPnP] Failed to register legacy object"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bus_name);
        restart();
        ASSERT_TRUE(upnp_dbus_legacy_nat_setup(on_ready));
        if (c.refuse_registration)
            common().refused_interfaces = {kInterface};
        events().clear();
        common().connected[UPNP_DBUS_OBJECT_LEGACY_NAT](c.bus_name);
        EXPECT_EQ(calls(), c.events);
        EXPECT_EQ(log_.tagged(), c.log);

        events().clear();
        upnp_dbus_legacy_nat_teardown();
        EXPECT_EQ(calls(), Lines({"unregister_cb nat", "ready(0)", "teardown 3"}));
    }
}

TEST_F(LegacyNatObject, FailedSetupKeepsItsRecordUntilTeardown)
{
    common().own_name_result = FALSE;
    EXPECT_FALSE(upnp_dbus_legacy_nat_setup(on_ready));
    EXPECT_EQ(log_.tagged(), Lines({"E [UPnP] Failed to setup dbus legacy"}));

    events().clear();
    upnp_dbus_legacy_nat_teardown();
    EXPECT_EQ(calls(), Lines({"unregister_cb nat", "teardown 3"}));

    events().clear();
    upnp_dbus_legacy_nat_teardown();
    EXPECT_EQ(calls(), Lines());
}

TEST_F(LegacyNatObject, SyncDisablesFirstAndEnablesLast)
{
    struct Case {
        const char *name;
        gboolean enabled_now;
        std::vector<Write> writes;
        Lines calls;
    };
    std::vector<Write> enabling = kAllSix;
    enabling[0].value = "true";
    const Case cases[] = {
        {"disabling: off before the router",
         TRUE,
         {{"Router", "b'10.0.0.1'"}, {"Enabled", "false"}},
         {"nat_set_enabled(0)", "nat_set_router(10.0.0.1)", "nat_set_enabled(0)"}},
        {"enabling: the ports before on",
         FALSE,
         {{"Enabled", "true"}, {"MaxPort", "int32 3000"}, {"MinPort", "int32 2000"}},
         {"nat_set_minport(2000)", "nat_set_maxport(3000)", "nat_set_enabled(1)"}},
        {"all six, disabling",
         TRUE,
         kAllSix,
         {"nat_set_enabled(0)", "nat_set_router(10.0.0.1)", "nat_set_active(1)",
          "nat_set_externalipaddress(203.0.113.5)", "nat_set_minport(2000)",
          "nat_set_maxport(3000)", "nat_set_enabled(0)"}},
        {"all six, enabling",
         FALSE,
         enabling,
         {"nat_set_router(10.0.0.1)", "nat_set_active(1)", "nat_set_externalipaddress(203.0.113.5)",
          "nat_set_minport(2000)", "nat_set_maxport(3000)", "nat_set_enabled(1)"}},
        {"off and staying off", FALSE, {{"Enabled", "false"}}, {"nat_set_enabled(0)"}},
        {"the last write wins",
         FALSE,
         {{"Router", "b'10.0.0.1'"}, {"Router", "b'10.0.0.2'"}},
         {"nat_set_router(10.0.0.2)"}},
        {"nothing pending", TRUE, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        bring_up();
        manager().nat_enabled = c.enabled_now;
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

// MinPort goes first and is checked against the maximum then in force.
TEST_F(LegacyNatObject, PortsAreAppliedMinimumFirst)
{
    struct Case {
        guint min_now, max_now;
        const char *min_written, *max_written;
        guint min_after, max_after;
    };
    const Case cases[] = {
        {1000, 2000, "int32 3000", "int32 4000", 1000, 4000},
        {3000, 4000, "int32 1000", "int32 2000", 1000, 2000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.min_written);
        restart();
        bring_up();
        manager().min_port = c.min_now;
        manager().max_port = c.max_now;
        ASSERT_TRUE(write({"MinPort", c.min_written}).ok());
        ASSERT_TRUE(write({"MaxPort", c.max_written}).ok());

        expect_sync_succeeds();
        EXPECT_EQ(manager().min_port, c.min_after);
        EXPECT_EQ(manager().max_port, c.max_after);
        EXPECT_EQ(read("MinPort").value, "uint32 " + std::to_string(c.min_after));
    }
}

TEST_F(LegacyNatObject, PortWritesTakeOnlyOneTo65535)
{
    struct Case {
        const char *property;
        const char *value;
        const char *refusal; // nullptr: taken
    };
    const Case cases[] = {
        {"MaxPort", "int32 65535", nullptr},
        {"MaxPort", "int32 1", nullptr},
        {"MaxPort", "int32 65536", "Invalid maxport number: 65536"},
        {"MaxPort", "int32 0", "Invalid maxport number: 0"},
        {"MaxPort", "int32 -1", "Invalid maxport number: 4294967295"},
        {"MinPort", "int32 65535", nullptr},
        {"MinPort", "int32 65536", "Invalid minport number: 65536"},
        {"MinPort", "int32 -1", "Invalid minport number: 4294967295"},
        {"MaxPort", "uint32 2000", "Unexpected 'source' argument format: u"},
        {"MinPort", "int64 2000", "Unexpected 'source' argument format: x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.property) + " " + c.value);
        restart();
        bring_up();
        ASSERT_TRUE(write({c.property, "int32 2000"}).ok());

        Outcome out = write({c.property, c.value});
        if (c.refusal != nullptr) {
            EXPECT_EQ(out.error_name, kInvalidArgs);
            EXPECT_EQ(out.message, c.refusal);
            EXPECT_EQ(read(c.property).value, "uint32 2000");
        } else {
            EXPECT_TRUE(out.ok()) << test::printable(out.message);
            std::string number = std::string(c.value).substr(6);
            EXPECT_EQ(read(c.property).value, "uint32 " + number);
        }
        EXPECT_EQ(log_.tagged(), Lines());
    }
}

TEST_F(LegacyNatObject, AddressWritesAreShortTextUpToTheFirstNul)
{
    struct Case {
        const char *property;
        std::string raw;
        const char *pending; // nullptr: refused with the message
        std::string message;
    };
    const std::string invalid16(16, '\xff');
    std::string replaced;
    for (int i = 0; i < 16; i++)
        replaced += "\xef\xbf\xbd";
    const Case cases[] = {
        {"Router", std::string("255.255.255.255\0", 16), "255.255.255.255", ""},
        {"Router", std::string("255.255.255.2555\0", 17), nullptr,
         "Invalid router: 255.255.255.2555"},
        {"ExternalIPAddress", std::string("255.255.255.2555\0", 17), nullptr,
         "Invalid ExternalIPAddress: 255.255.255.2555"},
        {"Router", invalid16 + '\0', nullptr, "Invalid router: " + replaced},
        {"ExternalIPAddress", std::string(300, '1') + '\0', nullptr,
         "Invalid ExternalIPAddress: " + std::string(256, '1') + "..."},
        {"Router", "10.0.0.9", "", ""},
        {"Router", std::string("10.0\0.0.9\0", 10), "10.0", ""},
        {"ExternalIPAddress", "", "", ""},
        {"Router", std::string("not an address\0", 15), "not an address", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.property) + " " + test::printable(c.raw));
        restart();
        bring_up();
        ASSERT_TRUE(write(c.property, g_variant_new_bytestring("10.0.0.1")).ok());

        Outcome out = write(c.property, legacy_helpers::bytes(c.raw));
        if (c.pending == nullptr) {
            EXPECT_EQ(out.error_name, kInvalidArgs);
            EXPECT_EQ(out.message, c.message);
        } else {
            EXPECT_TRUE(out.ok()) << test::printable(out.message);
        }
        expect_sync_succeeds();
        std::string setter =
            std::string(c.property) == "Router" ? "nat_set_router" : "nat_set_externalipaddress";
        std::string applied = c.pending != nullptr ? c.pending : "10.0.0.1";
        EXPECT_EQ(calls(), Lines({setter + "(" + applied + ")"}));
        EXPECT_EQ(log_.tagged(), Lines());
    }
}

TEST_F(LegacyNatObject, WrongTypeIsInvalidArgsAndKeepsThePendingValue)
{
    struct Case {
        Write earlier;
        Write wrong;
        const char *message;
        const char *read_back;
    };
    const Case cases[] = {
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
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wrong.value);
        restart();
        bring_up();
        ASSERT_TRUE(write(c.earlier).ok());
        Outcome out = write(c.wrong);
        EXPECT_EQ(out.error_name, kInvalidArgs);
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(read(c.wrong.property).value, c.read_back);
        EXPECT_EQ(log_.tagged(), Lines());
    }
}

TEST_F(LegacyNatObject, ReadsGivePendingValuesThenTheManagers)
{
    bring_up();
    const Lines names = {"Enabled", "Active", "Router", "ExternalIPAddress", "MaxPort", "MinPort"};
    auto read_all = [&] {
        Lines values;
        for (const std::string &name : names)
            values.push_back(read(name.c_str()).value);
        return values;
    };
    EXPECT_EQ(read_all(),
              Lines({"false", "false", "b'192.168.1.1'", "b''", "uint32 65535", "uint32 1"}));
    for (const Write &w : kAllSix)
        ASSERT_TRUE(write(w).ok()) << w.property;
    EXPECT_EQ(read_all(), Lines({"false", "true", "b'10.0.0.1'", "b'203.0.113.5'", "uint32 3000",
                                 "uint32 2000"}));
    EXPECT_EQ(calls(), Lines());
    EXPECT_TRUE(fake_dbus::of_kind("emit").empty());
}

TEST_F(LegacyNatObject, MissingTextFailsOnlyWhenAnErrorCanBeGiven)
{
    bring_up();
    manager().router.reset();
    manager().external_address.reset();
    for (const char *property : {"Router", "ExternalIPAddress"}) {
        SCOPED_TRACE(property);
        log_.clear();
        Outcome out = read(property);
        EXPECT_EQ(out.error_name, "org.freedesktop.DBus.Error.Failed");
        EXPECT_EQ(out.message, "Internal error for fetching '" + std::string(property) + "'");
        EXPECT_EQ(log_.tagged(),
                  Lines({"E [UPnP] Failed to retrieve value for " + std::string(property)}));

        log_.clear();
        out = read(property, false);
        EXPECT_EQ(out.value, "");
        EXPECT_EQ(log_.tagged(), Lines());
    }
}

TEST_F(LegacyNatObject, PropertyHandlersRefuseWhatIsNotTheirs)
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
         "Router",
         "org.freedesktop.DBus.Error.UnknownObject",
         "Invalid object path '/x'",
         "E [UPnP] Unrecognized object path: /x",
         {}},
        {true,
         kPath,
         "com.tesk.Other",
         "Router",
         "org.freedesktop.DBus.Error.UnknownInterface",
         "Invalid interface name 'com.tesk.Other'",
         "E [UPnP] Unrecognized interface name: com.tesk.Other",
         {}},
        {true,
         kPath,
         kInterface,
         "PortRange",
         "org.freedesktop.DBus.Error.UnknownProperty",
         "Unrecognized property name 'PortRange'",
         "W [UPnP] Unhandled set property name: PortRange",
         {":1.7 com.tesk.UPnP.NATTraversal.Legacy.SetPortRange"}},
        {false,
         "/x",
         kInterface,
         "Router",
         "org.freedesktop.DBus.Error.UnknownObject",
         "Invalid object path '/x'",
         "E [UPnP] Unrecognized object path: /x",
         {}},
        {false,
         kPath,
         "com.tesk.Other",
         "Router",
         "org.freedesktop.DBus.Error.UnknownInterface",
         "Invalid interface name 'com.tesk.Other'",
         "E [UPnP] Unrecognized interface name: com.tesk.Other",
         {}},
        {false,
         kPath,
         kInterface,
         "PortRange",
         "org.freedesktop.DBus.Error.UnknownProperty",
         "Unrecognized property name 'PortRange'",
         "W [UPnP] Unhandled get property name: PortRange",
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.is_write ? "write " : "read ") + c.path + " " + c.interface +
                     " " + c.property);
        restart();
        bring_up();
        Outcome out = c.is_write ? legacy_helpers::write(c.property, g_variant_new_bytestring(""),
                                                         c.path, c.interface, kSender)
                                 : legacy_helpers::read(c.property, c.path, c.interface);
        EXPECT_EQ(out.error_name, c.error_name);
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(log_.tagged(), Lines({c.log}));
        EXPECT_EQ(fake_dbus::of_kind("check"), c.auth_checks);
    }
}

TEST_F(LegacyNatObject, MethodHandlerRefusesWhatIsNotSync)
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
         "E [UPnP] Unrecognized object path: /x",
         {}},
        {kPath,
         "com.tesk.Other",
         "Sync",
         "org.freedesktop.DBus.Error.UnknownInterface",
         "Unrecognized interface name",
         "E [UPnP] Unrecognized interface name: com.tesk.Other",
         {}},
        {kPath,
         kInterface,
         "Reset",
         "org.freedesktop.DBus.Error.UnknownMethod",
         "Unhandled method call",
         "E [UPnP] Unknown method: Reset",
         {":1.7 com.tesk.UPnP.NATTraversal.Legacy.Reset"}},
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

TEST_F(LegacyNatObject, AccessCheckGuardsEveryWriteAndSync)
{
    bring_up();
    for (const Write &w : kAllSix)
        ASSERT_TRUE(write(w).ok()) << w.property;
    const Lines actions = {
        "com.tesk.UPnP.NATTraversal.Legacy.SetEnabled",
        "com.tesk.UPnP.NATTraversal.Legacy.SetRouter",
        "com.tesk.UPnP.NATTraversal.Legacy.SetActive",
        "com.tesk.UPnP.NATTraversal.Legacy.SetExternalIPAddress",
        "com.tesk.UPnP.NATTraversal.Legacy.SetMaxPort",
        "com.tesk.UPnP.NATTraversal.Legacy.SetMinPort",
    };
    Lines asked;
    for (const std::string &action : actions)
        asked.push_back(":1.7 " + action);
    EXPECT_EQ(fake_dbus::of_kind("check"), asked);

    const std::vector<Write> others = {
        {"Enabled", "true"},          {"Router", "b'10.0.0.2'"}, {"Active", "false"},
        {"ExternalIPAddress", "b''"}, {"MaxPort", "int32 4000"}, {"MinPort", "int32 1000"},
    };
    common().denied = {actions.begin(), actions.end()};
    common().denied.insert("com.tesk.UPnP.NATTraversal.Legacy.Sync");
    for (const Write &w : others) {
        Outcome out = write(w);
        EXPECT_EQ(out.error_name, kAccessDenied) << w.property;
        EXPECT_EQ(out.message, "Operation not allowed");
    }
    test::HandlerReply reply = call("Sync");
    EXPECT_EQ(reply.error_name, kAccessDenied);
    EXPECT_EQ(reply.message, "Operation not allowed");
    EXPECT_EQ(calls(), Lines()) << "a refused caller reached the manager";
    EXPECT_EQ(log_.tagged(), Lines());

    events().clear();
    EXPECT_EQ(read("Router").value, "b'10.0.0.1'");
    EXPECT_EQ(read("MaxPort").value, "uint32 3000");
    EXPECT_EQ(fake_dbus::of_kind("check"), Lines());
}

TEST_F(LegacyNatObject, ChangeNotificationsBecomeOneSignalPerId)
{
    auto body = [](const std::string &entry) {
        return "('com.tesk.Configuration.Legacy', {" + entry + "}, @as [])";
    };
    struct Case {
        const char *name;
        std::vector<int> ids;
        bool has_router;
        gboolean emit_result;
        Lines bodies;
        Lines log;
    };
    const Case cases[] = {
        {"every id, in list order",
         {0, 1, 2, 3, 4, 5},
         true,
         TRUE,
         {body("'Enabled': <true>"), body("'Active': <false>"), body("'Router': <'192.168.1.1'>"),
          body("'ExternalIPAddress': <''>"), body("'MaxPort': <uint32 2000>"),
          body("'MinPort': <uint32 1000>")},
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
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        bring_up();
        manager().nat_enabled = TRUE;
        manager().min_port = 1000;
        manager().max_port = 2000;
        if (!c.has_router)
            manager().router.reset();
        common().emit_result = c.emit_result;

        fake_dbus::notify_nat(c.ids);
        EXPECT_EQ(bodies(), c.bodies);
        EXPECT_EQ(log_.tagged(), c.log);
    }
}

TEST_F(LegacyNatObject, TeardownDiscardsPendingValues)
{
    bring_up();
    manager().nat_enabled = TRUE;
    for (const Write &w : kAllSix)
        ASSERT_TRUE(write(w).ok()) << w.property;

    upnp_dbus_legacy_nat_teardown();
    EXPECT_EQ(calls(), Lines({"unregister_cb nat", "unregister 100 3", "ready(0)", "teardown 3"}));
    EXPECT_TRUE(manager().nat_enabled);
    EXPECT_EQ(log_.tagged(), Lines());

    // Nothing is left over for the next object either.
    bring_up();
    expect_sync_succeeds();
    EXPECT_EQ(calls(), Lines());

    common().unregister_result = FALSE;
    upnp_dbus_legacy_nat_teardown();
    EXPECT_EQ(log_.tagged(), Lines({"E [UPnP] Failed to unregister upnp dbus object"}));
}

// Through GDBus itself: the declared "i" decides what a write must carry,
// while reads answer "u".
TEST_F(LegacyNatObject, OverTheBus)
{
    test::HandlerCaller &bus = legacy_bus::caller();
    ASSERT_TRUE(bus.ok()) << bus.error();
    common().serve = bus.server();
    bring_up();
    auto properties = [&bus](const char *method, GVariant *parameters) {
        return bus.call_server(kPath, "org.freedesktop.DBus.Properties", method, parameters);
    };

    test::HandlerReply set = properties(
        "Set", g_variant_new("(ssv)", kInterface, "MaxPort", g_variant_new_uint32(2000)));
    EXPECT_EQ(set.error_name, kInvalidArgs);
    EXPECT_EQ(fake_dbus::of_kind("check"), Lines()) << "GDBus let a wrongly typed write through";

    set =
        properties("Set", g_variant_new("(ssv)", kInterface, "MaxPort", g_variant_new_int32(2000)));
    EXPECT_EQ(set.error_name, "");
    test::HandlerReply got = properties("Get", g_variant_new("(ss)", kInterface, "MaxPort"));
    EXPECT_EQ(got.body, "(<uint32 2000>,)");

    test::HandlerReply sync = bus.call_server(kPath, kInterface, "Sync", nullptr);
    EXPECT_EQ(sync.error_name, "");
    EXPECT_EQ(manager().max_port, 2000u);

    // GetAll leaves out a text the manager does not have, and logs nothing.
    manager().router.reset();
    test::HandlerReply all = properties("GetAll", g_variant_new("(s)", kInterface));
    EXPECT_EQ(all.error_name, "");
    EXPECT_EQ(all.body.find("Router"), std::string::npos) << all.body;
    EXPECT_NE(all.body.find("'MaxPort': <uint32 2000>"), std::string::npos) << all.body;
    EXPECT_EQ(log_.tagged(), Lines());
}

} // namespace
