// The internal object /com/tesk/UPnP/Internal, against stand-ins of the common
// D-Bus layer and the NAT manager.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fake_dbus_common.h"
#include "handler_caller.h"
#include "method_cases.h"
#include "test_bus.h"
#include "test_support.h"
#include "upnp_dbus_internal.h"

namespace
{

using Lines = std::vector<std::string>;
using fake_dbus::common;
using fake_dbus::manager;
using method_cases::MethodCase;

constexpr const char *kPath = "/com/tesk/UPnP/Internal";
constexpr const char *kInterface = "com.tesk.UPnP.Internal.NATTraversal";
// A made-up unique name. No bus runs in these tests; the handlers are called directly.
constexpr const char *kSender = ":1.7";
// The manager calls that change something, by bare name: "nat_set_active(1)" in a table row is the
// call "nat_set_active" with its argument.
const std::set<std::string> kEverySetter = {"nat_set_active", "nat_set_externalipaddress"};

// Two lists for two callbacks, so a test can tell which one the object kept. They are globals
// because the callback receives nothing but the flag.
std::vector<gboolean> first_reports;
std::vector<gboolean> second_reports;

void on_ready(gboolean ready)
{
    first_reports.push_back(ready);
}

void on_ready_second(gboolean ready)
{
    second_reports.push_back(ready);
}

class InternalObject : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_dbus::reset();
        first_reports.clear();
        second_reports.clear();
    }
    void TearDown() override
    {
        upnp_dbus_internal_teardown();
        fake_dbus::reset();
    }

    // Needs an earlier setup, which is what puts the handler in place.
    void connect()
    {
        ASSERT_NE(common().connected[UPNP_DBUS_OBJECT_INTERNAL], nullptr);
        common().connected[UPNP_DBUS_OBJECT_INTERNAL]("com.tesk.UPnP.Internal");
    }

    // Leaves the object registered and the event list and log empty, so tests compare only what
    // follows. first_reports is not cleared and already holds one TRUE.
    void bring_up()
    {
        ASSERT_TRUE(upnp_dbus_internal_setup(on_ready));
        connect();
        ASSERT_EQ(common().registrations.size(), 1u);
        fake_dbus::events().clear();
        log_.clear();
    }

    test::LogCapture log_;
};

TEST_F(InternalObject, ComesUpWithItsOneInterface)
{
    ASSERT_TRUE(upnp_dbus_internal_setup(on_ready));
    // Setup asks for the name and nothing more; registering waits for the connection. The trailing
    // 1 is the object index, where the public object's lines end in 0.
    EXPECT_EQ(fake_dbus::layer_calls(), (Lines{"own_name com.tesk.UPnP.Internal 1"}));
    EXPECT_TRUE(first_reports.empty());

    connect();

    ASSERT_EQ(common().registrations.size(), 1u);
    const fake_dbus::Registration &reg = common().registrations[0];
    EXPECT_EQ(reg.path, kPath);
    EXPECT_EQ(reg.index, UPNP_DBUS_OBJECT_INTERNAL);
    EXPECT_EQ(reg.user_data, nullptr);
    EXPECT_NE(reg.vtable->method_call, nullptr);
    // The interface has no properties, so there is nothing for a getter or setter to serve.
    EXPECT_EQ(reg.vtable->get_property, nullptr);
    EXPECT_EQ(reg.vtable->set_property, nullptr);
    EXPECT_EQ(std::string(reg.info->name), kInterface);
    EXPECT_EQ(
        test::describe_interface(reg.info),
        (Lines{"method SetActive(in b active)", "method SetExternalIPAddress(in s address)"}));
    EXPECT_EQ(first_reports, (std::vector<gboolean>{TRUE}));
    EXPECT_EQ(log_.tagged_text(), "");
}

TEST_F(InternalObject, SecondSetupOnlyLogs)
{
    bring_up();
    // Still returns TRUE, since the object is up, but the new callback is dropped and the layer is
    // not called again.
    EXPECT_TRUE(upnp_dbus_internal_setup(on_ready_second));
    EXPECT_EQ(log_.tagged_text(), "E [UPnP] Internal D-Bus API is already up\n");
    EXPECT_TRUE(fake_dbus::layer_calls().empty());

    // The first callback stays the one that is told.
    common().failure[UPNP_DBUS_OBJECT_INTERNAL]();
    EXPECT_EQ(first_reports, (std::vector<gboolean>{TRUE, FALSE}));
    EXPECT_TRUE(second_reports.empty());
}

