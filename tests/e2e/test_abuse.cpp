// What one local user can do to others with the real host: a flood of calls
// whose access checks polkit never answers, a settings file system that is
// full or read-only, and a caller that sends its next call before the answer
// to the last one, also once its reads are answered from the last reply.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "harness.h"
#include "host_test.h"
#include "test_support.h"

namespace
{

using namespace e2e;

const char *const FAILED = "org.freedesktop.DBus.Error.Failed";
const uid_t FLOODER = 65534;
// Another user the bus knows ("daemon" on Debian): the bus refuses uids that
// have no passwd entry.
const uid_t NEIGHBOUR = 1;

long rss_kib(GPid pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

class Abuse : public HostTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(set_up_world());
    }
    void TearDown() override
    {
        if (host_ && host_->spawned()) {
            EXPECT_EQ(host_->terminate(), 0) << host_->output();
        }
    }
    std::string file(const char *fixed)
    {
        std::string contents;
        EXPECT_TRUE(root_.read(fixed, &contents));
        return contents;
    }
    std::string read(const char *name, const char *path, const char *interface,
                     const char *property)
    {
        Reply reply = client_->get(name, path, interface, property);
        return reply.ok ? print(reply.value) : reply.describe();
    }
    CommandResult set_router_as_neighbour(const char *router)
    {
        return call_as(NEIGHBOUR, bus_->address(), PUBLIC_NAME, PUBLIC_PATH,
                       "com.tesk.UPnP.NATTraversal.SetRouter", {router});
    }
};

// polkit never answers for SetFriendlyName and allows SetRouter: the
// flooder's calls wait or are refused, the neighbour's are answered.
TEST_F(Abuse, AFloodOfOneUserCostsAnotherUserNothing)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to run callers of other users";
    ASSERT_NO_FATAL_FAILURE(start_host());
    allow_only("com.tesk.upnp.nattraversal.setrouter");
    VariantPtr hang =
        take(polkit_->call("org.freedesktop.DBus.Mock", "SimulateHangActions",
                           g_variant_new_parsed("(@as ['com.tesk.upnp.setfriendlyname'],)")));
    ASSERT_TRUE(hang) << polkit_->last_error();
    // Warm: the first calls build what every later call reuses.
    CommandResult warm = set_router_as_neighbour("10.0.0.1");
    ASSERT_EQ(warm.status, 0) << warm.err;
    long before = rss_kib(host_->pid());

    Flood flood(FLOODER, bus_->address(), 20, 100);
    ASSERT_TRUE(flood.wait_sent());
    CommandResult during = set_router_as_neighbour("10.0.0.2");
    EXPECT_EQ(during.status, 0) << during.err;
    EXPECT_EQ(read(PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE, "Router"), "'10.0.0.2'");

    flood.end();
    CommandResult after = set_router_as_neighbour("10.0.0.3");
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(read(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "FriendlyName"), "'Lobby'");
    // One line for the user over its bound, not one per call.
    std::string output = host_->output();
    size_t busy = 0;
    for (size_t at = output.find("Too many access checks waiting for uid 65534");
         at != std::string::npos;
         at = output.find("Too many access checks waiting for uid 65534", at + 1))
        busy++;
    EXPECT_EQ(busy, 1u) << output;
    // AddressSanitizer keeps freed memory in its quarantine by design.
    if (g_getenv("ASAN_OPTIONS") != nullptr)
        return;
    EXPECT_TRUE(test::wait_until([&] { return rss_kib(host_->pid()) <= before + 8 * 1024; }, 15000))
        << "RSS " << before << " KiB before, " << rss_kib(host_->pid()) << " KiB after";
}

