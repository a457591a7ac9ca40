// Faults from outside, against the real plugin-host with the sandbox plug-in
// on a private system bus that applies our bus policy: messages that GDBus
// cannot decode (any local user may send them), the bus daemon restarting and
// a hangup signal. After each, all four names are back, owned by the same
// host process.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>

#include "harness.h"
#include "host_test.h"
#include "test_support.h"

namespace
{

using namespace e2e;

const char *const ALL_NAMES[] = {PUBLIC_NAME, INTERNAL_NAME, LEGACY_NAME, LEGACY_NAT_NAME};
const char *const NOT_READY = "STATUS=Plug-in not ready: its D-Bus objects are down";
const char *const READY_AGAIN = "STATUS=Plug-in ready again";

// Each name's object, and an interface that its registration must show.
struct Served {
    const char *name;
    const char *path;
    const char *interface;
};
const Served SERVED[] = {
    {PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE},
    {INTERNAL_NAME, INTERNAL_PATH, INTERNAL_IFACE},
    {LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE},
    {LEGACY_NAT_NAME, LEGACY_NAT_PATH, LEGACY_IFACE},
};

class Reconnect : public HostTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(set_up_world());
        // The host keeps the address it started with, as a real one does.
        address_ = bus_->address();
        recorder_ = std::make_unique<Recorder>(*client_);
        ASSERT_TRUE(notify_.bound());
    }

    HostProcess::Options host_options()
    {
        HostProcess::Options options;
        options.bus_address = address_;
        options.env = {{"NOTIFY_SOCKET", notify_.env_value()}};
        return options;
    }

    void spawn_host()
    {
        ASSERT_NO_FATAL_FAILURE(HostTest::spawn_host(host_options()));
    }

    // Spawns the host and waits until it serves all four names and is ready.
    void start_host()
    {
        ASSERT_NO_FATAL_FAILURE(HostTest::start_host(host_options()));
        ASSERT_TRUE(wait_for_notify("READY=1")) << host_->output();
    }

    // The bus daemon goes away, and with it every connection to it.
    void stop_bus()
    {
        recorder_.reset();
        client_.reset();
        bus_->stop();
    }

    // The daemon and its stand-ins back on the same socket.
    void bring_bus_back()
    {
        ASSERT_TRUE(bus_->start_again()) << bus_->error();
        ASSERT_NO_FATAL_FAILURE(start_stand_ins());
        connect_client();
    }

    void TearDown() override
    {
        if (host_) {
            EXPECT_EQ(unclean_exit(host_.get()), "");
        }
    }

    void connect_client()
    {
        recorder_.reset();
        client_ = std::make_unique<Client>(bus_->address());
        ASSERT_NE(client_->connection(), nullptr) << client_->error();
        recorder_ = std::make_unique<Recorder>(*client_);
    }

    std::map<std::string, std::string> owners()
    {
        std::map<std::string, std::string> out;
        for (const char *name : ALL_NAMES) {
            Reply reply =
                client_->call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name));
            const char *owner = nullptr;
            if (reply.ok)
                g_variant_get(reply.body.get(), "(&s)", &owner);
            out[name] = owner != nullptr ? owner : "";
        }
        return out;
    }

    // Every name is owned by one of the host's connections and its object is
    // registered there, and none of them by the connection that owned it
    // before (when given: a restarted bus hands out the same names again).
    bool all_back(const std::map<std::string, std::string> &before = {})
    {
        std::vector<std::string> ours = connections_of(client_->connection(), host_->pid());
        std::map<std::string, std::string> now = owners();
        for (const Served &served : SERVED) {
            const std::string &owner = now[served.name];
            auto old = before.find(served.name);
            if (owner.empty() || (old != before.end() && old->second == owner))
                return false;
            if (std::find(ours.begin(), ours.end(), owner) == ours.end())
                return false;
            Reply reply = client_->call(served.name, served.path,
                                        "org.freedesktop.DBus.Introspectable", "Introspect");
            const char *xml = nullptr;
            if (reply.ok)
                g_variant_get(reply.body.get(), "(&s)", &xml);
            if (xml == nullptr || strstr(xml, served.interface) == nullptr)
                return false;
        }
        return true;
    }

    bool wait_for_notify(const std::string &message, int timeout_ms = 10000)
    {
        return test::wait_until(
            [&] {
                const auto &got = notify_.messages();
                return std::find(got.begin(), got.end(), message) != got.end();
            },
            timeout_ms);
    }

    std::string file(const char *fixed)
    {
        std::string contents;
        return root_.read(fixed, &contents) ? contents : "(missing)";
    }

    // A root caller's setter: its reply, the file written, and the change
    // signalled on the public and the legacy object, once each.
    void expect_setter_works(const std::string &friendly_name)
    {
        recorder_->clear();
        Reply reply = client_->call(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "SetFriendlyName",
                                    g_variant_new("(s)", friendly_name.c_str()));
        ASSERT_TRUE(reply.ok) << reply.describe() << "\n" << host_->output();
        ASSERT_TRUE(client_->barrier());
        std::string change = "FriendlyName='" + friendly_name + "'";
        EXPECT_EQ(recorder_->summaries(PUBLIC_PATH),
                  std::vector<std::string>{std::string(UPNP_IFACE) + " " + change});
        EXPECT_EQ(recorder_->summaries(LEGACY_PATH),
                  std::vector<std::string>{std::string(LEGACY_IFACE) + " " + change});
        EXPECT_EQ(file(UPNP_FILE), "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='" + friendly_name + "'");
    }

    size_t count_in_output(const std::string &text)
    {
        std::string output = host_->output();
        size_t count = 0;
        for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
            count++;
        return count;
    }

    // The plug-in's next line after the first one that starts with prefix
    // (GIO's own warnings come from other threads); empty when none.
    std::string line_after(const std::string &prefix)
    {
        g_auto(GStrv) lines = g_strsplit(host_->output().c_str(), "\n", -1);
        gchar **line = lines;
        while (*line != nullptr && !g_str_has_prefix(*line, prefix.c_str()))
            line++;
        for (; *line != nullptr && line[1] != nullptr; line++) {
            if (strstr(line[1], "[UPnP] ") != nullptr)
                return line[1];
        }
        return "";
    }

    static std::string lost_line(const char *name)
    {
        return std::string("error: [UPnP] ") + name + ": connection to the system bus lost: ";
    }

    std::string address_;
    // A path: abstract sockets belong to a network namespace, and the host
    // runs in one of its own.
    NotifySocket notify_{false};
    std::unique_ptr<Recorder> recorder_;
};

