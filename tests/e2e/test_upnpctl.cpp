// upnpctl against the real plugin-host with the sandbox plug-in on a private
// system bus that applies our bus policy, with python-dbusmock standing in for
// the services the plug-in uses.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>

#include "harness.h"
#include "host_test.h"
#include "test_support.h"

namespace
{

using namespace e2e;

std::string upnpctl_binary()
{
    // BUILD_ROOT must be set in the environment, because a std::string cannot be built from the
    // null that g_getenv gives for a missing variable.
    return std::string(g_getenv("BUILD_ROOT")) + "/upnpctl/upnpctl";
}

// Puts setpriv in front of a command so that it runs as uid and gid 65534. Only root may switch
// like this, so the tests that use it skip themselves otherwise.
std::vector<std::string> as_nobody(std::vector<std::string> argv)
{
    // --clear-groups matters as much as the ids: without it the child would keep the supplementary
    // groups of root.
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return argv;
}

// One stream of a running child, read as it arrives.
struct Pipe {
    // A reference of its own, dropped by the destructor, so the stream lives as long as a read on
    // it may be out.
    GInputStream *stream = nullptr;
    std::string text;
    // Set at the end of the stream and also when a read fails; after it no further read is
    // started.
    bool eof = false;
    ~Pipe()
    {
        g_clear_object(&stream);
    }
};
using PipePtr = std::shared_ptr<Pipe>;

// Declared ahead because read_pipe and on_pipe_read call each other: each finished read starts the
// next one.
void read_pipe(const PipePtr &pipe);

// Runs from the main context, so text and eof change only while a test iterates it, for example
// inside wait_until.
void on_pipe_read(GObject *source, GAsyncResult *result, gpointer data)
{
    // Takes back the heap copy of the pointer that read_pipe made for this one read. It is freed
    // on each way out, and until then it keeps the Pipe alive even if the LiveCommand is already
    // gone.
    std::unique_ptr<PipePtr> holder(static_cast<PipePtr *>(data));
    g_autoptr(GBytes) bytes =
        g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr);
    // Null means the read failed, zero bytes mean the other end was closed. Both end the chain, so
    // a waiter on eof is not left hanging by an error.
    if (bytes == nullptr || g_bytes_get_size(bytes) == 0) {
        (*holder)->eof = true;
        return;
    }
    gsize size = 0;
    const char *data_bytes = static_cast<const char *>(g_bytes_get_data(bytes, &size));
    (*holder)->text.append(data_bytes, size);
    // The next read gets a new copy of the pointer, so the one held here can go at the return.
    read_pipe(*holder);
}

void read_pipe(const PipePtr &pipe)
{
    // At most 4096 bytes come per read, so a longer text arrives in several pieces and a reader of
    // text may see a part of a line. The copied PipePtr belongs to the callback, which must run
    // once for each call made here.
    g_input_stream_read_bytes_async(pipe->stream, 4096, G_PRIORITY_DEFAULT, nullptr, on_pipe_read,
                                    new PipePtr(pipe));
}

PipePtr open_pipe(GInputStream *stream)
{
    auto pipe = std::make_shared<Pipe>();
    // GSubprocess keeps ownership of the streams it hands out, hence the extra reference: the Pipe
    // may outlive the process object.
    pipe->stream = G_INPUT_STREAM(g_object_ref(stream));
    read_pipe(pipe);
    return pipe;
}

