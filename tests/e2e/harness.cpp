// Paths of the programs under test, and the host process the tests start.

#include "harness.h"

#include <unistd.h>

#include <csignal>
#include <sstream>

#include "test_support.h"

namespace e2e
{

// barrier() pings the four bus names below. The same text can serve as both a name and an
// interface, as com.tesk.UPnP does, so each role has its own constant.
const char *const PUBLIC_NAME = "com.tesk.UPnP";
const char *const INTERNAL_NAME = "com.tesk.UPnP.Internal";
const char *const LEGACY_NAME = "com.tesk.UPnP.Legacy";
const char *const LEGACY_NAT_NAME = "com.tesk.UPnP.NATTraversal.Legacy";
const char *const PUBLIC_PATH = "/com/tesk/UPnP";
const char *const INTERNAL_PATH = "/com/tesk/UPnP/Internal";
const char *const LEGACY_PATH = "/com/tesk/UPnP/Legacy";
const char *const LEGACY_NAT_PATH = "/com/tesk/UPnP/NATTraversal/Legacy";
const char *const UPNP_IFACE = "com.tesk.UPnP";
const char *const NAT_IFACE = "com.tesk.UPnP.NATTraversal";
const char *const INTERNAL_IFACE = "com.tesk.UPnP.Internal.NATTraversal";
const char *const LEGACY_IFACE = "com.tesk.Configuration.Legacy";

namespace
{

std::string env_or_empty(const char *name)
{
    const char *value = g_getenv(name);
    return value ? value : "";
}

// With BUILD_ROOT unset the result starts at the file system root, e.g. "/host/plugin-host", and
// spawning it then normally fails with an error that shows the path.
std::string build_file(const std::string &relative)
{
    return env_or_empty("BUILD_ROOT") + "/" + relative;
}

} // namespace

// Accepts a floating reference or a full one: g_variant_take_ref() sinks the first and adopts the
// second, so the pointer ends up owning exactly one. Null gives an empty pointer, which lets
// callers wrap the result of a failed call directly. A borrowed value needs its own reference
// first.
VariantPtr take(GVariant *v)
{
    if (v == nullptr)
        return VariantPtr();
    return VariantPtr(g_variant_take_ref(v), g_variant_unref);
}

std::string print(const VariantPtr &v)
{
    if (!v)
        return "(null)";
    // TRUE adds type annotations, so a 32-bit unsigned five prints as "uint32 5" and a wrong
    // integer type shows up in failure text.
    g_autofree gchar *text = g_variant_print(v.get(), TRUE);
    return text;
}

std::string host_binary()
{
    return build_file("host/plugin-host");
}

std::string sandbox_plugin()
{
    return build_file("src/libupnp-plugin-sandbox.so");
}

std::string source_file(const std::string &relative)
{
    return env_or_empty("SOURCE_ROOT") + "/" + relative;
}

bool running_as_root()
{
    return geteuid() == 0;
}

// The pointers borrow from the given strings, so that vector must stay alive and unchanged while
// the result is used. The final null ends the list for the spawn call.
std::vector<const char *> c_argv(const std::vector<std::string> &argv)
{
    std::vector<const char *> out;
    for (const auto &arg : argv)
        out.push_back(arg.c_str());
    out.push_back(nullptr);
    return out;
}

// ---------------------------------------------------------------------------
// HostProcess

// Shared with the pending asynchronous reads and the exit watch, which may
// outlive the HostProcess that started them.
struct HostProcess::State {
    std::string output;
    bool eof = false;
    bool exited = false;
    // Stays -1 when the process is killed by a signal, because on_exit() stores a status only for
    // a normal exit.
    int exit_status = -1;
    GInputStream *stream = nullptr;
    // Shared by the output read and the exit watch, so one cancellation ends both.
    GCancellable *cancellable = g_cancellable_new();

