// What only the legacy NAT traversal configuration object
// /com/tesk/UPnP/NATTraversal/Legacy does, against the stand-in of the common
// D-Bus layer and the managers. What it shares with the UPnP object is in
// test_legacy_twins.cpp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_dbus_common.h"
#include "legacy_bus.h"
#include "legacy_fixture.h"
#include "legacy_helpers.h"
#include "test_support.h"
#include "upnp_dbus_legacy_nat.h"

namespace
{

using Lines = std::vector<std::string>;
using fake_dbus::common;
using fake_dbus::manager;
using legacy_helpers::Outcome;
using legacy_helpers::Write;

using legacy_helpers::kInvalidArgs;
using legacy_helpers::kNatAllSix;

// Covers six properties whose writes are held back until a Sync passes them to the fake manager's
// NAT setters. Most tests call the registered handlers directly and compare the setter calls in
// the fake's timeline with what reads answer before and after the Sync. Table tests restart object
// and fakes for each row, so no row inherits pending values or a port range from the one before.
// Teardown throws pending values away here, where the UPnP object applies them. The last test goes
// through GDBus, which makes its own type check before the handler is reached.
constexpr const char *kPath = legacy_helpers::kLegacyNat.path;
constexpr const char *kInterface = legacy_helpers::kLegacyNat.interface;

using LegacyNatObject = legacy_helpers::FixtureOf<legacy_helpers::kLegacyNat>;

// Values the settings file cannot take stay written for the next Sync, whose
// answer names each of them; the others are applied.
TEST_F(LegacyNatObject, UnstorableValuesStayPendingAndSyncNamesEach)
{
    bring_up();
    manager().unstorable = {"nat_set_router", "nat_set_maxport"};
    ASSERT_TRUE(write("Router", g_variant_new_bytestring("10.0.0.1")).ok());
    ASSERT_TRUE(write("Active", g_variant_new_boolean(TRUE)).ok());
    ASSERT_TRUE(write("MaxPort", g_variant_new_int32(3000)).ok());

    test::HandlerReply reply = call("Sync");
    EXPECT_EQ(reply.error_name, "org.freedesktop.DBus.Error.Failed");
    // Both failures appear, joined by "; ", so a value that cannot be stored does not stop the
    // setters after it.
    EXPECT_EQ(reply.message, "Cannot store nat_set_router: No space left on device; "
                             "Cannot store nat_set_maxport: No space left on device");
    EXPECT_EQ(read("Router").value, "b'10.0.0.1'");
    // Written as int32 but read back as uint32, even while the value is only pending.
    EXPECT_EQ(read("MaxPort").value, "uint32 3000");
    EXPECT_TRUE(manager().nat_active);

    manager().unstorable.clear();
    fake_dbus::events().clear();
    expect_sync_succeeds();
    // Active is missing here because the first Sync stored it; only the two failed values are
    // tried again.
    EXPECT_EQ(calls(), Lines({"nat_set_router(10.0.0.1)", "nat_set_maxport(3000)"}));
}

// MinPort goes first and is checked against the maximum then in force.
TEST_F(LegacyNatObject, PortsAreAppliedMinimumFirst)
{
    struct Case {
        guint min_now, max_now;
        const char *min_written, *max_written;
        guint min_after, max_after;
    };
    // First row: 3000 lies above the maximum of 2000 and is refused, then 4000 is taken, leaving
    // 1000 to 4000. Second row: 1000 fits under 4000, then 2000 fits above 1000. With the maximum
    // first the results would be 3000 to 4000 and 1000 to 4000, so each row tells the two orders
    // apart.
    const Case cases[] = {
        {1000, 2000, "int32 3000", "int32 4000", 1000, 4000},
        {3000, 4000, "int32 1000", "int32 2000", 1000, 2000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.min_written);
        restart();
        bring_up();
        // Set after the restart, which puts the fake back to its full range of 1 to 65535.
        manager().min_port = c.min_now;
        manager().max_port = c.max_now;
        ASSERT_TRUE(write({"MinPort", c.min_written}).ok());
        ASSERT_TRUE(write({"MaxPort", c.max_written}).ok());

        // A port the manager refuses does not make the Sync fail, unlike a value that cannot be
        // stored.
        expect_sync_succeeds();
        EXPECT_EQ(manager().min_port, c.min_after);
        EXPECT_EQ(manager().max_port, c.max_after);
        // In the first row this reads 1000, so the refused 3000 is no longer pending.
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
    // Messages print the number as unsigned, so -1 shows as 4294967295, which is 2^32 - 1. The
    // last two rows carry the wrong type and are refused by the object itself, since these direct
    // calls skip the check GDBus makes; "u" and "x" are the GVariant codes of uint32 and int64.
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
        // Gives the property a known pending value, so that a refused write can be seen to leave
        // it alone.
        ASSERT_TRUE(write({c.property, "int32 2000"}).ok());

        Outcome out = write({c.property, c.value});
        if (c.refusal != nullptr) {
            EXPECT_EQ(out.error_name, kInvalidArgs);
            EXPECT_EQ(out.message, c.refusal);
            EXPECT_EQ(read(c.property).value, "uint32 2000");
        } else {
            EXPECT_TRUE(out.ok()) << test::printable(out.message);
            // Cuts off "int32 ", six characters, so "int32 65535" becomes "65535". The rows that
            // are taken all have that prefix.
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
        // This call adds the closing NUL itself, whereas bytes() below passes the row's bytes
        // exactly as they are.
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
    // Nothing is pending yet, so these are the fake manager's starting values.
    EXPECT_EQ(read_all(),
              Lines({"false", "false", "b'192.168.1.1'", "b''", "uint32 65535", "uint32 1"}));
    for (const Write &w : kNatAllSix)
        ASSERT_TRUE(write(w).ok()) << w.property;
    EXPECT_EQ(read_all(), Lines({"false", "true", "b'10.0.0.1'", "b'203.0.113.5'", "uint32 3000",
                                 "uint32 2000"}));
    // The reads above gave the written values although no setter had run, so they came from the
    // object's pending store.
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
        // Passes no place for an error, as GDBus does when it collects properties for GetAll. The
        // handler must then return no value and also stay quiet in the log, or every GetAll would
        // log an error for a text that is merely absent.
        out = read(property, false);
        EXPECT_EQ(out.value, "");
        EXPECT_EQ(log_.tagged(), Lines());
    }
}

TEST_F(LegacyNatObject, TeardownDiscardsPendingValues)
{
    bring_up();
    // The opposite of the false written below, so an Enabled applied by mistake would show in the
    // manager.
    manager().nat_enabled = TRUE;
    for (const Write &w : kNatAllSix)
        ASSERT_TRUE(write(w).ok()) << w.property;

    upnp_dbus_legacy_nat_teardown();
    // No setter stands between the unregistering and ready(0): all six written values are dropped.
    EXPECT_EQ(calls(), Lines({"unregister_cb nat", "unregister 100 3", "ready(0)", "teardown 3"}));
    EXPECT_TRUE(manager().nat_enabled);
    EXPECT_EQ(log_.tagged(), Lines());

    // Nothing is left over for the next object either.
    bring_up();
    // The object comes up again with the fakes left as they were, so a value surviving the
    // teardown would appear as a setter call in this Sync.
    expect_sync_succeeds();
    EXPECT_EQ(calls(), Lines());
}

// Through GDBus itself: the declared "i" decides what a write must carry,
// while reads answer "u".
TEST_F(LegacyNatObject, OverTheBus)
{
    test::HandlerCaller &bus = legacy_bus::caller();
    ASSERT_TRUE(bus.ok()) << bus.error();
    // Has to precede bring_up(), which is when the registration is made on this connection.
    common().serve = bus.server();
    bring_up();
    auto properties = [&bus](const char *method, GVariant *parameters) {
        return bus.call_server(kPath, "org.freedesktop.DBus.Properties", method, parameters);
    };

    test::HandlerReply set = properties(
        "Set", g_variant_new("(ssv)", kInterface, "MaxPort", g_variant_new_uint32(2000)));
    EXPECT_EQ(set.error_name, kInvalidArgs);
    // An empty list means the handler was not entered: GDBus compared uint32 with the declared
    // type and answered InvalidArgs on its own.
    EXPECT_EQ(fake_dbus::of_kind("check"), Lines()) << "GDBus let a wrongly typed write through";

    set =
        properties("Set", g_variant_new("(ssv)", kInterface, "MaxPort", g_variant_new_int32(2000)));
    EXPECT_EQ(set.error_name, "");
    test::HandlerReply got = properties("Get", g_variant_new("(ss)", kInterface, "MaxPort"));
    // Read before the Sync, so this is the pending value, already turned into uint32.
    EXPECT_EQ(got.body, "(<uint32 2000>,)");

    test::HandlerReply sync = bus.call_server(kPath, kInterface, "Sync", nullptr);
    EXPECT_EQ(sync.error_name, "");
    EXPECT_EQ(manager().max_port, 2000u);

    // GetAll leaves out a text the manager does not have, and logs nothing.
    manager().router.reset();
    test::HandlerReply all = properties("GetAll", g_variant_new("(s)", kInterface));
    EXPECT_EQ(all.error_name, "");
    EXPECT_EQ(all.body.find("Router"), std::string::npos) << all.body;
    // Leaving out Router does not cost the caller the other properties.
    EXPECT_NE(all.body.find("'MaxPort': <uint32 2000>"), std::string::npos) << all.body;
    EXPECT_EQ(log_.tagged(), Lines());
}

} // namespace