TEST_F(Reconnect, UndecodableCallFromAnyUserCostsThePublicObjectAMomentOnly)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to call as uid 65534";
    ASSERT_NO_FATAL_FAILURE(start_host());
    std::map<std::string, std::string> before = owners();

    CommandResult sent = send_undecodable_as_nobody(bus_->address(), PUBLIC_NAME, {});
    ASSERT_EQ(sent.status, 0) << sent.err;

    ASSERT_TRUE(test::wait_until([&] {
        std::map<std::string, std::string> now = owners();
        return !now[PUBLIC_NAME].empty() && now[PUBLIC_NAME] != before[PUBLIC_NAME];
    })) << host_->output();
    EXPECT_TRUE(host_->wait_for_line("info: [UPnP] com.tesk.UPnP: reconnected to the system bus"))
        << host_->output();
    EXPECT_EQ(count_in_output(lost_line(PUBLIC_NAME)), 1u) << host_->output();
    // Only the object that got the message went down.
    std::map<std::string, std::string> now = owners();
    for (const char *name : {INTERNAL_NAME, LEGACY_NAME, LEGACY_NAT_NAME})
        EXPECT_EQ(now[name], before[name]) << name;
    expect_setter_works("Kitchen");
}

TEST_F(Reconnect, UndecodableSignalsToEveryConnectionOfTheHost)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to send as uid 65534";
    ASSERT_NO_FATAL_FAILURE(start_host());
    // Access control opens its connection at the first check.
    expect_setter_works("Hall");
    std::map<std::string, std::string> before = owners();
    std::vector<std::string> objects;
    std::vector<std::string> others;
    for (const std::string &name : connections_of(client_->connection(), host_->pid())) {
        bool owns_a_name = false;
        for (const auto &[bus_name, owner] : before)
            owns_a_name = owns_a_name || owner == name;
        (owns_a_name ? objects : others).push_back(name);
    }
    ASSERT_EQ(objects.size(), 4u);
    // Access control holds one more.
    ASSERT_FALSE(others.empty());

    // First the objects' own connections: all four come back and serve.
    CommandResult sent = send_undecodable_as_nobody(bus_->address(), "", objects);
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(test::wait_until([&] { return all_back(before); }, 15000)) << host_->output();
    expect_setter_works("Attic");
    // Log watchers match the objects' failure lines: each right after its
    // cause; the legacy objects have none.
    EXPECT_EQ(line_after(lost_line(PUBLIC_NAME)), "error: [UPnP] D-Bus failure");
    EXPECT_EQ(line_after(lost_line(INTERNAL_NAME)), "error: [UPnP] D-Bus internal failure");
    EXPECT_EQ(count_in_output("D-Bus failure\n"), 1u) << host_->output();
    EXPECT_EQ(count_in_output("D-Bus internal failure\n"), 1u) << host_->output();

    // Then every other connection the host holds: access control's among
    // them comes back on its own, so a setter's check still works.
    before = owners();
    sent = send_undecodable_as_nobody(bus_->address(), "", others);
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(client_->barrier()) << host_->output();
    EXPECT_EQ(owners(), before);
    Reply reply = client_->get(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "FriendlyName");
    ASSERT_TRUE(reply.ok) << reply.describe();
    EXPECT_EQ(print(reply.value), "b'Attic'");
    expect_setter_works("Cellar");
    EXPECT_TRUE(host_->running()) << host_->output();
}