// A long-running upnpctl (monitor), its output collected while it runs.
class LiveCommand
{
  public:
    // Spawns the command and starts reading both of its streams. A failed spawn leaves the pipes
    // null, so a test must check spawned() before it uses out(), err() or a wait.
    LiveCommand(const std::vector<std::string> &argv, const std::string &bus_address)
    {
        g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(
            (GSubprocessFlags)(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
        // Set on the launcher, so only the child sees the private bus; the environment of the test
        // process stays as it was.
        g_subprocess_launcher_setenv(launcher, "DBUS_SYSTEM_BUS_ADDRESS", bus_address.c_str(),
                                     TRUE);
        // Pointers into the strings of argv, valid because argv outlives the spawn below. The null
        // at the end is the terminator that spawnv needs.
        std::vector<const char *> args;
        for (const auto &arg : argv)
            args.push_back(arg.c_str());
        args.push_back(nullptr);
        process_ = g_subprocess_launcher_spawnv(launcher, args.data(), nullptr);
        if (process_ == nullptr)
            return;
        // Both streams are drained from the start; a child that filled a pipe nobody reads would
        // block in its write.
        out_ = open_pipe(g_subprocess_get_stdout_pipe(process_));
        err_ = open_pipe(g_subprocess_get_stderr_pipe(process_));
    }
    // Leaves no child behind when a test stops early at a failed assertion: a command that still
    // runs is killed, then waited for, and only then is the process object released.
    ~LiveCommand()
    {
        if (process_ == nullptr)
            return;
        // An open pipe is taken as the sign that the child still runs. When both are at their end
        // it is leaving by itself and needs no kill.
        if (!(out_->eof && err_->eof))
            g_subprocess_force_exit(process_);
        wait_exit();
        g_object_unref(process_);
    }
    // A copy would hold the same process without a reference of its own, and both destructors
    // would release it.
    LiveCommand(const LiveCommand &) = delete;
    LiveCommand &operator=(const LiveCommand &) = delete;

    bool spawned() const
    {
        return process_ != nullptr;
    }
    const std::string &out() const
    {
        return out_->text;
    }
    const std::string &err() const
    {
        return err_->text;
    }
    // Searches everything received so far, not just what is new, so a text that came earlier
    // satisfies the wait at once. Successive waits need texts that differ, such as "service
    // started" and then "service stopped".
    bool wait_for_err(const std::string &text)
    {
        return test::wait_until([&] { return err().find(text) != std::string::npos; }, 10000);
    }
    // Waits for at least count lines; a test that wants no more than that compares the exact
    // number afterwards.
    bool wait_for_out_lines(size_t count)
    {
        return test::wait_until([&] { return lines().size() >= count; }, 10000);
    }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        g_auto(GStrv) split = g_strsplit(out().c_str(), "\n", -1);
        // Stops at the first empty piece, which is the one after the last newline: "a\nb\n" splits
        // into "a", "b" and "", and gives two lines. Empty output gives none.
        for (gchar **line = split; *line && **line; line++)
            result.push_back(*line);
        return result;
    }
    void send(int signal_number)
    {
        g_subprocess_send_signal(process_, signal_number);
    }
    // The exit status once both pipes are closed and the child is gone; -1
    // on timeout or a death by signal.
    int wait_exit()
    {
        // Waiting for the end of both streams first means that out() and err() are complete once
        // this returns an exit status. It also keeps the main context running, which the reads
        // need.
        if (!test::wait_until([&] { return out_->eof && err_->eof; }, 10000))
            return -1;
        // Blocks without running the main context, which is acceptable here because nothing is
        // left to read.
        g_subprocess_wait(process_, nullptr, nullptr);
        // The exit status is defined only for a child that exited by itself, so that is asked
        // first. A monitor killed by SIGINT instead of handling it therefore shows as -1, not as
        // 0.
        return g_subprocess_get_if_exited(process_) ? g_subprocess_get_exit_status(process_) : -1;
    }

  private:
    GSubprocess *process_ = nullptr;
    // Shared with the read in flight, which holds its own copy of the pointer.
    PipePtr out_;
    PipePtr err_;
};

// The flags of each CheckAuthorization the polkit stand-in was asked so far.
std::vector<guint32> polkit_flags(test::DbusMock *polkit)
{
    std::vector<guint32> flags;
    // Each recorded call is a timestamp, a method name and the list of its arguments. A reply of
    // another type gives an empty list, so a test that polls this simply asks again.
    VariantPtr calls = take(polkit->raw_calls());
    if (!calls || !g_variant_is_of_type(calls.get(), G_VARIANT_TYPE("a(tsav)")))
        return flags;
    for (gsize i = 0; i < g_variant_n_children(calls.get()); i++) {
        const char *method = nullptr;
        g_autoptr(GVariant) args = nullptr;
        // The timestamp is skipped with the null. The method name is borrowed from calls, while
        // args is a new reference that is released at the end of each turn.
        g_variant_get_child(calls.get(), i, "(t&s@av)", nullptr, &method, &args);
        // The flags are the fourth argument of CheckAuthorization, index 3, after the subject, the
        // action and the details. The length is checked before that index is used.
        if (g_strcmp0(method, "CheckAuthorization") != 0 || g_variant_n_children(args) < 4)
            continue;
        // The arguments are an array of variants, so the element is still a box and the number has
        // to be taken out of it.
        g_autoptr(GVariant) boxed = g_variant_get_child_value(args, 3);
        g_autoptr(GVariant) flag = g_variant_get_variant(boxed);
        if (g_variant_is_of_type(flag, G_VARIANT_TYPE_UINT32))
            flags.push_back(g_variant_get_uint32(flag));
    }
    return flags;
}

class Upnpctl : public HostTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(set_up_world());
    }

    void TearDown() override
    {
        // Null when a test never started the host, or ended it itself and reset the pointer. A
        // test that kills the host on purpose must do that reset, or the check here would judge
        // the killed process.
        if (host_) {
            EXPECT_EQ(unclean_exit(host_.get()), "");
        }
    }

    // upnpctl with these arguments on the test's bus (named by the environment).
    CommandResult upnpctl(std::vector<std::string> args, bool nobody = false)
    {
        // The binary goes in first, so that as_nobody can then put setpriv ahead of it: setpriv
        // with its options, upnpctl, then the arguments.
        args.insert(args.begin(), upnpctl_binary());
        return run_command(nobody ? as_nobody(args) : args,
                           {{"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()}});
    }

    // A change by the test's own client on the public object.
    void change(const char *iface, const char *method, GVariant *args = nullptr)
    {
        // A refused change is reported but does not stop the test, so later mismatches may only be
        // a consequence of this one.
        Reply reply = client_->call(PUBLIC_NAME, PUBLIC_PATH, iface, method, args);
        EXPECT_TRUE(reply.ok) << reply.describe();
    }

    // Gives the value in GVariant's text form, so strings carry quotes. An error comes back as
    // text too, and the failed comparison then shows the D-Bus error in place of a value.
    std::string read(const char *iface, const char *property)
    {
        Reply reply = client_->get(PUBLIC_NAME, PUBLIC_PATH, iface, property);
        return reply.ok ? print(reply.value) : reply.error_name + ": " + reply.error_message;
    }
};

// Names the case in a failure message. The quotes make an empty argument visible: clearing the
// router reads upnpctl 'nat' 'router' ''.
std::string describe(const std::vector<std::string> &args)
{
    std::string text = "upnpctl";
    for (const auto &arg : args)
        text += " '" + arg + "'";
    return text;
}

TEST_F(Upnpctl, CommandsChangeTheSettingsAndPrintTheServicesRefusals)
{
    start_host();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err; // all of stderr
        const char *iface;
        const char *property;
        std::string value; // the property afterwards
    };
    // The order counts, since all cases run against one host. A refused case expects the value
    // that an earlier case left: after ports 1 to 65535 were accepted, the reversed pair 2000 and
    // 1000 is refused and the range is still 1 to 65535.
    const std::vector<Case> cases = {
        {{"set-name", "Living Room"}, 0, "", UPNP_IFACE, "FriendlyName", "'Living Room'"},
        {{"set-name", "It's mine"},
         1,
         "upnpctl: could not set the friendly name: Invalid 'friendlyname' value\n",
         UPNP_IFACE,
         "FriendlyName",
         "'Living Room'"},
        // A name that looks like an option.
        {{"set-name", "--", "-x-"}, 0, "", UPNP_IFACE, "FriendlyName", "'-x-'"},
        {{"disable"}, 0, "", UPNP_IFACE, "Enabled", "false"},
        {{"enable"}, 0, "", UPNP_IFACE, "Enabled", "true"},
        {{"nat", "enable"}, 0, "", NAT_IFACE, "Enabled", "true"},
        {{"nat", "disable"}, 0, "", NAT_IFACE, "Enabled", "false"},
        {{"nat", "router", "192.0.2.1"}, 0, "", NAT_IFACE, "Router", "'192.0.2.1'"},
        {{"nat", "router", "192.0.2.300"},
         1,
         "upnpctl: could not set the router: Invalid 'router' value\n",
         NAT_IFACE,
         "Router",
         "'192.0.2.1'"},
        {{"nat", "router", ""}, 0, "", NAT_IFACE, "Router", "''"},
        {{"nat", "ports", "1000", "2000"},
         0,
         "",
         NAT_IFACE,
         "PortRange",
         "(uint32 1000, uint32 2000)"},
        {{"--json", "nat", "ports", "1", "65535"},
         0,
         "",
         NAT_IFACE,
         "PortRange",
         "(uint32 1, uint32 65535)"},
        {{"nat", "ports", "2000", "1000"},
         1,
         "upnpctl: could not set the port range: Invalid 'portrange' value\n",
         NAT_IFACE,
         "PortRange",
         "(uint32 1, uint32 65535)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(describe(c.args));
        CommandResult result = upnpctl(c.args);
        EXPECT_EQ(result.status, c.status);
        // A change prints nothing on success, with --json as well, and a refusal goes to stderr
        // alone.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(read(c.iface, c.property), c.value);
    }
    // The sum of all the cases: "It's mine" was refused, so -x- is the last name accepted, and
    // disable was followed by enable. This also shows that the changes reached the file and not
    // just the properties.
    EXPECT_EQ(test::read_file(root_.at(UPNP_FILE)), "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='-x-'");
    // The refused values must not have brought the host down.
    EXPECT_TRUE(host_->running()) << host_->output();
}

// The JSON parsed back by Python, compared with the properties read over D-Bus.
std::string json_matches(const std::string &json, const std::vector<std::string> &expected)
{
    // Takes the JSON as its first argument and then eight strings: Enabled, FriendlyName, the NAT
    // Enabled, Active, Router, ExternalIPAddress, and the lowest and highest port. They are turned
    // into booleans and integers before the comparison, so a JSON string "true" does not pass for
    // true. The key lists must match exactly; of Daemon only the presence is checked.
    const char *script =
        "import json, sys\n"
        "d = json.loads(sys.argv[1])\n"
        "n = d['NATTraversal']\n"
        "e = sys.argv[2:]\n"
        "keys = sorted(d) == ['Daemon', 'Enabled', 'FriendlyName', 'NATTraversal'] and sorted(n) "
        "== "
        "['Active', 'Enabled', 'ExternalIPAddress', 'PortRange', 'Router']\n"
        "got = [d['Enabled'], d['FriendlyName'], n['Enabled'], n['Active'], n['Router'], "
        "n['ExternalIPAddress'], n['PortRange']]\n"
        "want = [e[0] == 'true', e[1], e[2] == 'true', e[3] == 'true', e[4], e[5], "
        "[int(e[6]), int(e[7])]]\n"
        "print('same' if keys and got == want else 'differs: %r %r' % (got, want))\n";
    // The JSON and the expected values travel as arguments, not as parts of the script, so quotes
    // and backslashes in the name need no escaping.
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script, json};
    argv.insert(argv.end(), expected.begin(), expected.end());
    CommandResult result = run_command(argv);
    // With stderr added, a Python error such as invalid JSON or a missing key ends up in the
    // result, which then cannot equal "same\n".
    return result.out + result.err;
}

TEST_F(Upnpctl, StatusShowsEveryPropertyAsTextAndAsJson)
{
    start_host();
    // A name that JSON must escape, and the daemon's own report of NAT traversal.
    const std::string name = "Say \"hi\" \\ Zoë";
    change(UPNP_IFACE, "SetFriendlyName", g_variant_new("(s)", name.c_str()));
    change(NAT_IFACE, "Enable");
    ASSERT_TRUE(client_
                    ->call(INTERNAL_NAME, INTERNAL_PATH, INTERNAL_IFACE, "SetActive",
                           g_variant_new("(b)", TRUE))
                    .ok);
    // No mapping is really made; the test plays the daemon's part on the internal object so that
    // the status has an address to show.
    ASSERT_TRUE(client_
                    ->call(INTERNAL_NAME, INTERNAL_PATH, INTERNAL_IFACE, "SetExternalIPAddress",
                           g_variant_new("(s)", "198.51.100.7"))
                    .ok);

    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Labels are right-aligned to 16 columns, the length of "External address". The name appears
    // raw here, quotes and backslash included, and an empty router is shown as a dash.
    const std::string enabled_text = "            UPnP: enabled\n"
                                     "   Friendly name: " +
                                     name +
                                     "\n"
                                     "   NAT traversal: enabled (active)\n"
                                     "          Router: -\n"
                                     "External address: 198.51.100.7\n"
                                     "      Port range: 32768-65535\n"
                                     "     UPnP daemon: active\n";
    // Expected after the changes and the StopUnit further down. The test never takes back the
    // Active flag or the external address it reported itself, yet both must be gone by then.
    const std::string disabled_text = "            UPnP: disabled\n"
                                      "   Friendly name: " +
                                      name +
                                      "\n"
                                      // The daemon stopped: no mapping is left.
                                      "   NAT traversal: disabled (not active)\n"
                                      "          Router: 192.0.2.1\n"
                                      "External address: -\n"
                                      "      Port range: 1000-2000\n"
                                      "     UPnP daemon: inactive\n";
    // The daemon's state as the service manager reports it, set here so it
    // does not depend on this machine's network.
    auto unit = [&](const char *method) {
        Reply reply = client_->call("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                    "org.freedesktop.systemd1.Manager", method,
                                    g_variant_new("(ss)", "upnp.service", "replace"));
        EXPECT_TRUE(reply.ok) << reply.describe();
    };
    // Needed before the first comparison, whose last line says that the daemon is active.
    unit("StartUnit");
    // No arguments at all must give the same output as the status command.
    for (const Case &c : std::vector<Case>{{{}, enabled_text}, {{"status"}, enabled_text}}) {
        SCOPED_TRACE(describe(c.args));
        CommandResult result = upnpctl(c.args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
    }

    // From here on every value differs from the first half except the name, so output that was
    // merely fixed or stale would fail.
    change(UPNP_IFACE, "Disable");
    change(NAT_IFACE, "Disable");
    change(NAT_IFACE, "SetRouter", g_variant_new("(s)", "192.0.2.1"));
    change(NAT_IFACE, "SetPortRange", g_variant_new("(uu)", 1000, 2000));
    unit("StopUnit");
    CommandResult text = upnpctl({"status"});
    EXPECT_EQ(text.out, disabled_text);
    // Output that cannot be written fails the command.
    CommandResult full =
        run_command({"bash", "-c", "exec \"$0\" status >/dev/full", upnpctl_binary()},
                    {{"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()}});
    // /dev/full can be opened but refuses each write for lack of space, so the error shows up only
    // when the output is written. The binary reaches bash as $0, which spares the script from
    // quoting its path.
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "upnpctl: could not write the status: No space left on device\n");

    // --json before or after the command; the values as D-Bus gives them.
    auto text_of = [&](const char *iface, const char *property) {
        // Gives a property as the bare text that json_matches expects: true or false for a
        // boolean, the plain string otherwise. It suits only those two types, which is why
        // PortRange is read separately below.
        Reply reply = client_->get(PUBLIC_NAME, PUBLIC_PATH, iface, property);
        if (!reply.ok)
            return std::string("(error)");
        if (g_variant_is_of_type(reply.value.get(), G_VARIANT_TYPE_BOOLEAN))
            return std::string(g_variant_get_boolean(reply.value.get()) ? "true" : "false");
        return std::string(g_variant_get_string(reply.value.get(), nullptr));
    };
    Reply range = client_->get(PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE, "PortRange");
    ASSERT_TRUE(range.ok) << range.describe();
    guint32 min = 0;
    guint32 max = 0;
    g_variant_get(range.value.get(), "(uu)", &min, &max);
    // The order must be the one in which the script of json_matches takes its arguments.
    const std::vector<std::string> over_dbus = {text_of(UPNP_IFACE, "Enabled"),
                                                text_of(UPNP_IFACE, "FriendlyName"),
                                                text_of(NAT_IFACE, "Enabled"),
                                                text_of(NAT_IFACE, "Active"),
                                                text_of(NAT_IFACE, "Router"),
                                                text_of(NAT_IFACE, "ExternalIPAddress"),
                                                std::to_string(min),
                                                std::to_string(max)};
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"status", "--json"}, {"--json", "status"}, {"--json"}}) {
        SCOPED_TRACE(describe(args));
        CommandResult json = upnpctl(args);
        EXPECT_EQ(json.status, 0) << json.err;
        // The whole object stands on a single line, ended by one newline.
        EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
        EXPECT_EQ(json_matches(json.out, over_dbus), "same\n") << json.out;
    }
}

TEST_F(Upnpctl, UsageErrorsAreFoundBeforeAnyConnection)
{
    // A socket of our own that counts who connects; it drops each connection.
    const std::string socket_path = root_.path() + "/listener";
    g_autoptr(GSocketService) service = g_socket_service_new();
    g_autoptr(GSocketAddress) address = g_unix_socket_address_new(socket_path.c_str());
    ASSERT_TRUE(g_socket_listener_add_address(G_SOCKET_LISTENER(service), address,
                                              G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
                                              nullptr, nullptr, nullptr));
    // Raised by the handler below, which runs only when the main context is dispatched; a
    // connection waiting in the socket's queue is not counted yet.
    int connections = 0;
    g_signal_connect(service, "incoming",
                     G_CALLBACK(+[](GSocketService *, GSocketConnection *, GObject *,
                                    gpointer count) -> gboolean {
                         // The handler takes no reference to the connection, so the service lets
                         // go of it after the signal and upnpctl sees it closed.
                         ++*static_cast<int *>(count);
                         return FALSE;
                     }),
                     &connections);
    g_socket_service_start(service);
    // Points upnpctl at the listener, so that any attempt to reach a bus is seen here.
    const std::string bus_option = "--address=unix:path=" + socket_path;

    // Runs upnpctl against the listener and stores in made how many connections that one run
    // caused.
    auto run = [&](const std::vector<std::string> &args, int *made) {
        std::vector<std::string> argv = {upnpctl_binary(), bus_option};
        argv.insert(argv.end(), args.begin(), args.end());
        int before = connections;
        CommandResult result = run_command(argv);
        // A connection made is accepted once what is ready has been dispatched.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        // Status 1 means that upnpctl got past its arguments and tried the bus, so a connection is
        // due and may be waited for. With any other status none is expected, and waiting would
        // only cost time.
        if (result.status == 1)
            test::wait_until([&] { return connections > before; }, 5000);
        *made = connections - before;
        return result;
    };

    struct UsageCase {
        std::vector<std::string> args;
        std::string err; // the first line of stderr
    };
    const std::string arity = "upnpctl: wrong number of arguments; usage: upnpctl ";
    const std::string port = "not a number from 1 to 65535";
    // The ports probe the edges: 0 and 65536 lie just outside the range. "0x10" and " 2000" would
    // get past a lenient number parser, which reads the first as 16 and skips the space in the
    // second. The "--" lets -1 arrive as a port and not as an unknown option.
    const std::vector<UsageCase> usage_errors = {
        {{"frobnicate"}, "upnpctl: unknown command 'frobnicate'"},
        {{"nat"}, "upnpctl: 'nat' needs one of: enable, disable, router, ports"},
        {{"nat", "open"}, "upnpctl: unknown command 'nat open'"},
        {{"set-name"}, arity + "set-name NAME"},
        {{"set-name", "a", "b"}, arity + "set-name NAME"},
        {{"enable", "now"}, arity + "enable"},
        {{"help", "set-name"}, arity + "help"},
        {{"status", "--json", "extra"}, arity + "status"},
        {{"nat", "router"}, arity + "nat router ADDRESS"},
        {{"nat", "ports", "1000"}, arity + "nat ports MIN MAX"},
        {{"nat", "ports", "0", "2000"}, "upnpctl: invalid port '0': " + port},
        {{"nat", "ports", "1000", "65536"}, "upnpctl: invalid port '65536': " + port},
        {{"nat", "ports", "0x10", "2000"}, "upnpctl: invalid port '0x10': " + port},
        {{"nat", "ports", "1000", " 2000"}, "upnpctl: invalid port ' 2000': " + port},
        {{"nat", "ports", "--", "-1", "2000"}, "upnpctl: invalid port '-1': " + port},
        {{"--bogus"}, "upnpctl: Unknown option --bogus"},
    };
    for (const UsageCase &c : usage_errors) {
        SCOPED_TRACE(describe(c.args));
        int made = 0;
        CommandResult result = run(c.args, &made);
        // Status 2 marks a wrong command line; 1 is kept for a correct command that failed.
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err + "\nTry 'upnpctl --help' for more information.\n");
        // The error must come from the arguments alone, without asking a bus first.
        EXPECT_EQ(made, 0);
    }

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out; // a part of stdout
        std::string err; // the start of stderr; the rest is GIO's reason
        int connections;
    };
    const std::string unreachable = "upnpctl: could not connect to the bus at unix:path=";
    // The first three only print text and must not connect. The last two have correct arguments
    // and connect once, which also proves that the listener would have noticed a connection in the
    // cases above.
    const std::vector<Case> cases = {
        {{"--version"}, 0, "upnpctl 1.", "", 0},
        {{"--help"}, 0, "nat ports MIN MAX", "", 0},
        {{"help"}, 0, "  --no-ask-password ", "", 0},
        // The same address is used once the command line is right.
        {{"status"}, 1, "", unreachable + socket_path + ": ", 1},
        {{"nat", "ports", "1000", "2000"}, 1, "", unreachable + socket_path + ": ", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(describe(c.args));
        int made = 0;
        CommandResult result = run(c.args, &made);
        EXPECT_EQ(result.status, c.status);
        // An empty expected part is found in any output, so for the two failing commands this line
        // checks nothing.
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
        EXPECT_EQ(result.err.substr(0, c.err.size()), c.err);
        // An empty prefix matches every text, so without this line an unexpected message beside
        // --version or --help would go unnoticed.
        EXPECT_EQ(result.err.empty(), c.err.empty()) << result.err;
        EXPECT_EQ(made, c.connections);
    }
    g_socket_service_stop(service);
}

