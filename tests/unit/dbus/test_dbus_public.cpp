// The public object /com/tesk/UPnP with its two interfaces, against stand-ins
// of the common D-Bus layer and the managers.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fake_dbus_common.h"
#include "handler_caller.h"
#include "method_cases.h"
#include "test_bus.h"
#include "test_support.h"
#include "upnp_dbus.h"

namespace
{

using Lines = std::vector<std::string>;
using fake_dbus::common;
using fake_dbus::manager;
using method_cases::MethodCase;

constexpr const char *kPath = "/com/tesk/UPnP";
constexpr const char *kUpnp = "com.tesk.UPnP";
// Begins with the whole of kUpnp, so the two interfaces can only be told apart by comparing full
// names.
constexpr const char *kNat = "com.tesk.UPnP.NATTraversal";
constexpr const char *kSender = ":1.42";
// The names without arguments: "nat_set_portrange(1000,2000)" in a row below is a call of
// "nat_set_portrange".
const std::set<std::string> kEverySetter = {"set_enabled", "set_friendlyname", "nat_set_enabled",
                                            "nat_set_router", "nat_set_portrange"};

// A global, because the callback carries no user data. SetUp clears it, as it would otherwise keep
// the reports of the test before.
std::vector<gboolean> ready_reports;

void on_ready(gboolean ready)
{
    ready_reports.push_back(ready);
}

class PublicObject : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_dbus::reset();
        ready_reports.clear();
    }
    void TearDown() override
    {
        upnp_dbus_teardown();
        fake_dbus::reset();
    }

    // Set-up, then the connection coming up.
    void bring_up()
    {
        ASSERT_TRUE(upnp_dbus_setup(on_ready));
        ASSERT_NE(common().connected[UPNP_DBUS_OBJECT_PUBLIC], nullptr);
        common().connected[UPNP_DBUS_OBJECT_PUBLIC]("com.tesk.UPnP");
        // Drops the events of coming up but not the report, so ready_reports starts a test as
        // {TRUE}.
        fake_dbus::events().clear();
        log_.clear();
    }

    const fake_dbus::Registration *registration(const char *interface)
    {
        for (const auto &r : common().registrations) {
            // One side is made a std::string so that the text is compared and not the two
            // pointers.
            if (r.info->name == std::string(interface))
                return &r;
        }
        return nullptr;
    }

    // The values the tables below read back; only Active differs between them.
    void give_values(gboolean nat_active)
    {
        manager().enabled = TRUE;
        manager().friendlyname = "Kitchen";
        manager().nat_enabled = TRUE;
        manager().nat_active = nat_active;
        manager().external_address = "203.0.113.7";
        manager().router = "192.168.1.1";
        manager().min_port = 1000;
        manager().max_port = 2000;
    }

    // The manager holds none of its texts.
    static void forget_texts()
    {
        // The texts are taken away altogether, not set to "", so a read finds no value to give.
        manager().friendlyname.reset();
        manager().router.reset();
        manager().external_address.reset();
    }

    test::LogCapture log_;
};

TEST_F(PublicObject, ComesUpWithBothInterfacesAndTellsTheFrame)
{
    ASSERT_TRUE(upnp_dbus_setup(on_ready));
    EXPECT_EQ(fake_dbus::layer_calls(), (Lines{"own_name com.tesk.UPnP 0"}));
    EXPECT_TRUE(ready_reports.empty());

    common().connected[UPNP_DBUS_OBJECT_PUBLIC]("com.tesk.UPnP");

    // The own_name line is still in the list because nothing cleared the events after setup. The
    // base interface is registered before the NAT one, and teardown relies on the reverse order.
    EXPECT_EQ(fake_dbus::layer_calls(),
              (Lines{"own_name com.tesk.UPnP 0", "register /com/tesk/UPnP com.tesk.UPnP 0",
                     "register /com/tesk/UPnP com.tesk.UPnP.NATTraversal 0"}));
    ASSERT_EQ(common().registrations.size(), 2u);
    for (const auto &r : common().registrations) {
        EXPECT_EQ(r.path, kPath);
        EXPECT_EQ(r.index, UPNP_DBUS_OBJECT_PUBLIC);
        EXPECT_NE(r.vtable->method_call, nullptr);
        EXPECT_NE(r.vtable->get_property, nullptr);
        EXPECT_EQ(r.vtable->set_property, nullptr);
    }
    EXPECT_EQ(fake_dbus::manager_calls(), (Lines{"register_cb upnp", "register_cb nat"}));
    // One report for the whole object, not one for each interface.
    EXPECT_EQ(ready_reports, (std::vector<gboolean>{TRUE}));
    EXPECT_EQ(log_.tagged_text(), "");
}

