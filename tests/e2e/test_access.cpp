// The access check with the real host: a hung polkit holds up only the calls
// that wait for it, a stray message that closes access control's connection
// does not lock callers out, and polkit may ask the caller for a password only
// when the call allows it.

#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"
#include "host_test.h"
#include "test_support.h"

namespace
{

using namespace e2e;

const char *const DENIED = "org.freedesktop.DBus.Error.AccessDenied: Operation not allowed";

class Access : public HostTest
{
  protected:
    void SetUp() override
    {
        World world;
        world.device_info.clear();
        world.upnp = "UPNP_ENABLED='no'\nUPNP_FRIENDLYNAME='Lobby'";
        ASSERT_NO_FATAL_FAILURE(set_up_world(world));
        ASSERT_NO_FATAL_FAILURE(start_host());
    }
    void TearDown() override
    {
        if (host_ && host_->spawned()) {
            EXPECT_EQ(host_->terminate(), 0) << host_->output();
        }
    }

    CommandResult rename_as_nobody(const std::string &name, bool interactive = false)
    {
        std::vector<std::string> args = {name};
        if (interactive)
            args.push_back("--interactive");
        return call_as_nobody(bus_->address(), PUBLIC_NAME, PUBLIC_PATH,
                              "com.tesk.UPnP.SetFriendlyName", args);
    }
    std::string call_result(const Reply &reply)
    {
        return reply.ok ? "ok" : reply.error_name + ": " + reply.error_message;
    }
    // The host's connections that own none of its four names: access control's.
    std::vector<std::string> access_control_names();
    bool has_owner(const std::string &name)
    {
        Reply reply =
            client_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameHasOwner", g_variant_new("(s)", name.c_str()));
        gboolean owned = TRUE;
        if (reply.ok)
            g_variant_get(reply.body.get(), "(b)", &owned);
        return owned;
    }
};

std::vector<std::string> Access::access_control_names()
{
    std::vector<std::string> owners;
    for (const char *name : {PUBLIC_NAME, INTERNAL_NAME, LEGACY_NAME, LEGACY_NAT_NAME}) {
        Reply owner =
            client_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetNameOwner", g_variant_new("(s)", name));
        const char *unique = nullptr;
        if (owner.ok)
            g_variant_get(owner.body.get(), "(&s)", &unique);
        owners.push_back(unique != nullptr ? unique : "");
    }
    Reply all = client_->call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "ListNames");
    std::vector<std::string> found;
    if (!all.ok)
        return found;
    g_autofree const gchar **names = nullptr;
    g_variant_get(all.body.get(), "(^a&s)", &names);
    for (const gchar **n = names; *n != nullptr; n++) {
        if ((*n)[0] != ':' || std::find(owners.begin(), owners.end(), *n) != owners.end())
            continue;
        Reply pid =
            client_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetConnectionUnixProcessID", g_variant_new("(s)", *n));
        guint32 value = 0;
        if (pid.ok)
            g_variant_get(pid.body.get(), "(u)", &value);
        if (value == (guint32)host_->pid())
            found.push_back(*n);
    }
    return found;
}

// One unprivileged gdbus call running in the background.
struct BackgroundCall {
    GSubprocess *process = nullptr;
    bool done = false;
    gint64 took_ms = -1;
    std::string err;
};

void on_call_done(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *call = static_cast<BackgroundCall *>(data);
    g_autofree gchar *err = nullptr;
    g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, nullptr, &err, nullptr);
    call->err = err != nullptr ? err : "";
    call->done = true;
}

// Starts SetFriendlyName as uid 65534 on the bus at address; FALSE when it could not start.
bool start_rename_as_nobody(BackgroundCall *call, const std::string &address)
{
    g_autoptr(GSubprocessLauncher) launcher =
        g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_PIPE);
    g_subprocess_launcher_setenv(launcher, "DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
    call->process = g_subprocess_launcher_spawn(
        launcher, nullptr, "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "gdbus",
        "call", "--system", "--dest", PUBLIC_NAME, "--object-path", PUBLIC_PATH, "--method",
        "com.tesk.UPnP.SetFriendlyName", "Nobody", nullptr);
    if (call->process == nullptr)
        return false;
    g_subprocess_communicate_utf8_async(call->process, nullptr, nullptr, on_call_done, call);
    return true;
}

