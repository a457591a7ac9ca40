// Access decisions against a private bus with a stand-in polkit.

#include "drel.h"
#include "drel_private.h"
#include "test_bus.h"

#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace
{

// Tests the synchronous drel access check against a private bus with an optional polkit mock, from
// the grant for the process's own user to the errors for failed checks and failed initialisation.
// The fixture makes its bus the system bus, initialises the library and undoes its use afterwards.
// Tests with a caller under another uid need root and skip themselves otherwise; only such callers
// reach polkit here, and the mock's log shows what it was asked. The two tests without a bus set
// the address themselves and must restore it.
constexpr const char *kAction = "com.tesk.UPnP.SetFriendlyName";
// What kAction becomes before it is sent to polkit; the tests compare the question and the error
// text with this form.
constexpr const char *kActionId = "com.tesk.upnp.setfriendlyname";

// Looks only at the names of the calls the mock has logged, whatever its answers were.
bool asked_polkit(test::DbusMock *polkit)
{
    for (const auto &call : polkit->calls()) {
        if (call == "CheckAuthorization")
            return true;
    }
    return false;
}

// Starts each test with a new bus and one use of the library. Polkit is left out, since its
// absence is itself a case to test.
class Drel : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        // Has to precede drel_init, or the library would connect to another bus than the one under
        // test.
        bus_.export_as_system_bus();
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(drel_init(&error)) << error->message;
        // Not reached if init fails, so TearDown releases only a use that was really taken.
        initialised_ = true;
    }
    void TearDown() override
    {
        if (initialised_)
            drel_release();
        // Clears the library-wide timeout that some tests shorten, so it does not affect the next
        // one.
        drel_set_call_timeout(0);
    }
    test::DbusMock *start_polkit()
    {
        test::DbusMock *polkit = bus_.start_template("polkitd");
        EXPECT_NE(polkit, nullptr) << bus_.error();
        return polkit;
    }
    // A caller that is neither root nor this process's user.
    std::string unprivileged_sender()
    {
        std::string name = bus_.connect_as(65534, 65534);
        EXPECT_FALSE(name.empty()) << bus_.error();
        return name;
    }
    test::PrivateBus bus_{test::BusOptions{{}, true}};
    bool initialised_ = false;
};