TEST_F(PublicObject, InterfacesDeclareExactlyTheirMembers)
{
    bring_up();
    ASSERT_NE(registration(kUpnp), nullptr);
    ASSERT_NE(registration(kNat), nullptr);
    EXPECT_EQ(
        test::describe_interface(registration(kUpnp)->info),
        (Lines{"method Enable()", "method Disable()", "method SetFriendlyName(in s friendlyname)",
               "property Enabled b read", "property FriendlyName s read"}));
    // The whole list is compared, so a member added, dropped, moved or given another type fails
    // here. Every property is marked read, which agrees with the null set_property in the vtable.
    EXPECT_EQ(test::describe_interface(registration(kNat)->info),
              (Lines{"method Enable()", "method Disable()", "method SetRouter(in s router)",
                     "method SetPortRange(in u minport, in u maxport)", "property Enabled b read",
                     "property Active b read", "property ExternalIPAddress s read",
                     "property Router s read", "property PortRange (uu) read"}));
}

TEST_F(PublicObject, ARefusedRegistrationTellsTheFrameFalseAndKeepsTheRest)
{
    for (const char *refused : {kUpnp, kNat}) {
        SCOPED_TRACE(refused);
        fake_dbus::reset();
        ready_reports.clear();
        log_.clear();
        common().refused_interfaces = {refused};

        ASSERT_TRUE(upnp_dbus_setup(on_ready));
        common().connected[UPNP_DBUS_OBJECT_PUBLIC]("com.tesk.UPnP");

        // A single refused interface makes the whole object count as not ready, whichever of the
        // two it is.
        EXPECT_EQ(ready_reports, (std::vector<gboolean>{FALSE}));
        // The other interface stays registered: with kUpnp refused the NAT one is still there, so
        // the handler does not stop at the first refusal.
        ASSERT_EQ(common().registrations.size(), 1u);
        EXPECT_NE(common().registrations[0].info->name, std::string(refused));
        // The manager callbacks are registered even though the object was reported as not ready.
        EXPECT_EQ(fake_dbus::manager_calls(), (Lines{"register_cb upnp", "register_cb nat"}));
        // The text is the same for both rounds, so the log does not tell which interface was
        // refused.
        EXPECT_EQ(log_.tagged_text(),
                  "E [UPnP] Failed to register base interface for upnp object\n");
        // Brings the object down again so that the next round's setup starts from nothing.
        upnp_dbus_teardown();
    }
}

TEST_F(PublicObject, LostConnectionUndoesTheConnectedHandlerUntilTheNextOne)
{
    bring_up();
    // Drops the TRUE from bring_up, which leaves exactly two reports for each round below.
    ready_reports.clear();
    ASSERT_NE(common().disconnected[UPNP_DBUS_OBJECT_PUBLIC], nullptr);
    // Two rounds show what piles up: a callback that outlived a lost connection would make the
    // sizes 2 after the next one.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        common().disconnected[UPNP_DBUS_OBJECT_PUBLIC]();
        EXPECT_TRUE(manager().upnp_callbacks.empty());
        EXPECT_TRUE(manager().nat_callbacks.empty());
        common().connected[UPNP_DBUS_OBJECT_PUBLIC]("com.tesk.UPnP");
        EXPECT_EQ(manager().upnp_callbacks.size(), 1u);
        EXPECT_EQ(manager().nat_callbacks.size(), 1u);
    }
    // Each loss reports FALSE and each return TRUE, with no new setup in between.
    EXPECT_EQ(ready_reports, (std::vector<gboolean>{FALSE, TRUE, FALSE, TRUE}));
    // A change goes out once, on the object's connection.
    manager().enabled = TRUE;
    fake_dbus::notify_upnp({UPNP_PROPERTY_ENABLED});
    // A callback registered twice would emit the same change twice.
    EXPECT_EQ(fake_dbus::of_kind("emit").size(), 1u);
    EXPECT_EQ(log_.tagged_text(), "");
}