TEST_F(Upnpctl, ServiceAbsentServiceRestartedAndBusGoneArePlainSentences)
{
    // No host: nothing owns com.tesk.UPnP.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // One read, one call without arguments and one with: the first half of the sentence names the
    // operation, the reason stays the same.
    const std::vector<Case> cases = {
        {{"status"}, "upnpctl: could not read the UPnP status: the UPnP service is not running\n"},
        {{"enable"}, "upnpctl: could not enable UPnP: the UPnP service is not running\n"},
        {{"nat", "router", "192.0.2.1"},
         "upnpctl: could not set the router: the UPnP service is not running\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(describe(c.args));
        CommandResult result = upnpctl(c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }

    // A monitor waits for the service, says when it comes and goes, and ends
    // with status 1 when the bus goes away.
    LiveCommand monitor({upnpctl_binary(), "monitor"}, bus_->address());
    ASSERT_TRUE(monitor.spawned());
    // The monitor must have noticed the absence before the host starts; otherwise the line about
    // waiting might never be printed and the full comparison at the end would fail.
    ASSERT_TRUE(monitor.wait_for_err("waiting for it\n")) << monitor.err();
    start_host();
    ASSERT_TRUE(monitor.wait_for_err("service started\n")) << monitor.err();
    EXPECT_EQ(unclean_exit(host_.get()), "");
    // The host has already been stopped and checked, so TearDown must not do it again.
    host_.reset();
    ASSERT_TRUE(monitor.wait_for_err("service stopped\n")) << monitor.err();
    // The client is released before the bus that it is connected to; it is the loss of the bus
    // that ends the monitor.
    client_.reset();
    bus_.reset();
    EXPECT_EQ(monitor.wait_exit(), 1);
    // The complete stderr in order. Each wait above held the test until the monitor had seen one
    // step, so no line can be missing or swapped.
    EXPECT_EQ(monitor.err(), "Monitoring com.tesk.UPnP on /com/tesk/UPnP; Ctrl-C ends it.\n"
                             "upnpctl: the UPnP service is not running; waiting for it\n"
                             "upnpctl: the UPnP service started\n"
                             "upnpctl: the UPnP service stopped\n"
                             "upnpctl: the bus connection closed\n");
    // Notices about the service go to stderr, which leaves stdout to the property changes, and
    // there were none.
    EXPECT_EQ(monitor.out(), "");
}

// The bus daemon hands on the service manager's refusal to start a unit that
// is not enabled: the activation name is the alias that enabling creates.
TEST_F(Upnpctl, ActivationOfAUnitNotEnabledSaysWhatToDo)
{
    // Owns the public name in place of the host, which is not started in this test.
    test::DbusMock *refusing = bus_->start_mock(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE);
    ASSERT_NE(refusing, nullptr) << bus_->error();
    // The error name is what matters: status reads the properties with GetAll and gets NoSuchUnit,
    // the same error a caller would see if the activation had failed.
    ASSERT_TRUE(refusing->add_method(
        "org.freedesktop.DBus.Properties", "GetAll", "s", "a{sv}",
        "raise dbus.exceptions.DBusException('Unit dbus-com.tesk.UPnP.service not found.', "
        "name='org.freedesktop.systemd1.NoSuchUnit')"))
        << refusing->last_error();
    CommandResult result = upnpctl({"status"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "upnpctl: could not read the UPnP status: the UPnP service is not "
                          "running and its unit is not enabled (systemctl enable --now "
                          "upnp-plugin-host)\n");
}

// The rest of line after a leading match of pattern, or the whole line marked.
std::string after_time_stamp(const std::string &line, const std::string &pattern)
{
    // The rest is a named group because the time pattern has groups of its own, which would shift
    // a group number.
    std::string anchored = "^" + pattern + "(?<rest>.*)$";
    g_autoptr(GRegex) regex =
        g_regex_new(anchored.c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT, nullptr);
    g_autoptr(GMatchInfo) match = nullptr;
    // A pattern that does not compile is treated like a line that does not match; the marked line
    // then fails the comparison and shows itself in full.
    if (regex == nullptr || !g_regex_match(regex, line.c_str(), G_REGEX_MATCH_DEFAULT, &match))
        return "(no time stamp) " + line;
    g_autofree gchar *rest = g_match_info_fetch_named(match, "rest");
    // The return value copies the text before g_autofree releases it.
    return rest;
}

TEST_F(Upnpctl, MonitorPrintsChangesMadeByAnotherClientUntilInterrupted)
{
    start_host();
    // Two monitors watch the same changes at once, one for each output format.
    LiveCommand text({upnpctl_binary(), "monitor"}, bus_->address());
    LiveCommand json({upnpctl_binary(), "monitor", "--json"}, bus_->address());
    ASSERT_TRUE(text.spawned() && json.spawned());
    // Both must be listening before the first change, since a change made earlier would not be
    // reported to them.
    ASSERT_TRUE(text.wait_for_err("Monitoring com.tesk.UPnP")) << text.err();
    ASSERT_TRUE(json.wait_for_err("Monitoring com.tesk.UPnP")) << json.err();

    change(UPNP_IFACE, "SetFriendlyName", g_variant_new("(s)", "Kitchen"));
    // The service reports a port range change once per stored port.
    change(NAT_IFACE, "SetPortRange", g_variant_new("(uu)", 1000, 2000));
    // Changes of the legacy objects are not the public object's.
    ASSERT_TRUE(client_
                    ->set(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "FriendlyName",
                          g_variant_new_bytestring("Hall"))
                    .ok);
    // Last on purpose: once its line has arrived, a line wrongly printed for the legacy change
    // before it would have arrived too and would spoil the count.
    change(UPNP_IFACE, "Disable");

    // The fraction of a second is optional, and the zone may be Z or an offset in hours and
    // minutes.
    const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))";
    // The range appears twice, and both times with the final pair: a first line such as (1000,
    // 65535) would mean that a half-made change had been announced.
    const std::vector<std::string> text_lines = {
        "com.tesk.UPnP FriendlyName 'Kitchen'",
        "com.tesk.UPnP.NATTraversal PortRange (1000, 2000)",
        "com.tesk.UPnP.NATTraversal PortRange (1000, 2000)",
        "com.tesk.UPnP Enabled false",
    };
    // What is left of each object once its opening brace and time member have been cut off by
    // after_time_stamp.
    const std::vector<std::string> json_lines = {
        R"("interface": "com.tesk.UPnP", "property": "FriendlyName", "value": "Kitchen"})",
        R"("interface": "com.tesk.UPnP.NATTraversal", "property": "PortRange", "value": [1000, 2000]})",
        R"("interface": "com.tesk.UPnP.NATTraversal", "property": "PortRange", "value": [1000, 2000]})",
        R"("interface": "com.tesk.UPnP", "property": "Enabled", "value": false})",
    };
    struct Case {
        LiveCommand *monitor;
        std::string prefix; // before the time, then after it
        std::string separator;
        std::vector<std::string> lines;
        int stop_signal;
    };
    // Each monitor gets a different signal, and both signals must end it in an orderly way with
    // status 0.
    for (const Case &c :
         std::vector<Case>{{&text, "", " ", text_lines, SIGINT},
                           {&json, R"(\{"time": ")", R"(", )", json_lines, SIGTERM}}) {
        ASSERT_TRUE(c.monitor->wait_for_out_lines(c.lines.size())) << c.monitor->out();
        std::vector<std::string> lines = c.monitor->lines();
        // The wait is content with more lines than asked for, so this catches an extra one. It
        // must stop the test, because the loop below uses the same index for both lists.
        ASSERT_EQ(lines.size(), c.lines.size()) << c.monitor->out();
        for (size_t i = 0; i < lines.size(); i++)
            EXPECT_EQ(after_time_stamp(lines[i], c.prefix + time + c.separator), c.lines[i]);
        c.monitor->send(c.stop_signal);
        EXPECT_EQ(c.monitor->wait_exit(), 0) << c.monitor->err();
    }
}

TEST_F(Upnpctl, UnprivilegedOperatorIsRefusedUntilPolkitAllows)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to run upnpctl as uid 65534";
    start_host();
    const std::string denied = "upnpctl: could not set the friendly name: Operation not allowed\n";
    CommandResult refused = upnpctl({"set-name", "Nobody"}, true);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, denied);
    CommandResult nat_refused = upnpctl({"nat", "ports", "1000", "2000"}, true);
    EXPECT_EQ(nat_refused.status, 1);
    EXPECT_EQ(nat_refused.err, "upnpctl: could not set the port range: Operation not allowed\n");
    // The refused call changed nothing: this is still the name from before it.
    EXPECT_EQ(read(UPNP_IFACE, "FriendlyName"), "'Lobby'");

    // Reading needs no right.
    CommandResult status = upnpctl({"status"}, true);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("Friendly name: Lobby\n"), std::string::npos) << status.out;

    // Grants this one action, so the refusal of disable at the end shows that each right is
    // checked by itself.
    allow_only("com.tesk.upnp.setfriendlyname");
    CommandResult allowed = upnpctl({"set-name", "Nobody"}, true);
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(read(UPNP_IFACE, "FriendlyName"), "'Nobody'");
    CommandResult other = upnpctl({"disable"}, true);
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err, "upnpctl: could not disable UPnP: Operation not allowed\n");
}