// The settings directory on a small tmpfs of the host's own mount namespace.
class FullDisk : public Abuse
{
  protected:
    void SetUp() override
    {
        if (!running_as_root())
            GTEST_SKIP() << "needs root to mount in a namespace of the test's own";
        ASSERT_NO_FATAL_FAILURE(Abuse::SetUp());
        HostProcess::Options options;
        options.isolate_mounts = true;
        dir_ = root_.at("/etc/upnp");
        options.network_setup = {
            "kept=$(mktemp -d)",
            "cp -a '" + dir_ + "'/. \"$kept\"",
            "mount -t tmpfs -o size=64k tmpfs '" + dir_ + "'",
            "cp -a \"$kept\"/. '" + dir_ + "'",
            "rm -rf \"$kept\"",
        };
        ASSERT_NO_FATAL_FAILURE(start_host(options));
        recorder_ = std::make_unique<Recorder>(*client_);
    }
    // A shell command in the host's mount namespace.
    void in_host_mounts(const std::string &command)
    {
        CommandResult done = run_command({"nsenter", "--target", std::to_string(host_->pid()),
                                          "--mount", "--", "sh", "-c", command});
        ASSERT_EQ(done.status, 0) << command << ": " << done.err;
    }
    // What the host sees: the test's own view has no tmpfs there.
    std::string file(const char *fixed)
    {
        CommandResult cat = run_command({"nsenter", "--target", std::to_string(host_->pid()),
                                         "--mount", "--", "cat", root_.at(fixed)});
        EXPECT_EQ(cat.status, 0) << cat.err;
        return cat.out;
    }
    void fill()
    {
        in_host_mounts("cat /dev/zero > '" + dir_ + "/filler' 2>/dev/null; test -s '" + dir_ +
                       "/filler'");
    }
    void make_room()
    {
        in_host_mounts("rm -f '" + dir_ + "/filler'");
    }
    void remount(const char *how)
    {
        in_host_mounts(std::string("mount -o remount,") + how + " '" + dir_ + "'");
    }
    Reply call(const char *name, const char *path, const char *interface, const char *method,
               GVariant *args)
    {
        return client_->call(name, path, interface, method, args);
    }
    void expect_refused(const Reply &reply, const std::string &message)
    {
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error_name, FAILED) << reply.describe();
        EXPECT_EQ(reply.error_message, message);
    }

    std::string dir_;
    std::unique_ptr<Recorder> recorder_;
};

// Each setter family, on a full and then a read-only file system: refused
// with what and why, the stored value kept and nothing announced; then the
// same change stored once the fault is gone.
TEST_F(FullDisk, ChangesThatCannotBeStoredAreRefusedAndGoInOnceTheFaultIsGone)
{
    const std::string upnp_before = file(UPNP_FILE);
    const std::string nat_before = file(NAT_FILE);
    struct Fault {
        const char *name;
        const char *cause;
        std::function<void()> make, undo;
    } faults[] = {
        {"full", "No space left on device", [&] { fill(); }, [&] { make_room(); }},
        {"read-only", "Read-only file system", [&] { remount("ro"); }, [&] { remount("rw"); }},
    };
    for (const Fault &fault : faults) {
        SCOPED_TRACE(fault.name);
        ASSERT_NO_FATAL_FAILURE(fault.make());
        recorder_->clear();
        const std::string cause = fault.cause;
        expect_refused(call(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "SetFriendlyName",
                            g_variant_new("(s)", "Attic")),
                       "Method call failed: Cannot store the friendly name: " + cause);
        CommandResult ctl = run_command({std::string(g_getenv("BUILD_ROOT")) + "/upnpctl/upnpctl",
                                         "--address=" + bus_->address(), "set-name", "Attic"});
        EXPECT_EQ(ctl.status, 1);
        EXPECT_EQ(ctl.err, "upnpctl: could not set the friendly name: Cannot store the friendly "
                           "name: " +
                               cause + "\n");
        expect_refused(call(PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE, "SetPortRange",
                            g_variant_new("(uu)", 2000u, 3000u)),
                       "Method call failed: Cannot store the port range: " + cause);
        expect_refused(call(INTERNAL_NAME, INTERNAL_PATH, INTERNAL_IFACE, "SetActive",
                            g_variant_new("(b)", TRUE)),
                       "Cannot store whether NAT traversal is active: " + cause);
        ASSERT_TRUE(client_
                        ->set(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "FriendlyName",
                              g_variant_new_bytestring("Cellar"))
                        .ok);
        expect_refused(call(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "Sync", nullptr),
                       "Cannot store the friendly name: " + cause);
        EXPECT_EQ(read(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "FriendlyName"), "'Lobby'");
        EXPECT_EQ(read(PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE, "PortRange"),
                  "(uint32 32768, uint32 65535)");
        EXPECT_EQ(read(PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE, "Active"), "false");
        // Still written, for the next Sync.
        EXPECT_EQ(read(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "FriendlyName"), "b'Cellar'");
        ASSERT_TRUE(client_->barrier());
        EXPECT_TRUE(recorder_->signals(PUBLIC_PATH).empty());
        EXPECT_TRUE(recorder_->signals(LEGACY_PATH).empty());
        EXPECT_EQ(file(UPNP_FILE), upnp_before);
        EXPECT_EQ(file(NAT_FILE), nat_before);

        ASSERT_NO_FATAL_FAILURE(fault.undo());
        EXPECT_TRUE(call(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "Sync", nullptr).ok);
        EXPECT_EQ(file(UPNP_FILE), "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Cellar'");
        EXPECT_TRUE(call(PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE, "SetPortRange",
                         g_variant_new("(uu)", 2000u, 3000u))
                        .ok);
        EXPECT_EQ(read(PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE, "PortRange"),
                  "(uint32 2000, uint32 3000)");
        // Back to the start for the next fault.
        ASSERT_TRUE(call(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "SetFriendlyName",
                         g_variant_new("(s)", "Lobby"))
                        .ok);
        ASSERT_TRUE(call(PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE, "SetPortRange",
                         g_variant_new("(uu)", 32768u, 65535u))
                        .ok);
        EXPECT_EQ(file(UPNP_FILE), upnp_before);
    }
}