TEST_F(PublicObject, RefusedSetupKeepsNothing)
{
    common().own_name_result = FALSE;

    EXPECT_FALSE(upnp_dbus_setup(on_ready));
    // The caller gets FALSE as the return value and two log lines, but no report through the
    // callback.
    EXPECT_EQ(log_.tagged_text(), "E [UPnP] D-Bus failure\nE [UPnP] Failed to setup dbus\n");
    EXPECT_TRUE(ready_reports.empty());

    log_.clear();
    fake_dbus::events().clear();
    upnp_dbus_teardown();
    // A teardown with nothing set up warns here, while the internal object stays silent in that
    // case.
    EXPECT_EQ(log_.tagged_text(), "W [UPnP] upnp not initialized when torn down\n");
    EXPECT_TRUE(fake_dbus::layer_calls().empty());
    EXPECT_TRUE(ready_reports.empty());
}

TEST_F(PublicObject, FailureTellsTheFrameFalseAndKeepsTheRegistrations)
{
    bring_up();
    // The failure handler only logs and reports. The interfaces stay registered, and taking them
    // down is left to teardown or a lost connection.
    common().failure[UPNP_DBUS_OBJECT_PUBLIC]();
    EXPECT_EQ(log_.tagged_text(), "E [UPnP] D-Bus failure\n");
    EXPECT_EQ(ready_reports, (std::vector<gboolean>{TRUE, FALSE}));
    EXPECT_TRUE(fake_dbus::layer_calls().empty());
}

TEST_F(PublicObject, TeardownUndoesEverythingInOrderOnce)
{
    bring_up();
    // Both ids are read while the registrations exist, for the comparison after the teardown.
    guint upnp_id = registration(kUpnp)->id;
    guint nat_id = registration(kNat)->id;

    upnp_dbus_teardown();

    EXPECT_EQ(fake_dbus::manager_calls(), (Lines{"unregister_cb upnp", "unregister_cb nat"}));
    // Interfaces are unregistered in the reverse of their registration, NAT first, and the bus
    // record goes last. The manager calls are compared as a list of their own, so the order
    // between the two lists is not checked.
    EXPECT_EQ(fake_dbus::layer_calls(),
              (Lines{"unregister " + std::to_string(nat_id) + " 0",
                     "unregister " + std::to_string(upnp_id) + " 0", "teardown 0"}));
    // The TRUE is from bring_up and the FALSE from the teardown itself.
    EXPECT_EQ(ready_reports, (std::vector<gboolean>{TRUE, FALSE}));
    EXPECT_EQ(log_.tagged_text(), "");

    fake_dbus::events().clear();
    upnp_dbus_teardown();
    EXPECT_EQ(log_.tagged_text(), "W [UPnP] upnp not initialized when torn down\n");
    EXPECT_TRUE(fake_dbus::layer_calls().empty());
    // The repeated teardown reports nothing, so the frame hears FALSE once.
    EXPECT_EQ(ready_reports.size(), 2u);

    // Set up again after a teardown.
    EXPECT_TRUE(upnp_dbus_setup(on_ready));
}

const char *const kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
const char *const kUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
const char *const kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
const char *const kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
const char *const kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
const char *const kFailed = "org.freedesktop.DBus.Error.Failed";