TEST_F(Upnpctl, ServiceDyingMidCallIsAPlainSentence)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to run upnpctl as uid 65534";
    start_host();
    // The host's access check for an unprivileged caller waits on polkit.
    ASSERT_NO_FATAL_FAILURE(hang_polkit());
    // Runs unprivileged because only then does the host have to ask polkit, which now never
    // answers; the call stays open for as long as the test needs.
    LiveCommand rename(as_nobody({upnpctl_binary(), "set-name", "Never"}), bus_->address());
    ASSERT_TRUE(rename.spawned());
    // Once polkit has been asked, the call is known to be inside the host. A kill before that
    // could find upnpctl without a pending call and lead to a different message.
    ASSERT_TRUE(test::wait_until([&] { return polkit_flags(polkit_).size() == 1; }, 10000));

    // SIGKILL leaves the host no chance to answer or to refuse the call on its way out.
    kill(host_->pid(), SIGKILL);
    host_->wait_exit();
    // Keeps TearDown from judging a host that was killed on purpose.
    host_.reset();
    EXPECT_EQ(rename.wait_exit(), 1);
    // The wording differs from "is not running": the request had been delivered, so the caller
    // cannot take it for granted that nothing was done.
    EXPECT_EQ(rename.err(),
              "upnpctl: could not set the friendly name: the UPnP service ended without "
              "answering\n");
}

