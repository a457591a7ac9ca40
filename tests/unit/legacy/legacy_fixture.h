#pragma once

// The fixture both legacy objects' tests share: fresh fakes per test, the
// object brought up on demand, and its handlers driven as a caller would.

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <string>
#include <vector>

#include "fake_dbus_common.h"
#include "legacy_bus.h"
#include "legacy_helpers.h"
#include "test_support.h"
#include "upnp_dbus_legacy.h"
#include "upnp_dbus_legacy_nat.h"
#include "upnp_types.h"

namespace legacy_helpers
{

// What tells the two objects apart.
struct LegacyObjectInfo {
    gboolean (*setup)(UpnpDbusReadyCallback ready_callback);
    void (*teardown)(void);
    UpnpDbusObjectIndex index;
    const char *bus_name;
    const char *path;
    const char *interface;
};

constexpr LegacyObjectInfo kLegacy = {upnp_dbus_legacy_setup,  upnp_dbus_legacy_teardown,
                                      UPNP_DBUS_OBJECT_LEGACY, "com.tesk.UPnP.Legacy",
                                      "/com/tesk/UPnP/Legacy", "com.tesk.Configuration.Legacy"};
constexpr LegacyObjectInfo kLegacyNat = {
    upnp_dbus_legacy_nat_setup,           upnp_dbus_legacy_nat_teardown,
    UPNP_DBUS_OBJECT_LEGACY_NAT,          "com.tesk.UPnP.NATTraversal.Legacy",
    "/com/tesk/UPnP/NATTraversal/Legacy", "com.tesk.Configuration.Legacy"};

constexpr const char *kSender = ":1.7";
constexpr const char *kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char *kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// A property write as a test names it: the property and the value in GVariant text.
struct Write {
    const char *property;
    const char *value;
};

// One value for every NAT property, and the manager calls a Sync makes of
// them (in the order of this list, which is not the order of the calls).
inline const std::vector<Write> kNatAllSix = {
    {"Enabled", "false"},      {"Router", "b'10.0.0.1'"},
    {"Active", "true"},        {"ExternalIPAddress", "b'203.0.113.5'"},
    {"MaxPort", "int32 3000"}, {"MinPort", "int32 2000"},
};

inline void on_ready(gboolean ready)
{
    fake_dbus::note(ready ? "ready(1)" : "ready(0)");
}

class LegacyFixture : public ::testing::Test
{
  protected:
    explicit LegacyFixture(const LegacyObjectInfo &object) : object_(object) {}
    void SetUp() override
    {
        fake_dbus::reset();
    }
    void TearDown() override
    {
        object_.teardown();
        fake_dbus::reset();
    }

    // Set-up and the connection coming up; the record starts empty.
    void bring_up()
    {
        ASSERT_TRUE(object_.setup(on_ready));
        ASSERT_NE(fake_dbus::common().connected[object_.index], nullptr);
        fake_dbus::common().connected[object_.index](object_.bus_name);
        ASSERT_EQ(fake_dbus::common().registrations.size(), 1u);
        fake_dbus::events().clear();
        log_.clear();
    }
    // A fresh object and fakes, for one row of a table.
    void restart()
    {
        object_.teardown();
        fake_dbus::reset();
        log_.clear();
    }

    Outcome write(const char *property, GVariant *value)
    {
        return legacy_helpers::write(property, value, object_.path, object_.interface, kSender);
    }
    Outcome write(const Write &w)
    {
        return write(w.property, g_variant_parse(nullptr, w.value, nullptr, nullptr, nullptr));
    }
    Outcome read(const char *property, bool with_error = true)
    {
        return legacy_helpers::read(property, object_.path, object_.interface, with_error);
    }
    // The registered method handler; path and interface default to the object's own.
    test::HandlerReply call(const char *method, const char *path = nullptr,
                            const char *interface = nullptr)
    {
        const fake_dbus::Registration &r = registration();
        return legacy_bus::caller().call(
            r.vtable, r.user_data, kSender, path != nullptr ? path : object_.path,
            interface != nullptr ? interface : object_.interface, method);
    }
    // The timeline without access checks and signals: what reached the
    // managers and the layer's object calls, and the ready reports.
    static std::vector<std::string> calls()
    {
        return fake_dbus::except({"check", "emit"});
    }
    // The bodies of the signals sent, each checked to be a PropertiesChanged
    // on the object's own path and connection.
    std::vector<std::string> bodies()
    {
        const std::string prefix =
            std::string(object_.path) + " " + std::to_string(object_.index) + " (sa{sv}as) ";
        std::vector<std::string> out;
        for (const std::string &line : fake_dbus::of_kind("emit")) {
            EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
            out.push_back(line.substr(prefix.size()));
        }
        return out;
    }
    void expect_sync_succeeds()
    {
        test::HandlerReply reply = call("Sync");
        EXPECT_TRUE(reply.sent) << legacy_bus::caller().error();
        EXPECT_EQ(reply.error_name, "");
        EXPECT_EQ(reply.body, "()");
    }

    const LegacyObjectInfo &object_;
    test::LogCapture log_;
};

// The fixture of one object's own tests.
template <const LegacyObjectInfo &object> class FixtureOf : public LegacyFixture
{
  protected:
    FixtureOf() : LegacyFixture(object) {}
};

} // namespace legacy_helpers