const MethodCase kMethodCases[] = {
    {.path = kPath,
     .interface = kUpnp,
     .method = "Enable",
     .parameters = "()",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = "",
     .message = "",
     .manager_calls = {"set_enabled(1)"},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kUpnp,
     .method = "Disable",
     .parameters = "()",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = "",
     .message = "",
     .manager_calls = {"set_enabled(0)"},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kUpnp,
     .method = "Enable",
     .parameters = "()",
     .allow = TRUE,
     .manager_result = FALSE,
     .error_name = kInvalidArgs,
     .message = "Method call failed: Invalid 'enabled' value",
     .manager_calls = {"set_enabled(1)"},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kUpnp,
     .method = "SetFriendlyName",
     .parameters = "('Living room',)",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = "",
     .message = "",
     .manager_calls = {"set_friendlyname(Living room)"},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kUpnp,
     .method = "SetFriendlyName",
     .parameters = "(\"it's\",)",
     .allow = TRUE,
     .manager_result = FALSE,
     .error_name = kInvalidArgs,
     .message = "Method call failed: Invalid 'friendlyname' value",
     .manager_calls = {"set_friendlyname(it's)"},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kUpnp,
     .method = "SetFriendlyName",
     .parameters = "(5,)",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = kInvalidArgs,
     .message = "Method call failed: Unexpected 'FriendlyName' argument format: (i)",
     .manager_calls = {},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kNat,
     .method = "Enable",
     .parameters = "()",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = "",
     .message = "",
     .manager_calls = {"nat_set_enabled(1)"},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kNat,
     .method = "Disable",
     .parameters = "()",
     .allow = TRUE,
     .manager_result = FALSE,
     .error_name = kInvalidArgs,
     .message = "Method call failed: Invalid 'enabled' value",
     .manager_calls = {"nat_set_enabled(0)"},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kNat,
     .method = "SetRouter",
     .parameters = "('192.168.1.1',)",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = "",
     .message = "",
     .manager_calls = {"nat_set_router(192.168.1.1)"},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kNat,
     .method = "SetRouter",
     .parameters = "('1.2.3',)",
     .allow = TRUE,
     .manager_result = FALSE,
     .error_name = kInvalidArgs,
     .message = "Method call failed: Invalid 'router' value",
     .manager_calls = {"nat_set_router(1.2.3)"},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kNat,
     .method = "SetRouter",
     .parameters = "(uint32 1,)",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = kInvalidArgs,
     .message = "Method call failed: Unexpected 'Router' argument format: (u)",
     .manager_calls = {},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kNat,
     .method = "SetPortRange",
     .parameters = "(uint32 1000, uint32 2000)",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = "",
     .message = "",
     .manager_calls = {"nat_set_portrange(1000,2000)"},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kNat,
     .method = "SetPortRange",
     .parameters = "(uint32 2000, uint32 1000)",
     .allow = TRUE,
     .manager_result = FALSE,
     .error_name = kInvalidArgs,
     .message = "Method call failed: Invalid 'portrange' value",
     .manager_calls = {"nat_set_portrange(2000,1000)"},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kNat,
     .method = "SetPortRange",
     .parameters = "(1000, 2000)",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = kInvalidArgs,
     .message = "Method call failed: Unexpected 'PortRange' argument format: (ii)",
     .manager_calls = {},
     .access_checked = true,
     .log = ""},
    // Checked before anything else, and without asking for access.
    {.path = "/com/tesk/UPnP/Other",
     .interface = kUpnp,
     .method = "Enable",
     .parameters = "()",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = kUnknownObject,
     .message = "Unrecognized object path",
     .manager_calls = {},
     .access_checked = false,
     .log = "E [UPnP] Unrecognized object path: /com/tesk/UPnP/Other\n"},
    {.path = kPath,
     .interface = "com.tesk.UPnP.Internal.NATTraversal",
     .method = "SetActive",
     .parameters = "(true,)",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = kUnknownInterface,
     .message = "Unrecognized interface name",
     .manager_calls = {},
     .access_checked = false,
     .log = "E [UPnP] Unrecognized interface name: com.tesk.UPnP.Internal.NATTraversal\n"},
    // Access is asked for every method name, known or not, before the lookup.
    {.path = kPath,
     .interface = kUpnp,
     .method = "SetFriendlyName",
     .parameters = "('x',)",
     .allow = FALSE,
     .manager_result = TRUE,
     .error_name = kAccessDenied,
     .message = "Operation not allowed",
     .manager_calls = {},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kNat,
     .method = "SetPortRange",
     .parameters = "(uint32 1, uint32 2)",
     .allow = FALSE,
     .manager_result = TRUE,
     .error_name = kAccessDenied,
     .message = "Operation not allowed",
     .manager_calls = {},
     .access_checked = true,
     .log = ""},
    {.path = kPath,
     .interface = kUpnp,
     .method = "Reboot",
     .parameters = "()",
     .allow = FALSE,
     .manager_result = TRUE,
     .error_name = kAccessDenied,
     .message = "Operation not allowed",
     .manager_calls = {},
     .access_checked = true,
     .log = ""},
    // Names are matched exactly; each interface has only its own members.
    {.path = kPath,
     .interface = kUpnp,
     .method = "enable",
     .parameters = "()",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = kUnknownMethod,
     .message = "Unhandled method call",
     .manager_calls = {},
     .access_checked = true,
     .log = "E [UPnP] Unknown method: enable\n"},
    {.path = kPath,
     .interface = kUpnp,
     .method = "SetRouter",
     .parameters = "('1.1.1.1',)",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = kUnknownMethod,
     .message = "Unhandled method call",
     .manager_calls = {},
     .access_checked = true,
     .log = "E [UPnP] Unknown method: SetRouter\n"},
    {.path = kPath,
     .interface = kNat,
     .method = "SetFriendlyName",
     .parameters = "('x',)",
     .allow = TRUE,
     .manager_result = TRUE,
     .error_name = kUnknownMethod,
     .message = "Unhandled method call",
     .manager_calls = {},
     .access_checked = true,
     .log = "E [UPnP] Unknown method: SetFriendlyName\n"},
};