// The mock runs so that its empty log means something: polkit was there to be asked and was not.
TEST_F(Drel, OwnUserIsAllowedWithoutAskingPolkit)
{
    test::DbusMock *polkit = start_polkit();
    ASSERT_NE(polkit, nullptr);
    GDBusConnection *own = bus_.client();
    ASSERT_NE(own, nullptr);
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(drel_check_auth(g_dbus_connection_get_unique_name(own), kAction, &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_FALSE(asked_polkit(polkit));
}

// Asks about one action while the mock grants the right id, nothing, another id, and the
// mixed-case text in turn. Only the first may be allowed, and a refusal is a decision, so it
// leaves error null.
TEST_F(Drel, OtherUsersAreDecidedByPolkit)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run a caller as uid 65534";
    test::DbusMock *polkit = start_polkit();
    ASSERT_NE(polkit, nullptr);
    std::string sender = unprivileged_sender();
    ASSERT_FALSE(sender.empty());

    struct Case {
        const char *allowed; // the action polkit allows, or nullptr
        bool expected;
    } cases[] = {
        {kActionId, true},
        {nullptr, false},
        {"com.tesk.upnp.enable", false},
        // polkit knows only lower-case ids: the mixed-case text must not match as such.
        {kAction, false},
    };
    for (const auto &c : cases) {
        // Builds a list of one id, or an empty one with an explicit length. The floating value is
        // taken over by the tuple passed to the mock, and the list replaces the one from the round
        // before.
        GVariant *allowed =
            c.allowed ? g_variant_new_strv(&c.allowed, 1) : g_variant_new_strv(nullptr, 0);
        g_autoptr(GVariant) set = polkit->call("org.freedesktop.DBus.Mock", "SetAllowed",
                                               g_variant_new("(@as)", allowed));
        ASSERT_NE(set, nullptr) << polkit->last_error();
        // Without this the search below could match a question left over from an earlier round.
        polkit->clear_calls();

        g_autoptr(GError) error = nullptr;
        EXPECT_EQ(drel_check_auth(sender.c_str(), kAction, &error), c.expected)
            << (c.allowed ? c.allowed : "(nothing allowed)");
        EXPECT_EQ(error, nullptr) << error->message;

        g_autoptr(GVariant) calls = polkit->raw_calls();
        ASSERT_NE(calls, nullptr);
        g_autofree gchar *printed = g_variant_print(calls, FALSE);
        // The full question in GVariant text form: the caller as a bus name, the lower-case id, no
        // details, flags 0 and an empty cancellation id. A wrong or missing argument makes the
        // search fail.
        std::string expected = "'CheckAuthorization', [<('system-bus-name', {'name': <'" + sender +
                               "'>})>, <'" + kActionId + "'>, <@a{ss} {}>, <uint32 0>, <''>]";
        EXPECT_NE(std::string(printed).find(expected), std::string::npos) << printed;
    }
}

TEST_F(Drel, FailuresDenyWithAReason)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run a caller as uid 65534";
    std::string sender = unprivileged_sender();
    ASSERT_FALSE(sender.empty());

    // Nobody owns polkit's name yet, so the order matters: the same check after start_polkit would
    // get an answer.
    g_autoptr(GError) absent = nullptr;
    EXPECT_FALSE(drel_check_auth(sender.c_str(), kAction, &absent));
    ASSERT_NE(absent, nullptr);
    EXPECT_TRUE(g_error_matches(absent, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN))
        << absent->message;
    EXPECT_NE(
        std::string(absent->message).find("Cannot ask polkit about " + std::string(kActionId)),
        std::string::npos)
        << absent->message;

    test::DbusMock *polkit = start_polkit();
    ASSERT_NE(polkit, nullptr);
    // Lets the mock grant whatever it is asked, so that a denial while it hangs can be put down to
    // the timeout alone.
    g_autoptr(GVariant) allow =
        polkit->call("org.freedesktop.DBus.Mock", "AllowUnknown", g_variant_new("(b)", TRUE));
    ASSERT_NE(allow, nullptr) << polkit->last_error();
    g_autoptr(GVariant) hang =
        polkit->call("org.freedesktop.DBus.Mock", "SimulateHang", g_variant_new("(b)", TRUE));
    ASSERT_NE(hang, nullptr) << polkit->last_error();
    // Keeps the wait for the hanging mock short; TearDown sets it back.
    drel_set_call_timeout(200);
    g_autoptr(GError) hung = nullptr;
    EXPECT_FALSE(drel_check_auth(sender.c_str(), kAction, &hung));
    ASSERT_NE(hung, nullptr);
    EXPECT_TRUE(g_error_matches(hung, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) << hung->message;
}

// Covers a caller that is not on the bus, senders that are not unique names, and actions that are
// null, empty or not ASCII. Each must be denied with an error, not merely return false.
TEST_F(Drel, BadCallersAreDeniedWithAReason)
{
    struct Case {
        const char *sender;
        const char *action;
        const char *message;
    } cases[] = {
        {":1.9999", kAction, "Cannot identify the caller :1.9999: "},
        {"com.tesk.UPnP", kAction,
         "Cannot check access: \"com.tesk.UPnP\" is not a unique bus name"},
        {nullptr, kAction, "Cannot check access: \"(none)\" is not a unique bus name"},
        {":1.1", nullptr, "Cannot check access: invalid action name"},
        {":1.1", "", "Cannot check access: invalid action name"},
        {":1.1", "com.tesk.UPnP.Set\xc3\xa9", "Cannot check access: invalid action name"},
    };
    for (const auto &c : cases) {
        g_autoptr(GError) error = nullptr;
        EXPECT_FALSE(drel_check_auth(c.sender, c.action, &error)) << c.message;
        ASSERT_NE(error, nullptr) << c.message;
        // A prefix test: a match is accepted only at position 0, and what follows it, such as the
        // bus's own reason, is left open.
        EXPECT_EQ(std::string(error->message).rfind(c.message, 0), 0u) << error->message;
    }
}

// Follows the use count from one, taken by the fixture, to two and back to zero. Checks must work
// while one use is left and fail with a distinct error when none is.
TEST_F(Drel, CountsItsUsers)
{
    GDBusConnection *own = bus_.client();
    ASSERT_NE(own, nullptr);
    const char *sender = g_dbus_connection_get_unique_name(own);

    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(drel_init(&error));
    drel_release();
    EXPECT_TRUE(drel_check_auth(sender, kAction, nullptr)) << "one user is left";

    drel_release();
    // Keeps TearDown from releasing the use that this test has already given back.
    initialised_ = false;
    drel_release(); // one too many is harmless
    g_autoptr(GError) after = nullptr;
    EXPECT_FALSE(drel_check_auth(sender, kAction, &after));
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(g_error_matches(after, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED));
    EXPECT_STREQ(after->message, "Access control is not initialised");
}

// Connecting succeeds here but the bus handshake gets no reply, so only the call timeout can end
// init. That is a different path from an address where nothing listens.
TEST(DrelWithoutBus, ABusThatNeverAnswersFailsInitWithinTheLimit)
{
    // Accepts connections (the backlog does) and never reads or answers them.
    g_autofree gchar *dir = g_dir_make_tmp("drel-silent-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    g_autofree gchar *path = g_build_filename(dir, "bus", nullptr);
    g_autoptr(GSocket) listener = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM,
                                               G_SOCKET_PROTOCOL_DEFAULT, nullptr);
    ASSERT_NE(listener, nullptr);
    g_autoptr(GSocketAddress) where = g_unix_socket_address_new(path);
    ASSERT_TRUE(g_socket_bind(listener, where, FALSE, nullptr));
    // From here on the kernel completes connections by itself, up to the backlog, without any
    // accept call.
    ASSERT_TRUE(g_socket_listen(listener, nullptr));
    std::string address = std::string("unix:path=") + path;
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);

    drel_set_call_timeout(200);
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(drel_init(&error));
    // Timeout, address, socket and directory are cleaned up before the assertions, because a
    // failing ASSERT leaves the function at once.
    drel_set_call_timeout(0);
    g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    g_socket_close(listener, nullptr);
    // Closing the socket leaves its file in place, and the directory can be removed only when it
    // is empty.
    g_unlink(path);
    g_rmdir(dir);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED)) << error->message;
    EXPECT_STREQ(error->message,
                 "Cannot connect to the system bus for access checks: the bus did not answer");
    EXPECT_FALSE(drel_check_auth(":1.1", kAction, nullptr));
}

// Nothing can exist at the address, as it lies in a directory created just now, so the connection
// is refused without waiting for a timeout. The check at the end shows that a failed init leaves
// the library denying.
TEST(DrelWithoutBus, InitFailsWithAReason)
{
    g_autofree gchar *dir = g_dir_make_tmp("drel-nobus-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string address = std::string("unix:path=") + dir + "/missing";
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(drel_init(&error));
    g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    g_rmdir(dir);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error->message)
                  .rfind("Cannot connect to the system bus for access checks: ", 0),
              0u)
        << error->message;
    EXPECT_FALSE(drel_check_auth(":1.1", kAction, nullptr));
}

} // namespace