TEST_F(InternalObject, RefusedSetupLeavesNothingToEnd)
{
    // The refusal logs the same "D-Bus internal failure" line as a later failure does, yet the
    // callback stays silent. The caller learns of it from the return value.
    common().own_name_result = FALSE;
    EXPECT_FALSE(upnp_dbus_internal_setup(on_ready));
    EXPECT_EQ(log_.tagged_text(),
              "E [UPnP] D-Bus internal failure\nE [UPnP] Failed to setup internal dbus\n");
    EXPECT_TRUE(first_reports.empty());

    fake_dbus::events().clear();
    upnp_dbus_internal_teardown();
    EXPECT_TRUE(fake_dbus::layer_calls().empty());
}

TEST_F(InternalObject, FailureTellsTheFrameFalseAndKeepsTheRegistration)
{
    bring_up();
    // A failure is reported but undoes nothing: no unregister and no teardown reach the layer.
    common().failure[UPNP_DBUS_OBJECT_INTERNAL]();
    EXPECT_EQ(log_.tagged_text(), "E [UPnP] D-Bus internal failure\n");
    EXPECT_EQ(first_reports, (std::vector<gboolean>{TRUE, FALSE}));
    EXPECT_TRUE(fake_dbus::layer_calls().empty());
}

TEST_F(InternalObject, TeardownEndsTheObjectAndItsBusRecordSoItCanComeBack)
{
    bring_up();
    // Read before the teardown, which ends the registration it belongs to.
    guint id = common().registrations[0].id;

    upnp_dbus_internal_teardown();
    // The interface goes first, then the bus record it was registered on.
    EXPECT_EQ(fake_dbus::layer_calls(),
              (Lines{"unregister " + std::to_string(id) + " 1", "teardown 1"}));
    // Teardown adds no FALSE here, unlike the public object, which reports FALSE when torn down.
    EXPECT_EQ(first_reports, (std::vector<gboolean>{TRUE}));

    fake_dbus::events().clear();
    upnp_dbus_internal_teardown();
    EXPECT_TRUE(fake_dbus::layer_calls().empty());

    // Succeeds without the "already up" error, so the teardown also cleared the state that setup
    // looks at. The fixture's TearDown ends this second object.
    EXPECT_TRUE(upnp_dbus_internal_setup(on_ready_second));
    EXPECT_EQ(fake_dbus::layer_calls(), (Lines{"own_name com.tesk.UPnP.Internal 1"}));
    EXPECT_EQ(log_.tagged_text(), "");
}

TEST_F(InternalObject, RefusedRegistrationDropsOnlyTheObject)
{
    // bring_up cannot be used in this test, because it asserts that one registration was made.
    common().refused_interfaces = {kInterface};
    ASSERT_TRUE(upnp_dbus_internal_setup(on_ready));
    connect();

    EXPECT_EQ(log_.tagged_text(), "E [UPnP] Failed to register internal D-Bus API\n");
    // Not even FALSE is reported, whereas the public object reports FALSE when a registration is
    // refused.
    EXPECT_TRUE(first_reports.empty());
    // The common layer goes on owning the name on this connection after the
    // handler returns, so its record must stay.
    EXPECT_EQ(fake_dbus::layer_calls(),
              (Lines{"own_name com.tesk.UPnP.Internal 1",
                     "register /com/tesk/UPnP/Internal " + std::string(kInterface) + " 1"}));

    // That connection lost and the next one up: the dropped object stays down.
    fake_dbus::events().clear();
    common().disconnected[UPNP_DBUS_OBJECT_INTERNAL]();
    connect();
    EXPECT_TRUE(fake_dbus::layer_calls().empty());
    EXPECT_TRUE(first_reports.empty());

    // The frame's teardown still ends the bus record, once.
    upnp_dbus_internal_teardown();
    upnp_dbus_internal_teardown();
    // There is no unregister line because nothing was registered, and the second teardown adds
    // nothing.
    EXPECT_EQ(fake_dbus::layer_calls(), (Lines{"teardown 1"}));
    EXPECT_TRUE(first_reports.empty());
}

const char *const kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
const char *const kDenied = "org.freedesktop.DBus.Error.AccessDenied";