TEST_F(Reconnect, BusRestartBringsAllFourNamesBackToTheSameHost)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    stop_bus();
    ASSERT_TRUE(test::wait_until([&] {
        for (const char *name : ALL_NAMES) {
            if (count_in_output(lost_line(name)) != 1)
                return false;
        }
        return true;
    })) << host_->output();
    ASSERT_TRUE(wait_for_notify(NOT_READY)) << host_->output();

    ASSERT_NO_FATAL_FAILURE(bring_bus_back());
    ASSERT_TRUE(test::wait_until([&] { return all_back(); }, 15000)) << host_->output();
    ASSERT_TRUE(wait_for_notify(READY_AGAIN)) << host_->output();

    EXPECT_EQ(notify_.messages(), (std::vector<std::string>{"READY=1", NOT_READY, READY_AGAIN}));
    for (const char *name : ALL_NAMES)
        EXPECT_TRUE(host_->has_line(std::string("info: [UPnP] ") + name +
                                    ": reconnected to the system bus"))
            << host_->output();
    EXPECT_TRUE(host_->has_line("warning: plugin-host: plug-in not ready: its D-Bus objects are "
                                "down"))
        << host_->output();
    EXPECT_TRUE(host_->has_line("message: plugin-host: plug-in ready again")) << host_->output();
    // A bus that was there and went away is not a failure to connect.
    EXPECT_EQ(host_->output().find("Failed to connect"), std::string::npos) << host_->output();
    // The settings were kept in memory throughout.
    Reply reply = client_->get(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "FriendlyName");
    ASSERT_TRUE(reply.ok) << reply.describe();
    EXPECT_EQ(print(reply.value), "'Lobby'");
    // Access control found its way to the new bus as well.
    expect_setter_works("Porch");
}

// The number in a unique name ":1.N"; the bus hands them out in order.
unsigned name_number(GDBusConnection *connection)
{
    const char *name = g_dbus_connection_get_unique_name(connection);
    const char *dot = name != nullptr ? strrchr(name, '.') : nullptr;
    return dot != nullptr ? (unsigned)g_ascii_strtoull(dot + 1, nullptr, 10) : 0;
}

void on_name_owner_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                           const gchar *, GVariant *parameters, gpointer data)
{
    const char *new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
    if (new_owner[0] != '\0')
        (*static_cast<int *>(data))++;
}