TEST_F(Upnpctl, PolkitMayAskTheOperatorOnlyForCallsThatAllowIt)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to run callers as uid 65534";
    start_host();
    allow_only("com.tesk.upnp.setfriendlyname");

    // Three callers ask for the same permitted action, and the flags compared below stand in the
    // order of these calls: 1 for plain upnpctl, 0 for gdbus, 0 for upnpctl with
    // --no-ask-password.
    CommandResult by_upnpctl = upnpctl({"set-name", "Asked"}, true);
    EXPECT_EQ(by_upnpctl.status, 0) << by_upnpctl.err;
    // The comparison case: a client that does not say that it can wait for a password prompt.
    CommandResult by_gdbus = call_as_nobody(bus_->address(), PUBLIC_NAME, PUBLIC_PATH,
                                            "com.tesk.UPnP.SetFriendlyName", {"Plain"});
    EXPECT_EQ(by_gdbus.status, 0) << by_gdbus.err;
    CommandResult quiet = upnpctl({"--no-ask-password", "set-name", "Quiet"}, true);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    // polkit's AllowUserInteraction is flag 1.
    EXPECT_EQ(polkit_flags(polkit_), (std::vector<guint32>{1, 0, 0}));
    // All three calls were allowed, so the last name stands; the flag affects whether polkit may
    // ask, not the right itself.
    EXPECT_EQ(read(UPNP_IFACE, "FriendlyName"), "'Quiet'");
}

