// The private-bus fixture itself: other suites build on it, so its failures
// should show up here first and with a reason.

#include "test_bus.h"

#include <gtest/gtest.h>
#include <glib/gstdio.h>

#include <signal.h>
#include <unistd.h>

namespace
{

// Drops the 10-character prefix, then everything from the first comma, then the last path
// component. For "unix:path=/tmp/x/bus,guid=ab" the steps give "/tmp/x/bus,guid=ab", "/tmp/x/bus"
// and "/tmp/x". The address must begin with "unix:path=", since the prefix is cut by length
// without being compared.
std::string socket_dir(const std::string &address)
{
    // unix:path=DIR/bus,guid=...
    std::string path = address.substr(strlen("unix:path="));
    // With no comma, find() returns npos and the whole path is kept.
    path = path.substr(0, path.find(','));
    return path.substr(0, path.rfind('/'));
}

// Runs gdbus as an unprivileged user against the bus; returns its exit status
// and leaves its output in *output.
int call_as_nobody(const test::PrivateBus &bus, const char *dest, std::string *output)
{
    // The variable is set in a copy of the environment that is handed to the child, so this
    // process keeps its own DBUS_SYSTEM_BUS_ADDRESS. g_environ_setenv takes over the list it is
    // given and returns the one to free.
    g_auto(GStrv) env =
        g_environ_setenv(g_get_environ(), "DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), TRUE);
    // setpriv switches uid and gid and drops the supplementary groups before it runs gdbus, so the
    // daemon sees 65534 as the caller. That switch needs root, which is why the callers of this
    // function use the PolicyBus fixture. The timeout is in seconds.
    const char *argv[] = {"setpriv",       "--reuid=65534",
                          "--regid=65534", "--clear-groups",
                          "gdbus",         "call",
                          "--system",      "--timeout=5",
                          "--dest",        dest,
                          "--object-path", "/org/example",
                          "--method",      "org.example.Iface.Ping",
                          nullptr};
    g_autofree gchar *out = nullptr;
    g_autofree gchar *err = nullptr;
    gint status = -1;
    g_autoptr(GError) error = nullptr;
    // Both streams are captured because gdbus prints a reply on stdout and a D-Bus error on
    // stderr, and the tests search for either.
    if (!g_spawn_sync(nullptr, (gchar **)argv, env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                      &err, &status, &error)) {
        *output = error->message;
        // -1 means the command could not be launched at all. A check for a nonzero result would
        // accept this too, so callers expecting a refusal also look for the D-Bus error in the
        // output.
        return -1;
    }
    *output = std::string(out) + err;
    // status is a raw wait status, not an exit code. A clean exit becomes 0; a nonzero exit or
    // death by a signal becomes 1.
    return g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
}

// Walks one template mock through its life: start, add a method, call it, read and clear its log,
// fail a call. Then the inner scope ends and the traces left outside the bus are checked.
TEST(PrivateBus, RunsTemplatesAndCleansUp)
{
    // Declared outside the inner scope because they are needed after the bus, and every pointer it
    // handed out, is gone.
    std::string dir;
    GPid mock_pid = 0;
    {
        test::PrivateBus bus;
        ASSERT_TRUE(bus.ok()) << bus.error();
        dir = socket_dir(bus.address());
        EXPECT_TRUE(g_file_test((dir + "/bus").c_str(), G_FILE_TEST_EXISTS));

        GDBusConnection *conn = bus.client();
        ASSERT_NE(conn, nullptr) << bus.error();
        EXPECT_NE(g_dbus_connection_get_unique_name(conn), nullptr);

        test::DbusMock *systemd = bus.start_template("systemd");
        ASSERT_NE(systemd, nullptr) << bus.error();
        mock_pid = systemd->pid();
        EXPECT_TRUE(test::name_has_owner(conn, "org.freedesktop.systemd1"));

        // The last argument is Python run by the mock: args holds the call's arguments and ret
        // becomes the reply, so "x" comes back as "got x".
        ASSERT_TRUE(systemd->add_method("org.freedesktop.systemd1.Manager", "Answer", "s", "s",
                                        "ret = 'got ' + args[0]"))
            << systemd->last_error();
        g_autoptr(GVariant) reply =
            systemd->call("org.freedesktop.systemd1.Manager", "Answer", g_variant_new("(s)", "x"));
        ASSERT_NE(reply, nullptr) << systemd->last_error();
        const gchar *text = nullptr;
        // "&s" borrows the string from reply, so text must not be freed and is valid as long as
        // reply is.
        g_variant_get(reply, "(&s)", &text);
        EXPECT_STREQ(text, "got x");
        // The log holds the call to Answer but not the AddMethod call that created it.
        EXPECT_EQ(systemd->calls(), std::vector<std::string>{"Answer"});

        g_autoptr(GVariant) raw = systemd->raw_calls();
        ASSERT_NE(raw, nullptr);
        g_autofree gchar *printed = g_variant_print(raw, FALSE);
        // The entry starts with a timestamp that differs on each run, so the test searches for the
        // part after it: the method name and its argument boxed in a variant.
        EXPECT_NE(std::string(printed).find("'Answer', [<'x'>]"), std::string::npos) << printed;

        systemd->clear_calls();
        EXPECT_TRUE(systemd->calls().empty());

        // A failed call returns nullptr, so there is no reply to release here.
        EXPECT_EQ(systemd->call("org.freedesktop.systemd1.Manager", "NoSuchMethod", nullptr),
                  nullptr);
        EXPECT_NE(systemd->last_error().find("NoSuchMethod"), std::string::npos)
            << systemd->last_error();
    }
    EXPECT_FALSE(g_file_test(dir.c_str(), G_FILE_TEST_EXISTS));
    // Signal 0 delivers nothing and just tests whether the pid exists. A killed child that nobody
    // has reaped still counts as existing, so this also shows that the mock was waited for.
    EXPECT_EQ(kill(mock_pid, 0), -1) << "the mock outlived its bus";
}

TEST(PrivateBus, ExportsItselfAsSystemBusUntilDestroyed)
{
    // A recognisable earlier value lets the last check tell restoring the variable from merely
    // unsetting it.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/before", TRUE);
    {
        test::PrivateBus bus;
        ASSERT_TRUE(bus.ok()) << bus.error();
        bus.export_as_system_bus();
        EXPECT_EQ(bus.address(), g_getenv("DBUS_SYSTEM_BUS_ADDRESS"));
    }
    EXPECT_STREQ(g_getenv("DBUS_SYSTEM_BUS_ADDRESS"), "unix:path=/nonexistent/before");
    // Keeps the made-up address from reaching tests that run later in this process.
    g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(PrivateBus, PlainMocksCustomTemplatesAndStopping)
{
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    GDBusConnection *conn = bus.client();
    ASSERT_NE(conn, nullptr);

    test::DbusMock *plain =
        bus.start_mock("org.example.Plain", "/org/example", "org.example.Iface");
    ASSERT_NE(plain, nullptr) << bus.error();
    // The empty interface name stands for the one given to start_mock, which is why the next call
    // finds Ping on org.example.Iface.
    EXPECT_TRUE(plain->add_method("", "Ping", "", "s", "ret = 'pong'")) << plain->last_error();
    g_autoptr(GVariant) pong = plain->call("org.example.Iface", "Ping", nullptr);
    EXPECT_NE(pong, nullptr) << plain->last_error();

    // A template of the test's own: its name and path come from the file.
    g_autofree gchar *tmp = g_dir_make_tmp("bus-template-XXXXXX", nullptr);
    ASSERT_NE(tmp, nullptr);
    std::string file = std::string(tmp) + "/custom.py";
    // load() receives the JSON parameters as a dict. %r writes the value as a quoted Python
    // literal, so "seven" produces the method body ret = 'seven'; plain %s would leave a bare name
    // there.
    const char *source = "BUS_NAME = 'org.example.Custom'\n"
                         "MAIN_OBJ = '/org/example/Custom'\n"
                         "MAIN_IFACE = 'org.example.Custom'\n"
                         "SYSTEM_BUS = True\n"
                         "def load(mock, parameters):\n"
                         "    mock.AddMethod(MAIN_IFACE, 'Get', '', 's', 'ret = %r' % "
                         "parameters.get('value', 'none'))\n";
    ASSERT_TRUE(g_file_set_contents(file.c_str(), source, -1, nullptr));
    // A file path is passed in place of a template name, with the parameters as a JSON object.
    test::DbusMock *custom = bus.start_template(file, "{\"value\": \"seven\"}");
    ASSERT_NE(custom, nullptr) << bus.error();
    EXPECT_EQ(custom->bus_name(), "org.example.Custom");
    EXPECT_EQ(custom->path(), "/org/example/Custom");
    g_autoptr(GVariant) value = custom->call("org.example.Custom", "Get", nullptr);
    ASSERT_NE(value, nullptr) << custom->last_error();
    g_autofree gchar *printed = g_variant_print(value, FALSE);
    // GVariant text prints a one-element tuple with a trailing comma.
    EXPECT_STREQ(printed, "('seven',)");
    g_remove(file.c_str());
    g_rmdir(tmp);

    // plain is invalid from here on, so the following checks go by bus name.
    EXPECT_TRUE(bus.stop_mock(plain)) << bus.error();
    EXPECT_FALSE(test::name_has_owner(conn, "org.example.Plain"));
    // name_has_owner is also false when the bus does not answer. Finding the second mock still
    // there shows that the bus is alive and that one mock alone was stopped.
    EXPECT_TRUE(test::name_has_owner(conn, "org.example.Custom"));

    EXPECT_EQ(bus.start_template("no-such-template"), nullptr);
    EXPECT_NE(bus.error().find("no-such-template"), std::string::npos) << bus.error();
}

// A failed start must leave an object that can still be used: error() explains it, and later
// requests return nullptr.
TEST(PrivateBus, ReportsAConfigurationTheDaemonRejects)
{
    test::BusOptions options;
    options.policy_files = {"/nonexistent/policy.conf"};
    test::PrivateBus bus(options);
    EXPECT_FALSE(bus.ok());
    EXPECT_NE(bus.error().find("dbus-daemon did not start"), std::string::npos) << bus.error();
    EXPECT_EQ(bus.start_template("systemd"), nullptr);
    EXPECT_EQ(bus.client(), nullptr);
}

TEST(PrivateBus, ListsTheActivationFilesOfItsServiceDirs)
{
    g_autofree gchar *tmp = g_dir_make_tmp("bus-services-XXXXXX", nullptr);
    ASSERT_NE(tmp, nullptr);
    std::string file = std::string(tmp) + "/org.example.Activatable.service";
    // Listing names does not start the service, so Exec needs no working program.
    ASSERT_TRUE(g_file_set_contents(
        file.c_str(), "[D-BUS Service]\nName=org.example.Activatable\nExec=/bin/false\n", -1,
        nullptr));
    {
        test::BusOptions options;
        options.service_dirs = {tmp};
        test::PrivateBus bus(options);
        ASSERT_TRUE(bus.ok()) << bus.error();
        GDBusConnection *conn = bus.client();
        ASSERT_NE(conn, nullptr) << bus.error();
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, nullptr);
        ASSERT_NE(reply, nullptr);
        // "^a&s" allocates just the array, while the strings still belong to reply. Hence
        // g_autofree and not a string-list free, which would also free the borrowed strings.
        g_autofree const gchar **names = nullptr;
        g_variant_get(reply, "(^a&s)", &names);
        EXPECT_TRUE(g_strv_contains(names, "org.example.Activatable"));
    }
    g_remove(file.c_str());
    g_rmdir(tmp);
}

// Prepares a policy file that opens one destination, org.example.Open, to everyone. Its tests act
// as uid 65534, so they are skipped unless run as root.
class PolicyBus : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root to run callers as another uid";
        g_autofree gchar *tmp = g_dir_make_tmp("bus-policy-XXXXXX", nullptr);
        ASSERT_NE(tmp, nullptr);
        // Stored before the file is written, so TearDown can remove the directory even if writing
        // fails.
        tmp_ = tmp;
        policy_ = tmp_ + "/open.conf";
        const char *text =
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><policy context=\"default\">\n"
            "  <allow send_destination=\"org.example.Open\"/>\n"
            "</policy></busconfig>\n";
        ASSERT_TRUE(g_file_set_contents(policy_.c_str(), text, -1, nullptr));
    }
    // Runs after a skipped SetUp too, when both strings are still empty; the checks cover that
    // case.
    void TearDown() override
    {
        if (!policy_.empty())
            g_remove(policy_.c_str());
        if (!tmp_.empty())
            g_rmdir(tmp_.c_str());
    }
    std::string tmp_;
    std::string policy_;
};