// TRUE once polkit has been asked count times.
bool polkit_asked(test::DbusMock *polkit, int count)
{
    return test::wait_until(
        [&] {
            int asked = 0;
            for (const std::string &method : polkit->calls())
                asked += method == "CheckAuthorization";
            return asked == count;
        },
        4000);
}

TEST_F(Access, HungPolkitHoldsUpOnlyTheCallsThatWaitForIt)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to run callers as uid 65534";
    ASSERT_NO_FATAL_FAILURE(hang_polkit());

    std::vector<BackgroundCall> calls(10);
    gint64 start = g_get_monotonic_time();
    for (BackgroundCall &call : calls)
        ASSERT_TRUE(start_rename_as_nobody(&call, bus_->address()));
    // The host holds all ten checks: polkit has been asked ten times.
    EXPECT_TRUE(polkit_asked(polkit_, 10));

    // Meanwhile a reader is served at once.
    gint64 before_get = g_get_monotonic_time();
    Reply read = client_->get(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "FriendlyName");
    EXPECT_TRUE(read.ok) << read.describe();
    EXPECT_LT((g_get_monotonic_time() - before_get) / 1000, 1000);

    EXPECT_TRUE(test::wait_until(
        [&] {
            bool all = true;
            for (BackgroundCall &call : calls) {
                if (call.done && call.took_ms < 0)
                    call.took_ms = (g_get_monotonic_time() - start) / 1000;
                all = all && call.done;
            }
            return all;
        },
        20000));
    // Each is denied at polkit's bound (5 s), all of them together.
    for (BackgroundCall &call : calls) {
        EXPECT_NE(call.err.find(DENIED), std::string::npos) << call.err << host_->output();
        EXPECT_GE(call.took_ms, 4000);
        EXPECT_LE(call.took_ms, 9000);
        g_clear_object(&call.process);
    }
    EXPECT_EQ(test::read_file(root_.at(UPNP_FILE)), "UPNP_ENABLED='no'\nUPNP_FRIENDLYNAME='Lobby'");
    EXPECT_TRUE(host_->running()) << host_->output();
}

// The host stopped while a check waits: the caller is answered, and the host
// does not wait for polkit before it exits.
TEST_F(Access, StoppingWhileACheckWaitsAnswersTheCaller)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to run a caller as uid 65534";
    ASSERT_NO_FATAL_FAILURE(hang_polkit());
    BackgroundCall call;
    ASSERT_TRUE(start_rename_as_nobody(&call, bus_->address()));
    ASSERT_TRUE(polkit_asked(polkit_, 1));

    gint64 before = g_get_monotonic_time();
    EXPECT_EQ(host_->terminate(), 0) << host_->output();
    EXPECT_LT((g_get_monotonic_time() - before) / 1000, 3000);
    ASSERT_TRUE(test::wait_until([&] { return call.done; }));
    EXPECT_NE(call.err.find(DENIED), std::string::npos) << call.err;
    EXPECT_EQ(host_->output().find("critical"), std::string::npos) << host_->output();
    g_clear_object(&call.process);
    host_.reset();
}