// Access control remembers callers' uids by unique name. A restarted bus
// hands the same names out again, so a name a root caller had on the old bus,
// now held by an ordinary user, must be asked about afresh, and denied.
TEST_F(Reconnect, AUidLearntOnTheOldBusIsNeverLentToTheNewOne)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to run a caller as uid 65534";
    ASSERT_NO_FATAL_FAILURE(start_host());
    // Padding first, so that the new bus reaches the root caller's number
    // only when the test asks it to.
    std::vector<std::unique_ptr<Client>> padding;
    for (int i = 0; i < 10; i++)
        padding.push_back(std::make_unique<Client>(bus_->address()));
    auto root_caller = std::make_unique<Client>(bus_->address());
    ASSERT_NE(root_caller->connection(), nullptr) << root_caller->error();
    const std::string reused = g_dbus_connection_get_unique_name(root_caller->connection());
    const unsigned reused_number = name_number(root_caller->connection());
    Reply reply = root_caller->call(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "SetFriendlyName",
                                    g_variant_new("(s)", "Porch"));
    ASSERT_TRUE(reply.ok) << reply.describe() << "\n" << host_->output();
    root_caller.reset();
    padding.clear();

    stop_bus();
    ASSERT_NO_FATAL_FAILURE(bring_bus_back());
    ASSERT_TRUE(test::wait_until([&] { return all_back(); }, 15000)) << host_->output();
    // Names up to the one before the reused one go to root connections of ours.
    while (true) {
        auto probe = std::make_unique<Client>(bus_->address());
        ASSERT_NE(probe->connection(), nullptr) << probe->error();
        unsigned number = name_number(probe->connection());
        ASSERT_LT(number, reused_number) << "the new bus passed " << reused;
        padding.push_back(std::move(probe));
        if (number + 1 == reused_number)
            break;
    }
    int appeared = 0;
    guint watch = g_dbus_connection_signal_subscribe(
        client_->connection(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", reused.c_str(), G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed,
        &appeared, nullptr);

    CommandResult nobody = call_as_nobody(bus_->address(), PUBLIC_NAME, PUBLIC_PATH,
                                          "com.tesk.UPnP.SetFriendlyName", {"Attic"});
    ASSERT_TRUE(client_->barrier()) << host_->output();
    g_dbus_connection_signal_unsubscribe(client_->connection(), watch);
    ASSERT_EQ(appeared, 1) << "the caller as uid 65534 did not get " << reused;
    EXPECT_NE(nobody.status, 0) << nobody.out;
    EXPECT_NE(nobody.err.find("AccessDenied: Operation not allowed"), std::string::npos)
        << nobody.err;
    EXPECT_EQ(file(UPNP_FILE), "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Porch'");
}

// SIGALRM, which GLib cannot watch, is ignored outright: sent first, it would
// end the host before the lines of the others appear.
TEST_F(Reconnect, StraySignalsAreLoggedAndChangeNothing)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    std::map<std::string, std::string> before = owners();
    kill(host_->pid(), SIGALRM);
    for (const auto &[number, name] :
         {std::pair{SIGHUP, "SIGHUP"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}}) {
        kill(host_->pid(), number);
        ASSERT_TRUE(host_->wait_for_line(std::string("warning: plugin-host: ") + name +
                                         " ignored: there is nothing to reload"))
            << host_->output();
    }
    EXPECT_EQ(owners(), before);
    expect_setter_works("Hall");
    // The usual stop follows, with its teardown: the exit status is checked
    // by TearDown.
}

// Started with 0-2 closed, the host fills them with /dev/null before it
// opens anything, so no socket or eventfd receives its log.
TEST_F(Reconnect, ClosedStandardFdsAreFilledWithDevNull)
{
    HostProcess::Options options = host_options();
    options.binary = "/bin/sh";
    options.extra_args = {"-c", "exec \"$0\" \"$1\" 0<&- 1>&- 2>&-", host_binary(),
                          sandbox_plugin()};
    ASSERT_NO_FATAL_FAILURE(HostTest::start_host(options));
    for (int fd = 0; fd <= 2; fd++) {
        std::string link = "/proc/" + std::to_string(host_->pid()) + "/fd/" + std::to_string(fd);
        g_autofree gchar *target = g_file_read_link(link.c_str(), nullptr);
        EXPECT_STREQ(target, "/dev/null") << "fd " << fd;
    }
    expect_setter_works("Hall");
}

// The start-time call to the device-information service goes over a
// connection of its own: GIO's shared one would end the host with the bus.
TEST_F(Reconnect, BusLostDuringTheStartTimeCallIsSurvived)
{
    root_.write(UPNP_FILE, "UPNP_ENABLED='no'");
    // The service takes its time (and so cannot be asked whether it was
    // called); the bus goes away meanwhile.
    const std::string called = root_.path() + "/get-called";
    ASSERT_TRUE(device_info_->add_method("com.tesk.BasicDeviceInfo1", "Get", "as", "a{ss}",
                                         "import time\nopen('" + called +
                                             "', 'w').close()\ntime.sleep(30)\nret = {}"))
        << device_info_->last_error();
    spawn_host();
    ASSERT_TRUE(test::wait_until([&] { return g_file_test(called.c_str(), G_FILE_TEST_EXISTS); }))
        << host_->output();
    stop_bus();
    ASSERT_TRUE(host_->wait_for_line("error: [UPnP] Failed to call method 'Get': The connection "
                                     "is closed"))
        << host_->output();

    ASSERT_NO_FATAL_FAILURE(bring_bus_back());
    ASSERT_TRUE(test::wait_until([&] { return all_back(); }, 15000)) << host_->output();
    ASSERT_TRUE(wait_for_notify("READY=1")) << host_->output();
    EXPECT_TRUE(host_->running()) << host_->output();
}

} // namespace