    // Runs when the last holder lets go, which can be a cancelled callback finishing after the
    // HostProcess is gone.
    ~State()
    {
        g_clear_object(&stream);
        g_clear_object(&cancellable);
    }
};

namespace
{

using HostState = std::shared_ptr<HostProcess::State>;

void read_more(const HostState &state);

// Appends one chunk and asks for the next, forming a loop with read_more() that ends at end of
// output, on an error or on cancellation.
void on_read(GObject *source, GAsyncResult *result, gpointer data)
{
    // Takes over the pointer allocated by read_more(), so it is freed on each return path.
    std::unique_ptr<HostState> holder(static_cast<HostState *>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GBytes) bytes =
        g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    HostState &state = *holder;
    // Null means an error or a cancellation, zero bytes the end of the stream. Both set eof, since
    // waiting longer would bring no more output.
    if (bytes == nullptr || g_bytes_get_size(bytes) == 0) {
        state->eof = true;
        return;
    }
    gsize size = 0;
    const char *chunk = static_cast<const char *>(g_bytes_get_data(bytes, &size));
    state->output.append(chunk, size);
    // Started only after the chunk is stored: a GInputStream allows one pending operation at a
    // time, and this also keeps the output in order.
    read_more(state);
}

void read_more(const HostState &state)
{
    g_input_stream_read_bytes_async(state->stream, 4096, G_PRIORITY_DEFAULT, state->cancellable,
                                    on_read, new HostState(state));
}

void on_exit(GObject *source, GAsyncResult *result, gpointer data)
{
    std::unique_ptr<HostState> holder(static_cast<HostState *>(data));
    GSubprocess *process = G_SUBPROCESS(source);
    // Fails when the destructor cancels the wait; the process has then not been seen to exit, so
    // the state is left as it is.
    if (!g_subprocess_wait_finish(process, result, nullptr))
        return;
    HostState &state = *holder;
    state->exited = true;
    if (g_subprocess_get_if_exited(process))
        state->exit_status = g_subprocess_get_exit_status(process);
}

std::vector<std::string> host_argv(const HostProcess::Options &options)
{
    std::vector<std::string> host = {options.binary.empty() ? host_binary() : options.binary};
    if (!options.extra_args.empty()) {
        host.insert(host.end(), options.extra_args.begin(), options.extra_args.end());
    } else if (!options.no_plugin_argument) {
        host.push_back(options.plugin.empty() ? sandbox_plugin() : options.plugin);
    }
    if (!options.isolate_network || !running_as_root())
        return host;
    std::vector<std::string> argv = {"unshare", "--net"};
    if (options.isolate_mounts)
        argv.insert(argv.end(), {"--mount", "--propagation", "private"});
    argv.push_back("--");
    if (!options.network_setup.empty()) {
        std::string script = "set -e\n";
        for (const auto &line : options.network_setup)
            script += line + "\n";
        script += "exec \"$@\"\n";
        argv.insert(argv.end(), {"sh", "-c", script, "sh"});
    }
    argv.insert(argv.end(), host.begin(), host.end());
    return argv;
}

} // namespace

HostProcess::HostProcess(const Options &options) : state_(std::make_shared<State>())
{
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(
        (GSubprocessFlags)(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
    g_subprocess_launcher_unsetenv(launcher, "NOTIFY_SOCKET");
    g_subprocess_launcher_setenv(launcher, "UPNP_PLUGIN_ROOT", options.root.c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "DBUS_SYSTEM_BUS_ADDRESS", options.bus_address.c_str(),
                                 TRUE);
    for (const auto &[name, value] : options.env)
        g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
    for (const auto &name : options.unset_env)
        g_subprocess_launcher_unsetenv(launcher, name.c_str());

    std::vector<std::string> argv = host_argv(options);
    std::vector<const char *> args = c_argv(argv);
    g_autoptr(GError) error = nullptr;
    subprocess_ = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
    if (subprocess_ == nullptr) {
        spawn_error_ = error->message;
        state_->eof = true;
        state_->exited = true;
        return;
    }
    state_->stream = G_INPUT_STREAM(g_object_ref(g_subprocess_get_stdout_pipe(subprocess_)));
    read_more(state_);
    g_subprocess_wait_async(subprocess_, state_->cancellable, on_exit, new HostState(state_));
}

// Kills a host that is still running and waits up to five seconds for its exit to be noticed.
// Cancelling afterwards releases a read or exit watch that is still pending; its callback runs in
// a later main context iteration and frees its own hold on the state.
HostProcess::~HostProcess()
{
    if (subprocess_ == nullptr)
        return;
    if (running()) {
        g_subprocess_force_exit(subprocess_);
        test::wait_until([this] { return state_->exited; }, 5000);
    }
    g_cancellable_cancel(state_->cancellable);
    g_clear_object(&subprocess_);
}

// Reflects what the main context has delivered: a host that has just died still counts as running
// until on_exit() is dispatched.
bool HostProcess::running() const
{
    return subprocess_ != nullptr && !state_->exited;
}

GPid HostProcess::pid() const
{
    if (subprocess_ == nullptr)
        return 0;
    const char *id = g_subprocess_get_identifier(subprocess_);
    // GLib gives no identifier once the process has been reaped, so the result is 0 then, as after
    // a failed spawn.
    return id ? (GPid)g_ascii_strtoll(id, nullptr, 10) : 0;
}

std::string HostProcess::output() const
{
    return state_->output;
}

// Compares whole lines without their line feed. Text after the last line feed is compared as a
// line too.
bool HostProcess::has_line(const std::string &line) const
{
    std::istringstream in(state_->output);
    std::string got;
    while (std::getline(in, got)) {
        if (got == line)
            return true;
    }
    return false;
}

bool HostProcess::wait_for_line(const std::string &line, int timeout_ms)
{
    // End of output also stops the wait, since the line can no longer arrive. The second check
    // tells a line found from a host that ended without printing it.
    return test::wait_until([&] { return has_line(line) || state_->eof; }, timeout_ms) &&
           has_line(line);
}

// Returns -1 for a timeout and for a death by signal alike. The extra wait for output is bounded
// because the pipe closes only when no process holds its write end, including children of the
// host.
int HostProcess::wait_exit(int timeout_ms)
{
    if (!test::wait_until([this] { return state_->exited; }, timeout_ms))
        return -1;
    // The rest of the output follows the exit closely.
    test::wait_until([this] { return state_->eof; }, 2000);
    return state_->exit_status;
}

// Asks for an orderly shutdown with SIGTERM. For a host that has already ended it just collects
// the status, so it can be called either way.
int HostProcess::terminate(int timeout_ms)
{
    if (running())
        g_subprocess_send_signal(subprocess_, SIGTERM);
    return wait_exit(timeout_ms);
}

} // namespace e2e