// Needs neither a bus nor a host, so it is a plain test without the fixture.
TEST(UpnpctlFiles, BashCompletionOffersCommandsAndOptions)
{
    const std::string completion = source_file("upnpctl/upnpctl.bash-completion");
    struct Case {
        std::string line; // the words up to the cursor, the last one being completed
        std::string offered;
    };
    // Options before the command, and the value that follows --address, must not be taken for the
    // command. An empty offer is right where free text or a number is due.
    const std::vector<Case> cases = {
        {"upnpctl ", "disable enable help monitor nat set-name status"},
        {"upnpctl s", "set-name status"},
        {"upnpctl --json nat ", "disable enable ports router"},
        {"upnpctl --address unix:path=/x nat r", "router"},
        {"upnpctl nat ports ", ""},
        {"upnpctl status --j", "--json"},
        {"upnpctl --address ", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // COMP_WORDS as bash splits the line; an empty last word when it ends in a space.
        std::string script = "source '" + completion +
                             "'\n"
                             "read -ra COMP_WORDS <<< \"$1\"\n"
                             "[[ $1 == *' ' ]] && COMP_WORDS+=('')\n"
                             "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                             "_upnpctl\n"
                             "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | xargs\n";
        // The second bash becomes $0 and the line becomes $1, so the line is not parsed as part of
        // the script.
        CommandResult result = run_command({"bash", "-c", script, "bash", c.line});
        EXPECT_EQ(result.status, 0) << result.err;
        // The script sorts the offers and xargs joins them with spaces, so their order in the
        // completion file does not matter. With no offer, xargs still runs echo once and prints a
        // bare newline, which matches "" plus "\n".
        EXPECT_EQ(result.out, c.offered + "\n");
        // Catches errors from sourcing the file or calling the function, which the status does not
        // show because later commands in the script succeed.
        EXPECT_EQ(result.err, "");
    }
}

// The daemon's page too: both are what an operator reads first.
TEST(UpnpctlFiles, ManPagesRenderWithoutWarnings)
{
    if (!g_file_test("/usr/bin/groff", G_FILE_TEST_IS_EXECUTABLE))
        GTEST_SKIP() << "groff is not installed";
    for (const char *page : {"upnpctl/upnpctl.1", "upnpd/upnpd.8"}) {
        // -ww turns on all warnings and -z suppresses the formatted page, so only complaints are
        // left.
        CommandResult result = run_command({"groff", "-man", "-ww", "-z", source_file(page)});
        EXPECT_EQ(result.status, 0) << page;
        // groff can warn and still exit with 0, so the status alone would not be enough.
        EXPECT_EQ(result.err, "") << page;
    }
}

} // namespace