TEST_F(PublicObject, MethodCallsAnswerExactlyOnceWithTheRightReply)
{
    bring_up();
    const fake_dbus::Registration *reg = registration(kUpnp);
    ASSERT_NE(reg, nullptr);
    // The rows for both interfaces go through the base interface's vtable and user data, so the
    // handler has to choose by the interface name it is passed, not by the registration.
    method_cases::run(reg->vtable, reg->user_data, kSender, kEverySetter, kMethodCases, log_);
}

// A row expects either a value or an error, never both: an empty value makes the test check
// error_name and message instead.
struct PropertyCase {
    const char *path;
    const char *interface;
    const char *property;
    const char *value; // g_variant_print with types, or "" when an error is expected
    const char *error_name;
    const char *message;
    const char *log;
};

// "Router" is unknown on the base interface and "FriendlyName" on the NAT one, though each exists
// on the other. PortRange joins the manager's two ports into one pair: 1000 and 2000 read as
// (uint32 1000, uint32 2000).
const PropertyCase kPropertyCases[] = {
    {kPath, kUpnp, "Enabled", "true", "", "", ""},
    {kPath, kUpnp, "FriendlyName", "'Kitchen'", "", "", ""},
    {kPath, kUpnp, "Router", "", "org.freedesktop.DBus.Error.UnknownProperty",
     "Unrecognized property name 'Router'", "W [UPnP] Unhandled property name: Router\n"},
    {kPath, kNat, "Enabled", "true", "", "", ""},
    {kPath, kNat, "Active", "false", "", "", ""},
    {kPath, kNat, "ExternalIPAddress", "'203.0.113.7'", "", "", ""},
    {kPath, kNat, "Router", "'192.168.1.1'", "", "", ""},
    {kPath, kNat, "PortRange", "(uint32 1000, uint32 2000)", "", "", ""},
    {kPath, kNat, "FriendlyName", "", "org.freedesktop.DBus.Error.UnknownProperty",
     "Unrecognized property name 'FriendlyName'",
     "W [UPnP] Unhandled get property name: FriendlyName\n"},
    {"/com/tesk/UPnP/Legacy", kUpnp, "Enabled", "", kUnknownObject,
     "Invalid object path '/com/tesk/UPnP/Legacy'",
     "E [UPnP] Unrecognized object path: /com/tesk/UPnP/Legacy\n"},
    {kPath, "com.tesk.Configuration.Legacy", "Enabled", "", kUnknownInterface,
     "Invalid interface name 'com.tesk.Configuration.Legacy'",
     "E [UPnP] Unrecognized interface name: com.tesk.Configuration.Legacy\n"},
};

TEST_F(PublicObject, PropertyReadsGiveTheManagersValuesOrAClearError)
{
    bring_up();
    // Active is FALSE while both Enabled flags are TRUE, so a getter that returned the wrong NAT
    // flag would show.
    give_values(FALSE);
    // One vtable serves the rows of both interfaces, as in the method test.
    const GDBusInterfaceVTable *vtable = registration(kUpnp)->vtable;

    for (const PropertyCase &c : kPropertyCases) {
        SCOPED_TRACE(std::string(c.interface) + "." + c.property + " on " + c.path);
        log_.clear();
        // Fresh for each row, since GLib requires an error location to hold null before it is set.
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) value =
            vtable->get_property(nullptr, kSender, c.path, c.interface, c.property, &error,
                                 registration(kUpnp)->user_data);
        if (*c.value != '\0') {
            // The message is read only when the assertion fails, that is when the value is null
            // and the getter should have set the error.
            ASSERT_NE(value, nullptr) << error->message;
            // Printing with types makes a wrong integer type visible: a signed pair would read
            // (1000, 2000), without the uint32.
            g_autofree gchar *text = g_variant_print(value, TRUE);
            EXPECT_EQ(std::string(text), c.value);
        } else {
            ASSERT_EQ(value, nullptr);
            ASSERT_NE(error, nullptr);
            // Turns the GError domain and code into the D-Bus error name that a caller would see.
            g_autofree gchar *name = g_dbus_error_encode_gerror(error);
            EXPECT_EQ(std::string(name), c.error_name);
            EXPECT_EQ(std::string(error->message), c.message);
        }
        EXPECT_EQ(log_.tagged_text(), c.log);
    }
    // Reading never asks for access.
    EXPECT_TRUE(fake_dbus::of_kind("check").empty());
}