const MethodCase kMethodCases[] = {
    {.path = kPath,
     .interface = kInterface,
     .method = "SetActive",
     .parameters = "(true,)",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = "",
     .message = "",
     .manager_calls = {"nat_set_active(1)"},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kInterface,
     .method = "SetActive",
     .parameters = "(false,)",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = "",
     .message = "",
     .manager_calls = {"nat_set_active(0)"},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kInterface,
     .method = "SetActive",
     .parameters = "(true,)",
     .allow = TRUE,
     .manager_result = FALSE,
     .error_name = "org.freedesktop.DBus.Error.Failed",
     .message = "Failed to set NAT traversal to active",
     .manager_calls = {"nat_set_active(1)"},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kInterface,
     .method = "SetActive",
     .parameters = "(false,)",
     .allow = TRUE,
     .manager_result = FALSE,
     .error_name = "org.freedesktop.DBus.Error.Failed",
     .message = "Failed to set NAT traversal to inactive",
     .manager_calls = {"nat_set_active(0)"},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kInterface,
     .method = "SetActive",
     .parameters = "('yes',)",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = kInvalidArgs,
     .message = "Unexpected 'SetActive' argument format: (s)",
     .manager_calls = {},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kInterface,
     .method = "SetExternalIPAddress",
     .parameters = "('203.0.113.7',)",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = "",
     .message = "",
     .manager_calls = {"nat_set_externalipaddress(203.0.113.7)"},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kInterface,
     .method = "SetExternalIPAddress",
     .parameters = "('',)",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = "",
     .message = "",
     .manager_calls = {"nat_set_externalipaddress()"},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kInterface,
     .method = "SetExternalIPAddress",
     .parameters = "('1.2.3',)",
     .allow = TRUE,
     .manager_result = FALSE,
     .error_name = kInvalidArgs,
     .message = "Invalid IPv4 address '1.2.3'",
     .manager_calls = {"nat_set_externalipaddress(1.2.3)"},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kInterface,
     .method = "SetExternalIPAddress",
     .parameters = "(true,)",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = kInvalidArgs,
     .message = "Unexpected 'SetExternalIPAddress' argument format: (b)",
     .manager_calls = {},
     .access_checked = true,
     .log = ""},
    {.path = "/com/tesk/UPnP",
     .interface = kInterface,
     .method = "SetActive",
     .parameters = "(true,)",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = "org.freedesktop.DBus.Error.UnknownObject",
     .message = "Unrecognized object path",
     .manager_calls = {},
     .access_checked = false,
     .log = "E [UPnP] Unrecognized object path: /com/tesk/UPnP\n"},
    {.path = kPath,
     .interface = "com.tesk.UPnP.NATTraversal",
     .method = "SetActive",
     .parameters = "(true,)",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = "org.freedesktop.DBus.Error.UnknownInterface",
     .message = "Unrecognized interface name",
     .manager_calls = {},
     .access_checked = false,
     .log = "E [UPnP] Unrecognized interface name: com.tesk.UPnP.NATTraversal\n"},
    {.path = kPath,
     .interface = kInterface,
     .method = "SetActive",
     .parameters = "(true,)",
     .allow = FALSE,
     .manager_result = TRUE,
     .error_name = kDenied,
     .message = "Operation not allowed",
     .manager_calls = {},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kInterface,
     .method = "SetExternalIPAddress",
     .parameters = "('1.1.1.1',)",
     .allow = FALSE,
     .manager_result = TRUE,
     .error_name = kDenied,
     .message = "Operation not allowed",
     .manager_calls = {},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kInterface,
     .method = "Bogus",
     .parameters = "()",
     .allow = FALSE,
     .manager_result = TRUE,
     .error_name = kDenied,
     .message = "Operation not allowed",
     .manager_calls = {},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kInterface,
     .method = "Bogus",
     .parameters = "()",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = "org.freedesktop.DBus.Error.UnknownMethod",
     .message = "Unhandled method call",
     .manager_calls = {},
     .access_checked = true,
     .log = "E [UPnP] Unhandled method: Bogus\n"},
};

TEST_F(InternalObject, MethodCallsAnswerExactlyOnceWithTheRightReply)
{
    bring_up();
    const fake_dbus::Registration &reg = common().registrations[0];
    // The rows go through the registered vtable with the registration's own user data, the way
    // GDBus would deliver them.
    method_cases::run(reg.vtable, reg.user_data, kSender, kEverySetter, kMethodCases, log_);
}

} // namespace