struct Pipelined {
    bool done = false;
    GDBusMessage *reply = nullptr;
};

void on_pipelined(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *call = static_cast<Pipelined *>(data);
    call->reply = g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source),
                                                                   result, nullptr);
    call->done = true;
}

// Sends each message at once, then waits for every reply; the printed bodies
// (or error names) in the order sent.
std::vector<std::string> send_all_at_once(GDBusConnection *connection,
                                          const std::vector<GDBusMessage *> &messages)
{
    std::vector<Pipelined> calls(messages.size());
    for (size_t i = 0; i < messages.size(); i++) {
        g_dbus_connection_send_message_with_reply(connection, messages[i],
                                                  G_DBUS_SEND_MESSAGE_FLAGS_NONE, 10000, nullptr,
                                                  nullptr, on_pipelined, &calls[i]);
        g_object_unref(messages[i]);
    }
    std::vector<std::string> out;
    bool all = test::wait_until([&] {
        for (const Pipelined &c : calls)
            if (!c.done)
                return false;
        return true;
    });
    for (Pipelined &c : calls) {
        if (!all || c.reply == nullptr) {
            out.push_back("(no reply)");
        } else if (g_dbus_message_get_message_type(c.reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
            out.push_back(g_dbus_message_get_error_name(c.reply));
        } else {
            GVariant *body = g_dbus_message_get_body(c.reply);
            g_autofree gchar *text =
                body != nullptr ? g_variant_print(body, FALSE) : g_strdup("()");
            out.push_back(text);
        }
        g_clear_object(&c.reply);
    }
    return out;
}

GDBusMessage *method(const char *name, const char *path, const char *interface, const char *member,
                     GVariant *args)
{
    GDBusMessage *message = g_dbus_message_new_method_call(name, path, interface, member);
    if (args != nullptr)
        g_dbus_message_set_body(message, args);
    return message;
}

GDBusMessage *get(const char *name, const char *path, const char *interface, const char *property)
{
    return method(name, path, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", interface, property));
}

// A read sent right after a change, without waiting, sees the change: the
// caller's calls are answered in the order it sent them.
TEST_F(Abuse, AReadSentRightAfterAChangeSeesIt)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    GDBusConnection *connection = client_->connection();
    EXPECT_EQ(send_all_at_once(connection,
                               {method(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "SetFriendlyName",
                                       g_variant_new("(s)", "Attic")),
                                get(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "FriendlyName"),
                                method(PUBLIC_NAME, PUBLIC_PATH, "org.freedesktop.DBus.Properties",
                                       "GetAll", g_variant_new("(s)", UPNP_IFACE))}),
              (std::vector<std::string>{"()", "(<'Attic'>,)",
                                        "({'Enabled': <true>, 'FriendlyName': <'Attic'>},)"}));
    EXPECT_EQ(
        send_all_at_once(connection,
                         {method(LEGACY_NAME, LEGACY_PATH, "org.freedesktop.DBus.Properties", "Set",
                                 g_variant_new("(ssv)", LEGACY_IFACE, "FriendlyName",
                                               g_variant_new_bytestring("Cellar"))),
                          get(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "FriendlyName"),
                          method(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "Sync", nullptr),
                          get(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "FriendlyName")}),
        (std::vector<std::string>{"()", "(<b'Cellar'>,)", "()", "(<b'Cellar'>,)"}));
    EXPECT_EQ(file(UPNP_FILE), "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Cellar'");
}

// The public object answers a read it has answered before without the main
// loop; such an answer never overtakes the caller's own calls, and never shows
// a value from before a change, whichever object or caller made it.
TEST_F(Abuse, ReadsAnsweredFromTheLastReplyAreCurrentAndInOrder)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    GDBusConnection *connection = client_->connection();
    auto name = [] { return get(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "FriendlyName"); };
    auto set_name = [](const char *value) {
        return method(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "SetFriendlyName",
                      g_variant_new("(s)", value));
    };
    // Warmed: the second read of each pair can come from the kept reply.
    ASSERT_EQ(send_all_at_once(connection, {name(), name()}),
              (std::vector<std::string>{"(<'Lobby'>,)", "(<'Lobby'>,)"}));
    EXPECT_EQ(send_all_at_once(connection, {name(), set_name("Attic"), name(), name()}),
              (std::vector<std::string>{"(<'Lobby'>,)", "()", "(<'Attic'>,)", "(<'Attic'>,)"}));

    // A change through the legacy object, on another connection.
    Client second(bus_->address());
    GDBusConnection *other = second.connection();
    ASSERT_NE(other, nullptr) << second.error();
    EXPECT_EQ(send_all_at_once(
                  other, {method(LEGACY_NAME, LEGACY_PATH, "org.freedesktop.DBus.Properties", "Set",
                                 g_variant_new("(ssv)", LEGACY_IFACE, "FriendlyName",
                                               g_variant_new_bytestring("Cellar"))),
                          method(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "Sync", nullptr)}),
              (std::vector<std::string>{"()", "()"}));
    EXPECT_EQ(send_all_at_once(connection, {name(), name()}),
              (std::vector<std::string>{"(<'Cellar'>,)", "(<'Cellar'>,)"}));

    // The NAT status reported through the internal object.
    auto active = [] { return get(PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE, "Active"); };
    ASSERT_EQ(send_all_at_once(connection, {active(), active()}),
              (std::vector<std::string>{"(<false>,)", "(<false>,)"}));
    EXPECT_EQ(send_all_at_once(other, {method(INTERNAL_NAME, INTERNAL_PATH, INTERNAL_IFACE,
                                              "SetActive", g_variant_new("(b)", TRUE))}),
              (std::vector<std::string>{"()"}));
    EXPECT_EQ(send_all_at_once(connection, {active()}), (std::vector<std::string>{"(<true>,)"}));

    // A change that asks for no answer: nothing says when it is done, so the
    // caller's reads wait for the main loop from then on.
    GDBusMessage *quiet = set_name("Porch");
    g_dbus_message_set_flags(quiet, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    ASSERT_TRUE(g_dbus_connection_send_message(connection, quiet, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                               nullptr, nullptr));
    g_object_unref(quiet);
    EXPECT_EQ(send_all_at_once(connection, {name(), name()}),
              (std::vector<std::string>{"(<'Porch'>,)", "(<'Porch'>,)"}));
    EXPECT_EQ(file(UPNP_FILE), "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Porch'");
}

} // namespace