TEST_F(PublicObject, MissingStringValuesReadAsFailed)
{
    bring_up();
    forget_texts();
    const GDBusInterfaceVTable *vtable = registration(kUpnp)->vtable;
    struct Case {
        const char *interface;
        const char *property;
        const char *message;
    };
    // Only the properties held as text are listed, as they are the ones forget_texts can take
    // away; flags and ports always have some value.
    for (const Case &c :
         {Case{kUpnp, "FriendlyName", "Failed to get 'FriendlyName' value"},
          Case{kNat, "ExternalIPAddress", "Failed to get 'ExternalIPAddress' value"},
          Case{kNat, "Router", "Failed to get 'Router' value"}}) {
        SCOPED_TRACE(c.property);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) value =
            vtable->get_property(nullptr, kSender, kPath, c.interface, c.property, &error, nullptr);
        EXPECT_EQ(value, nullptr);
        ASSERT_NE(error, nullptr);
        g_autofree gchar *name = g_dbus_error_encode_gerror(error);
        EXPECT_EQ(std::string(name), kFailed);
        EXPECT_EQ(std::string(error->message), c.message);
    }
    // A failed read leaves no trace in the log, because the reader gets the error. A change
    // notification without a value has nobody to tell and does warn.
    EXPECT_EQ(log_.tagged_text(), "");
}

// The outer list of notifications is the number of times the manager calls back, the inner one the
// property ids it passes in that call. The difference matters for the ports, which are merged
// within one call but not across two.
struct SignalCase {
    const char *name;
    bool nat;
    std::vector<std::vector<int>> notifications; // one manager notification each
    gboolean emit_result;
    Lines signals;
    const char *log;
};

// Expected text of one PropertiesChanged: object path, object index, signature, then interface
// name, changed values and invalidated names. The last list is always empty, and GVariant needs
// the @as to print the type of an empty array. dict must be a string literal, because it is joined
// to its neighbours by the compiler.
#define UPNP_SIGNAL(dict) "/com/tesk/UPnP 0 (sa{sv}as) ('com.tesk.UPnP', " dict ", @as [])"
#define NAT_SIGNAL(dict)                                                                           \
    "/com/tesk/UPnP 0 (sa{sv}as) ('com.tesk.UPnP.NATTraversal', " dict ", @as [])"