TEST_F(PolicyBus, DeniesByDefaultAndAppliesIncludedPolicy)
{
    test::BusOptions options;
    options.policy_files = {policy_};
    options.allow_anonymous_users = true;
    test::PrivateBus bus(options);
    ASSERT_TRUE(bus.ok()) << bus.error();
    // The two mocks differ in bus name alone, so a different outcome can come only from the
    // policy.
    for (const char *name : {"org.example.Open", "org.example.Closed"}) {
        test::DbusMock *mock = bus.start_mock(name, "/org/example", "org.example.Iface");
        ASSERT_NE(mock, nullptr) << bus.error();
        ASSERT_TRUE(mock->add_method("", "Ping", "", "s", "ret = 'pong'"));
    }

    struct Case {
        const char *dest;
        bool allowed;
    } cases[] = {{"org.example.Open", true}, {"org.example.Closed", false}};
    for (const auto &c : cases) {
        std::string output;
        int status = call_as_nobody(bus, c.dest, &output);
        if (c.allowed) {
            EXPECT_EQ(status, 0) << c.dest << ": " << output;
            EXPECT_NE(output.find("pong"), std::string::npos) << output;
        } else {
            EXPECT_NE(status, 0) << c.dest << ": " << output;
            // Tells a refusal by policy from other failures, such as a timeout or a missing
            // service.
            EXPECT_NE(output.find("AccessDenied"), std::string::npos) << output;
        }
    }

    // The test's own user is trusted like a system service.
    GDBusConnection *root = bus.client();
    ASSERT_NE(root, nullptr);
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        root, "org.example.Closed", "/org/example", "org.example.Iface", "Ping", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    EXPECT_NE(reply, nullptr);

    // The returned name belongs to a connection held by a child process, and the daemon itself is
    // then asked which uid it sees behind that name.
    std::string peer = bus.connect_as(65534, 65534);
    ASSERT_FALSE(peer.empty()) << bus.error();
    g_autoptr(GVariant) uid = g_dbus_connection_call_sync(
        root, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixUser", g_variant_new("(s)", peer.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(uid, nullptr);
    guint32 value = 0;
    g_variant_get(uid, "(u)", &value);
    EXPECT_EQ(value, 65534u);
}

TEST_F(PolicyBus, WithoutPolicyFilesAnyoneMayCallAnything)
{
    // Fills the fields in order: no policy files, other users allowed, service_dirs left at its
    // default. With no policy files the open policy applies, so the name refused in the previous
    // test is reachable here.
    test::PrivateBus bus(test::BusOptions{{}, true});
    ASSERT_TRUE(bus.ok()) << bus.error();
    test::DbusMock *mock =
        bus.start_mock("org.example.Closed", "/org/example", "org.example.Iface");
    ASSERT_NE(mock, nullptr) << bus.error();
    ASSERT_TRUE(mock->add_method("", "Ping", "", "s", "ret = 'pong'"));
    std::string output;
    EXPECT_EQ(call_as_nobody(bus, "org.example.Closed", &output), 0) << output;
    EXPECT_NE(output.find("pong"), std::string::npos) << output;
}

// The default options leave allow_anonymous_users false. As the fixture guarantees root, the empty
// name is not explained by a lack of privilege to change uid.
TEST_F(PolicyBus, OtherUsersCannotConnectUnlessAllowed)
{
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    EXPECT_TRUE(bus.connect_as(65534, 65534).empty());
}

} // namespace