TEST_F(Access, AStrayMessageToAccessControlLocksNobodyOut)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to run the sender and a caller as uid 65534";
    // A first check opens access control's connection.
    ASSERT_EQ(call_result(client_->call(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "Sync")), "ok");
    std::vector<std::string> names = access_control_names();
    ASSERT_FALSE(names.empty());

    // Any user may send a unicast signal; GLib cannot decode this body and
    // closes the connection it arrives on.
    for (const std::string &name : names) {
        CommandResult sent =
            run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "gdbus",
                         "emit", "--system", "--dest", name, "--object-path", "/x", "--signal",
                         "com.tesk.Stray.Bad", "[(@g 'sssss', @y 1), (@g 'v', @y 1)]", "''"},
                        {{"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()}, {"HOME", "/nonexistent"}});
        ASSERT_EQ(sent.status, 0) << sent.err;
    }

    // Root callers of the internal and legacy objects, and a caller polkit decides on.
    EXPECT_EQ(call_result(client_->call(INTERNAL_NAME, INTERNAL_PATH, INTERNAL_IFACE, "SetActive",
                                        g_variant_new("(b)", TRUE))),
              "ok");
    EXPECT_EQ(call_result(client_->set(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "Enabled",
                                       g_variant_new_boolean(TRUE))),
              "ok");
    EXPECT_EQ(call_result(client_->call(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "Sync")), "ok");
    allow_only("com.tesk.upnp.setfriendlyname");
    CommandResult renamed = rename_as_nobody("Nobody");
    EXPECT_EQ(renamed.status, 0) << renamed.err;
    EXPECT_EQ(test::read_file(root_.at(UPNP_FILE)),
              "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Nobody'");
    EXPECT_EQ(host_->output().find("DREL auth check error"), std::string::npos) << host_->output();
    // The dead connection was let go, not kept half-open.
    for (const std::string &name : names)
        EXPECT_TRUE(test::wait_until([&] { return !has_owner(name); })) << name;
}

// Rows differ only in whether the call allowed interactive authorization.
TEST_F(Access, PolkitMayInteractOnlyWhenTheCallAllowsIt)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to run a caller as uid 65534";
    allow_only("com.tesk.upnp.setfriendlyname");
    struct Case {
        bool interactive;
        const char *polkit_flags;
    } cases[] = {{false, "<uint32 0>"}, {true, "<uint32 1>"}, {false, "<uint32 0>"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.interactive ? "interactive" : "not interactive");
        polkit_->clear_calls();
        CommandResult renamed = rename_as_nobody(c.interactive ? "Asked" : "Quiet", c.interactive);
        EXPECT_EQ(renamed.status, 0) << renamed.err;
        VariantPtr calls = take(polkit_->raw_calls());
        std::string printed = print(calls);
        EXPECT_NE(printed.find("'CheckAuthorization'"), std::string::npos) << printed;
        // Each question has an id of its own, by which it can be withdrawn.
        EXPECT_NE(printed.find(std::string(c.polkit_flags) + ", <'drel-"), std::string::npos)
            << printed;
    }
}

// Writes now reach the objects' method handlers; what GDBus refused before
// they got there is still refused, in GDBus's own words, and asks no one.
TEST_F(Access, PropertyWritesGDBusRefusesAreRefusedAsBefore)
{
    const std::string invalid = "org.freedesktop.DBus.Error.InvalidArgs: ";
    struct Case {
        const char *dest;
        const char *path;
        const char *property;
        GVariant *(*value)();
        std::string reply;
    } cases[] = {
        {LEGACY_NAME, LEGACY_PATH, "Bogus", [] { return g_variant_new_boolean(TRUE); },
         invalid + "No such property \u201cBogus\u201d"},
        {LEGACY_NAME, LEGACY_PATH, "Enabled", [] { return g_variant_new_string("yes"); },
         invalid +
             "Error setting property \u201cEnabled\u201d: Expected type \u201cb\u201d but got "
             "\u201cs\u201d"},
        {LEGACY_NAT_NAME, LEGACY_NAT_PATH, "MaxPort", [] { return g_variant_new_uint32(80); },
         invalid +
             "Error setting property \u201cMaxPort\u201d: Expected type \u201ci\u201d but got "
             "\u201cu\u201d"},
        {PUBLIC_NAME, PUBLIC_PATH, "Enabled", [] { return g_variant_new_boolean(TRUE); },
         invalid + "Property \u201cEnabled\u201d is not writable"},
    };
    polkit_->clear_calls();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.property);
        const char *iface = c.dest == PUBLIC_NAME ? UPNP_IFACE : LEGACY_IFACE;
        EXPECT_EQ(call_result(client_->set(c.dest, c.path, iface, c.property, c.value())), c.reply);
    }
    EXPECT_EQ(polkit_->calls(), std::vector<std::string>{});
    EXPECT_EQ(host_->output().find("Unrecognized property"), std::string::npos) << host_->output();
}

} // namespace