// In the row with MAXPORT, ACTIVE, MINPORT the first port id sends the complete PortRange, Active
// follows, and the second port id sends nothing, so two signals come from three ids. With a
// failing emit both ids are still tried, which gives two signals and two log lines.
const SignalCase kSignalCases[] = {
    {"enabled", false, {{UPNP_PROPERTY_ENABLED}}, TRUE, {UPNP_SIGNAL("{'Enabled': <true>}")}, ""},
    {"one signal per id, in list order",
     false,
     {{UPNP_PROPERTY_FRIENDLYNAME, UPNP_PROPERTY_ENABLED}},
     TRUE,
     {UPNP_SIGNAL("{'FriendlyName': <'Kitchen'>}"), UPNP_SIGNAL("{'Enabled': <true>}")},
     ""},
    {"empty list", false, {{}}, TRUE, {}, ""},
    {"emit failure goes on with the next id",
     false,
     {{UPNP_PROPERTY_ENABLED, UPNP_PROPERTY_FRIENDLYNAME}},
     FALSE,
     {UPNP_SIGNAL("{'Enabled': <true>}"), UPNP_SIGNAL("{'FriendlyName': <'Kitchen'>}")},
     "E [UPnP] Failed to emit properties changed\nE [UPnP] Failed to emit properties changed\n"},
    {"nat flags",
     true,
     {{UPNP_NAT_PROPERTY_ENABLED, UPNP_NAT_PROPERTY_ACTIVE}},
     TRUE,
     {NAT_SIGNAL("{'Enabled': <true>}"), NAT_SIGNAL("{'Active': <true>}")},
     ""},
    {"nat strings",
     true,
     {{UPNP_NAT_PROPERTY_ROUTER, UPNP_NAT_PROPERTY_EXTERNAL_IP_ADDRESS}},
     TRUE,
     {NAT_SIGNAL("{'Router': <'192.168.1.1'>}"),
      NAT_SIGNAL("{'ExternalIPAddress': <'203.0.113.7'>}")},
     ""},
    {"both ports in one list give one PortRange",
     true,
     {{UPNP_NAT_PROPERTY_MAXPORT, UPNP_NAT_PROPERTY_ACTIVE, UPNP_NAT_PROPERTY_MINPORT}},
     TRUE,
     {NAT_SIGNAL("{'PortRange': <(uint32 1000, uint32 2000)>}"), NAT_SIGNAL("{'Active': <true>}")},
     ""},
    {"ports in two notifications give one PortRange each",
     true,
     {{UPNP_NAT_PROPERTY_MAXPORT}, {UPNP_NAT_PROPERTY_MINPORT}},
     TRUE,
     {NAT_SIGNAL("{'PortRange': <(uint32 1000, uint32 2000)>}"),
      NAT_SIGNAL("{'PortRange': <(uint32 1000, uint32 2000)>}")},
     ""},
    {"nat emit failure",
     true,
     {{UPNP_NAT_PROPERTY_ENABLED}},
     FALSE,
     {NAT_SIGNAL("{'Enabled': <true>}")},
     "E [UPnP] Failed to emit NAT properties changed\n"},
};

TEST_F(PublicObject, ChangeNotificationsBecomeOnePropertiesChangedEach)
{
    bring_up();
    // Active is TRUE here, as the "nat flags" row expects, unlike in the property reads.
    give_values(TRUE);

    for (const SignalCase &c : kSignalCases) {
        SCOPED_TRACE(c.name);
        fake_dbus::events().clear();
        // Set for every row, because a row with FALSE would otherwise make the later ones fail to
        // emit too.
        common().emit_result = c.emit_result;
        log_.clear();
        for (const auto &ids : c.notifications) {
            if (c.nat)
                fake_dbus::notify_nat(ids);
            else
                fake_dbus::notify_upnp(ids);
        }
        // Compares text, number and order, so signals merged into one or sent in another order
        // fail.
        EXPECT_EQ(fake_dbus::of_kind("emit"), c.signals);
        EXPECT_EQ(log_.tagged_text(), c.log);
    }
}

TEST_F(PublicObject, ChangeWithoutAValueSendsNothingAndWarns)
{
    bring_up();
    forget_texts();
    // One text property per notification, so that each of the three warnings below answers exactly
    // one call.
    fake_dbus::notify_upnp({UPNP_PROPERTY_FRIENDLYNAME});
    fake_dbus::notify_nat({UPNP_NAT_PROPERTY_ROUTER});
    fake_dbus::notify_nat({UPNP_NAT_PROPERTY_EXTERNAL_IP_ADDRESS});
    // No signal goes out at all, not even one that lists the property as invalidated.
    EXPECT_TRUE(fake_dbus::of_kind("emit").empty());
    EXPECT_EQ(log_.tagged_text(), "W [UPnP] Property changed but no value found: 1\n"
                                  "W [UPnP] NAT property changed but no value found: 2\n"
                                  "W [UPnP] NAT property changed but no value found: 3\n");
}

TEST_F(PublicObject, NoSignalsAfterTeardown)
{
    bring_up();
    upnp_dbus_teardown();
    // The managers go on changing after the object is gone. If the teardown had left a callback
    // behind, these calls would emit on a connection that is no longer the object's.
    fake_dbus::notify_upnp({UPNP_PROPERTY_ENABLED});
    fake_dbus::notify_nat({UPNP_NAT_PROPERTY_ENABLED});
    EXPECT_TRUE(fake_dbus::of_kind("emit").empty());
}

} // namespace
