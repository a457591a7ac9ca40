/*
 * Runs the plug-in host as a child process, talks to it over D-Bus, and sets up the mocked
 * services around it. Asynchronous work completes on the default main context, which
 * test::wait_until() iterates, so process output, exits and replies become visible only while a
 * test is waiting. Callbacks own a heap-allocated shared pointer to their state, so a wait that
 * gives up leaves nothing dangling. Recorder is the exception to the single thread: its filter
 * runs on GDBus's worker thread and shares its event list under a mutex. A Recorder needs a
 * connected Client and must exist before the signals it is to see.
 */
#include "harness.h"

#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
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

const char *const PROPERTIES_IFACE = "org.freedesktop.DBus.Properties";
const char *const SYSTEMD_MANAGER_IFACE = "org.freedesktop.systemd1.Manager";
const char *const MOCK_IFACE = "org.freedesktop.DBus.Mock";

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

// Builds the host's command line and, when isolation is asked for and possible, wraps it in
// unshare. Extra arguments take the place of the plug-in argument, even when no_plugin_argument is
// set.
std::vector<std::string> host_argv(const HostProcess::Options &options)
{
    std::vector<std::string> host = {options.binary.empty() ? host_binary() : options.binary};
    if (!options.extra_args.empty()) {
        host.insert(host.end(), options.extra_args.begin(), options.extra_args.end());
    } else if (!options.no_plugin_argument) {
        host.push_back(options.plugin.empty() ? sandbox_plugin() : options.plugin);
    }
    // Creating a network namespace this way needs root, so an ordinary user gets the host without
    // isolation or network setup.
    if (!options.isolate_network || !running_as_root())
        return host;
    std::vector<std::string> argv = {"unshare", "--net", "--"};
    if (!options.network_setup.empty()) {
        std::string script = "set -e\n";
        for (const auto &line : options.network_setup)
            script += line + "\n";
        // The trailing "sh" in the arguments becomes $0, so "$@" starts at the host binary. With
        // exec the host replaces the shell and keeps its process id, which pid() and the signals
        // rely on. Under set -e a failing setup line ends the script before the host starts.
        script += "exec \"$@\"\n";
        argv.insert(argv.end(), {"sh", "-c", script, "sh"});
    }
    argv.insert(argv.end(), host.begin(), host.end());
    return argv;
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

} // namespace

HostProcess::HostProcess(const Options &options) : state_(std::make_shared<State>())
{
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(
        (GSubprocessFlags)(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
    // An inherited value would let the host send notifications to whatever supervises the test
    // run. A test that wants them passes its own socket in options.env.
    g_subprocess_launcher_unsetenv(launcher, "NOTIFY_SOCKET");
    g_subprocess_launcher_setenv(launcher, "UPNP_PLUGIN_ROOT", options.root.c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "DBUS_SYSTEM_BUS_ADDRESS", options.bus_address.c_str(),
                                 TRUE);
    // Applied last, so a test can override the variables set above.
    for (const auto &[name, value] : options.env)
        g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);

    std::vector<std::string> argv = host_argv(options);
    std::vector<const char *> args = c_argv(argv);
    g_autoptr(GError) error = nullptr;
    subprocess_ = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
    // Marks output and exit as finished, so later waits return at once instead of running into
    // their timeouts; wait_exit() then gives -1.
    if (subprocess_ == nullptr) {
        spawn_error_ = error->message;
        state_->eof = true;
        state_->exited = true;
        return;
    }
    // The subprocess owns the pipe it returns, and the state may outlive the subprocess, so the
    // state takes its own reference.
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

// ---------------------------------------------------------------------------
// Client

std::string Reply::describe() const
{
    // Only get() fills value, with the unwrapped property; other calls show the whole body.
    if (ok)
        return "reply " + print(value ? value : body);
    return "error " + error_name + ": " + error_message;
}

// Opens a private connection rather than the shared one from g_bus_get(), so each Client has its
// own unique name on the bus. On failure the connection stays null, and call() and
// wait_for_names() check for that.
Client::Client(const std::string &address)
{
    g_autoptr(GError) error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        (GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr)
        error_ = error->message;
}

Client::~Client()
{
    // Closed explicitly because a Recorder may hold another reference, and dropping ours alone
    // would then leave the connection open.
    if (connection_ != nullptr)
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_clear_object(&connection_);
}

namespace
{

// Held by both call() and the pending callback, so a reply arriving after call() has given up is
// still written to valid memory.
struct PendingReply {
    bool done = false;
    GDBusMessage *message = nullptr;
    std::string local_error;
    ~PendingReply()
    {
        g_clear_object(&message);
    }
};

void on_reply(GObject *source, GAsyncResult *result, gpointer data)
{
    std::unique_ptr<std::shared_ptr<PendingReply>> holder(
        static_cast<std::shared_ptr<PendingReply> *>(data));
    g_autoptr(GError) error = nullptr;
    GDBusMessage *message =
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &error);
    PendingReply &pending = **holder;
    pending.done = true;
    pending.message = message;
    // Set for local failures such as a timeout or a closed connection. An error sent by the peer
    // arrives as an ordinary message and is sorted out in fill_reply().
    if (message == nullptr)
        pending.local_error = error->message;
}

void fill_reply(Reply *reply, GDBusMessage *message)
{
    GVariant *body = g_dbus_message_get_body(message);
    if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_ERROR) {
        reply->ok = true;
        // The message owns its body, so a reference is added before take() adopts one. A reply
        // without arguments has no body and leaves an empty pointer.
        reply->body = body ? take(g_variant_ref(body)) : VariantPtr();
        return;
    }
    reply->error_name = g_dbus_message_get_error_name(message);
    // By D-Bus convention the first string argument of an error carries its text. Without one only
    // the error name is filled in.
    if (body != nullptr && g_variant_n_children(body) > 0) {
        g_autoptr(GVariant) first = g_variant_get_child_value(body, 0);
        if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING))
            reply->error_message = g_variant_get_string(first, nullptr);
    }
}

} // namespace

// Sends the call asynchronously and iterates the main context until the answer is in, so the
// host's output and other sources keep being served meanwhile. The harness's own failures get
// names in parentheses, which cannot be valid D-Bus error names.
Reply Client::call(const std::string &dest, const std::string &path, const std::string &interface,
                   const std::string &method, GVariant *params, int timeout_ms)
{
    Reply reply;
    if (connection_ == nullptr) {
        // Callers pass a floating value and expect it to be consumed, so it is sunk and released
        // here too; otherwise this path would leak it.
        if (params != nullptr)
            g_variant_unref(g_variant_ref_sink(params));
        reply.error_name = "(no connection)";
        return reply;
    }
    g_autoptr(GDBusMessage) message = g_dbus_message_new_method_call(
        dest.c_str(), path.c_str(), interface.c_str(), method.c_str());
    if (params != nullptr)
        g_dbus_message_set_body(message, params);
    auto pending = std::make_shared<PendingReply>();
    // Stores the serial in the reply while sending, so Recorder::count_before_reply() can later
    // find the matching answer.
    g_dbus_connection_send_message_with_reply(connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                              timeout_ms, &reply.serial, nullptr, on_reply,
                                              new std::shared_ptr<PendingReply>(pending));
    // GDBus applies timeout_ms itself and reports it as a local error. The extra two seconds let
    // that happen first: with 5000 the wait lasts up to 7000 ms, and "(timeout)" means that the
    // callback never ran.
    if (!test::wait_until([&] { return pending->done; }, timeout_ms + 2000)) {
        reply.error_name = "(timeout)";
        return reply;
    }
    if (pending->message == nullptr) {
        reply.error_name = "(local error)";
        reply.error_message = pending->local_error;
        return reply;
    }
    fill_reply(&reply, pending->message);
    return reply;
}

Reply Client::get(const std::string &dest, const std::string &path, const std::string &interface,
                  const std::string &property)
{
    Reply reply = call(dest, path, PROPERTIES_IFACE, "Get",
                       g_variant_new("(ss)", interface.c_str(), property.c_str()));
    // Get answers with a variant inside a tuple. Both layers are removed, so (<true>,) leaves true
    // in value, while body keeps the reply as received.
    if (reply.ok && reply.body && g_variant_is_of_type(reply.body.get(), G_VARIANT_TYPE("(v)"))) {
        g_autoptr(GVariant) boxed = g_variant_get_child_value(reply.body.get(), 0);
        reply.value = take(g_variant_get_variant(boxed));
    }
    return reply;
}

// The value may be floating: packing it into the tuple consumes it, and call() consumes the tuple.
Reply Client::set(const std::string &dest, const std::string &path, const std::string &interface,
                  const std::string &property, GVariant *value)
{
    return call(dest, path, PROPERTIES_IFACE, "Set",
                g_variant_new("(ssv)", interface.c_str(), property.c_str(), value));
}

// The bus keeps one sender's messages in order, so once a name's owner has answered, whatever it
// sent to this connection earlier has arrived as well. Stops at the first name that doesn't
// answer, for example because nobody owns it.
bool Client::barrier()
{
    for (const char *name : {PUBLIC_NAME, INTERNAL_NAME, LEGACY_NAME, LEGACY_NAT_NAME}) {
        if (!call(name, "/", "org.freedesktop.DBus.Peer", "Ping").ok)
            return false;
    }
    return true;
}

namespace
{

// One flag per requested name, in the same order. A flag is never reset, so it means the name has
// appeared at least once, not that it is still owned.
struct NameWatch {
    std::vector<bool> seen;
};

void on_name_appeared(GDBusConnection *, const gchar *, const gchar *, gpointer data)
{
    auto *flag = static_cast<std::pair<std::shared_ptr<NameWatch>, size_t> *>(data);
    flag->first->seen[flag->second] = true;
}

// GDBus may release the callback data after g_bus_unwatch_name() has returned, which is why each
// pair shares ownership of the NameWatch.
void free_flag(gpointer data)
{
    delete static_cast<std::pair<std::shared_ptr<NameWatch>, size_t> *>(data);
}

} // namespace

// Names already on the bus count too, because a new watch first looks up the current owner. An
// empty list succeeds at once.
bool Client::wait_for_names(const std::vector<std::string> &names, int timeout_ms)
{
    if (connection_ == nullptr)
        return false;
    auto watch = std::make_shared<NameWatch>();
    watch->seen.assign(names.size(), false);
    std::vector<guint> ids;
    for (size_t i = 0; i < names.size(); i++) {
        ids.push_back(g_bus_watch_name_on_connection(
            connection_, names[i].c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, on_name_appeared, nullptr,
            new std::pair<std::shared_ptr<NameWatch>, size_t>(watch, i), free_flag));
    }
    auto all_seen = [&] {
        for (bool seen : watch->seen) {
            if (!seen)
                return false;
        }
        return true;
    };
    bool ok = test::wait_until(all_seen, timeout_ms);
    for (guint id : ids)
        g_bus_unwatch_name(id);
    return ok;
}

// ---------------------------------------------------------------------------
// Recorder

std::string ChangedSignal::summary() const
{
    if (!changed)
        return "(no dict)";
    // The short form suits a single property: {'Enabled': <true>} becomes "Enabled=true". An empty
    // dictionary or one with several entries is printed whole, so unexpected grouping stays
    // visible.
    if (g_variant_n_children(changed.get()) != 1)
        return print(changed);
    const char *name = nullptr;
    g_autoptr(GVariant) value = nullptr;
    // The name points into the dictionary and must not be freed, while the value is a new
    // reference that g_autoptr releases.
    g_variant_get_child(changed.get(), 0, "{&sv}", &name, &value);
    g_autofree gchar *text = g_variant_print(value, TRUE);
    return std::string(name) + "=" + text;
}

// Replies and signals share one list in order of arrival; that relative order is what
// count_before_reply() depends on. The mutex guards the list between GDBus's worker thread and the
// test.
struct Recorder::Shared {
    struct Event {
        bool is_reply;
        guint32 reply_serial;
        ChangedSignal signal;
    };
    std::mutex mutex;
    std::vector<Event> events;
};

namespace
{

using RecorderShared = std::shared_ptr<Recorder::Shared>;

// Subscribing requires a callback, but record_message() has already stored the signal by the time
// this one would run.
void ignore_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                   GVariant *, gpointer)
{
}

void free_shared(gpointer data)
{
    delete static_cast<RecorderShared *>(data);
}

// Returns false for a body of another shape, which keeps the typed reads below valid. The path and
// interface are copied because both point into the message.
bool parse_changed(GDBusMessage *message, ChangedSignal *signal)
{
    GVariant *body = g_dbus_message_get_body(message);
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv}as)")))
        return false;
    const char *path = g_dbus_message_get_path(message);
    signal->path = path ? path : "";
    const char *interface = nullptr;
    g_variant_get_child(body, 0, "&s", &interface);
    signal->interface = interface;
    signal->changed = take(g_variant_get_child_value(body, 1));
    signal->invalidated = take(g_variant_get_child_value(body, 2));
    return true;
}

// Sees messages on the worker thread before normal dispatch. It hands each one back, because
// returning null would make GDBus drop it and the waiting call would never get its reply.
GDBusMessage *record_message(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                             gpointer data)
{
    if (!incoming)
        return message;
    Recorder::Shared &shared = **static_cast<RecorderShared *>(data);
    Recorder::Shared::Event event{};
    GDBusMessageType type = g_dbus_message_get_message_type(message);
    // Replies are kept by serial alone, as markers between the signals; Client already delivers
    // their contents.
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) {
        event.is_reply = true;
        event.reply_serial = g_dbus_message_get_reply_serial(message);
    } else if (type == G_DBUS_MESSAGE_TYPE_SIGNAL &&
               g_strcmp0(g_dbus_message_get_interface(message), PROPERTIES_IFACE) == 0 &&
               g_strcmp0(g_dbus_message_get_member(message), "PropertiesChanged") == 0) {
        if (!parse_changed(message, &event.signal))
            return message;
    } else {
        return message;
    }
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.events.push_back(std::move(event));
    return message;
}

} // namespace

Recorder::Recorder(Client &client)
    : connection_(client.connection()), shared_(std::make_shared<Shared>())
{
    if (connection_ == nullptr)
        return;
    // The destructor unsubscribes through this connection, so it must stay valid even if the
    // Client is destroyed first.
    g_object_ref(connection_);
    // Never removed: a filter may still be running on the worker thread after
    // its removal, so it keeps its own reference to the shared state instead.
    g_dbus_connection_add_filter(connection_, record_message, new RecorderShared(shared_),
                                 free_shared);
    // The match rule makes the bus route the broadcasts to us.
    subscription_id_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, PROPERTIES_IFACE, "PropertiesChanged", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, ignore_signal, nullptr, nullptr);
    // The bus has seen the AddMatch once a later call of ours comes back.
    GVariant *id = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // The answer itself is unused; only its arrival matters. Null after a failure is fine here.
    g_clear_pointer(&id, g_variant_unref);
}

Recorder::~Recorder()
{
    if (connection_ == nullptr)
        return;
    g_dbus_connection_signal_unsubscribe(connection_, subscription_id_);
    g_object_unref(connection_);
}

// Forgets the reply markers along with the signals, so a serial from before the call can no longer
// be looked up.
void Recorder::clear()
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->events.clear();
}

// Returns copies made under the lock, so the caller can examine them while the worker thread goes
// on recording.
std::vector<ChangedSignal> Recorder::signals(const std::string &path) const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    std::vector<ChangedSignal> out;
    for (const auto &event : shared_->events) {
        if (!event.is_reply && event.signal.path == path)
            out.push_back(event.signal);
    }
    return out;
}

std::vector<std::string> Recorder::summaries(const std::string &path) const
{
    std::vector<std::string> out;
    // Takes no lock of its own: signals() locks the mutex, and a std::mutex must not be locked
    // twice by one thread.
    for (const auto &signal : signals(path))
        out.push_back(signal.interface + " " + signal.summary());
    return out;
}

// Shows whether a signal was sent before or after a method returned. For the events signal,
// signal, reply 7, signal on one path, serial 7 gives 2. Zero means either no earlier signal or no
// such reply.
size_t Recorder::count_before_reply(const std::string &path, guint32 serial) const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    size_t count = 0;
    for (const auto &event : shared_->events) {
        if (event.is_reply && event.reply_serial == serial)
            return count;
        if (!event.is_reply && event.signal.path == path)
            count++;
    }
    return 0; // the reply never came
}

// Succeeds with more than count signals as well, so a test for an exact number must still check
// the size afterwards.
bool Recorder::wait_for_count(const std::string &path, size_t count, int timeout_ms)
{
    return test::wait_until([&] { return signals(path).size() >= count; }, timeout_ms);
}

// ---------------------------------------------------------------------------
// Commands

namespace
{

struct PendingCommand {
    bool done = false;
    std::string out;
    std::string err;
};

void on_communicated(GObject *source, GAsyncResult *result, gpointer data)
{
    std::unique_ptr<std::shared_ptr<PendingCommand>> holder(
        static_cast<std::shared_ptr<PendingCommand> *>(data));
    g_autofree gchar *out = nullptr;
    g_autofree gchar *err = nullptr;
    // Fails when the output isn't valid UTF-8, for example; the strings are then null and end up
    // empty, but done is still set so the wait ends.
    g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, &err, nullptr);
    PendingCommand &pending = **holder;
    pending.done = true;
    pending.out = out ? out : "";
    pending.err = err ? err : "";
}

} // namespace

// Runs a command to its end with stdout and stderr kept apart, iterating the main context
// meanwhile so a host under test keeps being served. The given variables are added to the
// inherited environment.
CommandResult run_command(const std::vector<std::string> &argv,
                          const std::vector<std::pair<std::string, std::string>> &env,
                          int timeout_ms)
{
    CommandResult result;
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(
        (GSubprocessFlags)(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
    for (const auto &[name, value] : env)
        g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
    std::vector<const char *> args = c_argv(argv);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocess) process = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
    if (process == nullptr) {
        result.err = error->message;
        return result;
    }
    auto pending = std::make_shared<PendingCommand>();
    g_subprocess_communicate_utf8_async(process, nullptr, nullptr, on_communicated,
                                        new std::shared_ptr<PendingCommand>(pending));
    if (!test::wait_until([&] { return pending->done; }, timeout_ms)) {
        // Killing the command closes its ends of the pipes, which normally lets the pending read
        // finish, so its error text can still be reported. The status keeps its default, and
        // stdout isn't passed on.
        g_subprocess_force_exit(process);
        test::wait_until([&] { return pending->done; }, 2000);
        result.err = pending->err + "(timed out)";
        return result;
    }
    result.out = pending->out;
    result.err = pending->err;
    // communicate returns at end of output; the exit follows at once.
    g_subprocess_wait(process, nullptr, nullptr);
    // A command killed by a signal has no exit status, so the default remains.
    if (g_subprocess_get_if_exited(process))
        result.status = g_subprocess_get_exit_status(process);
    return result;
}

// Uses a separate process because the bus identifies a caller by the credentials of its
// connection, and a Client here would connect as the test's own user. Changing to user and group
// 65534 needs root. The arguments are GVariant text, as gdbus call parses them.
CommandResult call_as_nobody(const std::string &address, const std::string &dest,
                             const std::string &path, const std::string &method,
                             const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"setpriv",
                                     "--reuid=65534",
                                     "--regid=65534",
                                     "--clear-groups",
                                     "gdbus",
                                     "call",
                                     "--system",
                                     "--dest",
                                     dest,
                                     "--object-path",
                                     path,
                                     "--method",
                                     method};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, {{"DBUS_SYSTEM_BUS_ADDRESS", address}, {"HOME", "/nonexistent"}});
}

// ---------------------------------------------------------------------------
// Stand-ins

std::vector<std::string> unit_calls(test::DbusMock *systemd)
{
    std::vector<std::string> out;
    VariantPtr calls = take(systemd->raw_calls());
    // Guards the typed iteration below: each entry must hold a timestamp, a method name and a list
    // of boxed arguments.
    if (!calls || !g_variant_is_of_type(calls.get(), G_VARIANT_TYPE("a(tsav)")))
        return out;
    GVariantIter iter;
    g_variant_iter_init(&iter, calls.get());
    guint64 stamp = 0;
    const char *method = nullptr;
    GVariantIter *args = nullptr;
    while (g_variant_iter_next(&iter, "(t&sav)", &stamp, &method, &args)) {
        std::string name = method;
        // Each round yields a newly allocated argument iterator; owning it here frees it on the
        // continue below as well.
        g_autoptr(GVariantIter) owned_args = args;
        if (name != "StartUnit" && name != "StopUnit" && name != "RestartUnit" &&
            name != "ReloadUnit")
            continue;
        g_autoptr(GVariant) first = nullptr;
        // The first argument is the unit, giving entries like "RestartUnit upnp.service"; later
        // arguments, such as the job mode, are left out.
        if (g_variant_iter_next(owned_args, "v", &first) &&
            g_variant_is_of_type(first, G_VARIANT_TYPE_STRING))
            name += std::string(" ") + g_variant_get_string(first, nullptr);
        out.push_back(name);
    }
    return out;
}

// Registers upnp.service with the mocked manager, then gives restart and reload the same job
// behaviour. False means a step failed, and the mock's last_error() is what start_stand_ins()
// reports.
bool prepare_service_manager(test::DbusMock *systemd)
{
    VariantPtr added =
        take(systemd->call(MOCK_IFACE, "AddMockUnit", g_variant_new("(s)", "upnp.service")));
    if (!added)
        return false;
    // A job that ends "done" right after its reply, like the template's own.
    const std::string job = "job = self.next_job_id\n"
                            "self.next_job_id += 1\n"
                            "path = '/org/freedesktop/systemd1/Job/%d' % job\n"
                            "from gi.repository import GLib\n"
                            "GLib.idle_add(lambda s=self, j=job, p=path, n=args[0]: "
                            "s.EmitSignal('org.freedesktop.systemd1.Manager', 'JobRemoved', "
                            "'uoss', [j, p, n, 'done']) and False)\n"
                            "ret = path\n";
    // The lambda's default arguments fix the job, path and unit name while the method runs, since
    // the lambda fires later from the idle loop. Its result is falsy whatever EmitSignal returns,
    // so GLib removes the idle source and each job is announced once.
    return systemd->add_method(SYSTEMD_MANAGER_IFACE, "RestartUnit", "ss", "o", job) &&
           systemd->add_method(SYSTEMD_MANAGER_IFACE, "ReloadUnit", "ss", "o", job);
}

// The dictionary is pasted into the mock's method as Python source, so it must be a valid
// expression with string keys and values. The answer is the same whichever properties are asked
// for.
bool prepare_device_info(test::DbusMock *device_info, const std::string &python_dict)
{
    return device_info->add_method("com.tesk.BasicDeviceInfo1", "Get", "as", "a{ss}",
                                   "ret = " + python_dict);
}

// ---------------------------------------------------------------------------
// Faults from outside

std::string unclean_exit(HostProcess *host)
{
    // Handles a host that is still running and one that has already ended. A host that doesn't
    // stop in time or dies from a signal gives -1 and is reported like any other nonzero status.
    int status = host->running() ? host->terminate() : host->wait_exit();
    if (status != 0)
        return "exit status " + std::to_string(status) + ":\n" + host->output();
    if (host->output().find("critical: ") != std::string::npos)
        return "a critical line:\n" + host->output();
    return "";
}

// Python source in the form prepare_device_info() expects, not JSON.
const char *const DEVICE_INFO =
    "{'ProdShortName': 'X1', 'Brand': 'B', 'ProdNbr': 'P', 'SerialNumber': 'S1'}";
// These paths start with a slash, so SandboxRoot::at() can place them below a test's root.
const char *const UPNP_FILE = "/etc/upnp/upnp";
const char *const NAT_FILE = "/etc/upnp/nat_traversal";
const char *const SEED_UPNP = "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Lobby'";
const char *const SEED_NAT = "[Network.UPnP.NATTraversal]\nEnabled=no\nActive=no\nRouter=\n"
                             "ExternalIPAddress=\nMaxPort=65535\nMinPort=32768\n";

bool start_stand_ins(test::PrivateBus *bus, StandIns *stand_ins, std::string *error,
                     const std::string &device_info)
{
    *stand_ins = StandIns();
    stand_ins->systemd = bus->start_template("systemd");
    if (stand_ins->systemd == nullptr) {
        *error = "systemd: " + bus->error();
        return false;
    }
    if (!prepare_service_manager(stand_ins->systemd)) {
        *error = "systemd: " + stand_ins->systemd->last_error();
        return false;
    }
    stand_ins->polkit = bus->start_template("polkitd");
    if (stand_ins->polkit == nullptr) {
        *error = "polkitd: " + bus->error();
        return false;
    }
    // Without a dictionary the device information service isn't started at all, so a test can run
    // with that name absent from the bus.
    if (device_info.empty())
        return true;
    stand_ins->device_info = bus->start_mock(
        "com.tesk.BasicDeviceInfo1", "/com/tesk/BasicDeviceInfo1", "com.tesk.BasicDeviceInfo1");
    if (stand_ins->device_info == nullptr) {
        *error = "device information: " + bus->error();
        return false;
    }
    if (!prepare_device_info(stand_ins->device_info, device_info)) {
        *error = "device information: " + stand_ins->device_info->last_error();
        return false;
    }
    return true;
}

namespace
{

// Blocks for up to five seconds without iterating the default main context. Failures give null
// with the error discarded, so callers wrap the result in take() and test it.
GVariant *call_bus_driver(GDBusConnection *connection, const char *method, GVariant *args)
{
    return g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// Sends what GDBus itself would refuse to read back: the message is built from
// GVariants, never from their text form.
constexpr const char *kUndecodableScript =
    "import sys\n"
    "from gi.repository import Gio, GLib\n"
    "address, call_destination = sys.argv[1], sys.argv[2]\n"
    "conn = Gio.DBusConnection.new_for_address_sync(address,\n"
    "    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |\n"
    "    Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)\n"
    "body = GLib.Variant('(a(gy)s)', ([('sssss', 1), ('v', 1)], ''))\n"
    "messages = []\n"
    "if call_destination:\n"
    "    m = Gio.DBusMessage.new_method_call(call_destination, '/com/tesk/UPnP',\n"
    "                                        'com.tesk.UPnP', 'SetFriendlyName')\n"
    "    m.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)\n"
    "    messages.append(m)\n"
    "for destination in sys.argv[3:]:\n"
    "    m = Gio.DBusMessage.new_signal('/', 'com.tesk.Test', 'Undecodable')\n"
    "    m.set_destination(destination)\n"
    "    messages.append(m)\n"
    "for m in messages:\n"
    "    m.set_body(body)\n"
    "    conn.send_message(m, Gio.DBusSendMessageFlags.NONE)\n"
    "conn.flush_sync(None)\n"
    "print(len(messages), flush=True)\n";

} // namespace

// Finds the bus connections that belong to a process by asking the bus for the process id behind
// each unique name.
std::vector<std::string> connections_of(GDBusConnection *connection, GPid pid)
{
    std::vector<std::string> out;
    VariantPtr names = take(call_bus_driver(connection, "ListNames", nullptr));
    if (!names)
        return out;
    g_autoptr(GVariant) list = g_variant_get_child_value(names.get(), 0);
    // Only the array is allocated; the strings belong to list, which must outlive the loop.
    g_autofree const gchar **all = g_variant_get_strv(list, nullptr);
    for (const gchar **name = all; *name != nullptr; name++) {
        // Well-known names are skipped, since their owners are also listed under a unique name and
        // would otherwise appear twice.
        if (!g_dbus_is_unique_name(*name))
            continue;
        VariantPtr owner_pid = take(
            call_bus_driver(connection, "GetConnectionUnixProcessID", g_variant_new("(s)", *name)));
        guint32 value = 0;
        // A connection may close between ListNames and this query; the call then fails and the
        // name is passed over.
        if (owner_pid)
            g_variant_get(owner_pid.get(), "(u)", &value);
        if (owner_pid && (GPid)value == pid)
            out.push_back(*name);
    }
    return out;
}

// The script reads the address, the call destination and then the signal destinations, in that
// order. An empty call destination still takes up its argument but skips the method call. The
// script prints how many messages it sent: one call and two signals give 3.
CommandResult send_undecodable_as_nobody(const std::string &address,
                                         const std::string &call_destination,
                                         const std::vector<std::string> &signal_destinations)
{
    std::vector<std::string> argv = {
        "setpriv", "--reuid=65534",    "--regid=65534", "--clear-groups", "/usr/bin/python3",
        "-c",      kUndecodableScript, address,         call_destination};
    argv.insert(argv.end(), signal_destinations.begin(), signal_destinations.end());
    return run_command(argv, {{"HOME", "/nonexistent"}, {"PYTHONDONTWRITEBYTECODE", "1"}});
}

// Listens for notification datagrams on an abstract or a file system socket and keeps each as one
// message. It is served by the default main context, so messages show up only while that is being
// iterated.
NotifySocket::NotifySocket(bool abstract)
{
    // Together with the process id this keeps names distinct between sockets in one run and
    // between test processes running at the same time.
    static int counter = 0;
    std::string name =
        "upnp-e2e-notify-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    g_autoptr(GSocketAddress) address = nullptr;
    if (abstract) {
        address =
            g_unix_socket_address_new_with_type(name.c_str(), -1, G_UNIX_SOCKET_ADDRESS_ABSTRACT);
        // The leading @ is the usual way to write an abstract address in NOTIFY_SOCKET; the
        // socket's real name doesn't contain it.
        env_value_ = "@" + name;
    } else {
        g_autofree gchar *dir = g_dir_make_tmp("upnp-notify-XXXXXX", nullptr);
        dir_ = dir;
        path_ = dir_ + "/notify";
        address = g_unix_socket_address_new(path_.c_str());
        env_value_ = path_;
    }
    socket_ = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_DEFAULT,
                           nullptr);
    // Keeps on_readable() from stalling the main context should there be nothing to receive after
    // all.
    g_socket_set_blocking(socket_, FALSE);
    bound_ = g_socket_bind(socket_, address, FALSE, nullptr);
    source_ = g_socket_create_source(socket_, G_IO_IN, nullptr);
    // The source keeps a plain pointer to this object, so the object must stay at the same address
    // until the destructor removes the source.
    g_source_set_callback(source_, G_SOURCE_FUNC(&NotifySocket::on_readable), this, nullptr);
    g_source_attach(source_, nullptr);
}

NotifySocket::~NotifySocket()
{
    g_source_destroy(source_);
    g_source_unref(source_);
    g_object_unref(socket_);
    // An abstract name disappears with its socket and leaves path_ empty. A socket file stays
    // behind after closing, and it must go before its directory can be removed.
    if (!path_.empty()) {
        g_unlink(path_.c_str());
        g_rmdir(dir_.c_str());
    }
}

gboolean NotifySocket::on_readable(GSocket *socket, GIOCondition, gpointer self)
{
    char buffer[256];
    // Reads one datagram per call; if more are queued, the source fires again. At most 256 bytes
    // of a datagram are kept, and the rest is discarded by the socket.
    gssize got = g_socket_receive(socket, buffer, sizeof buffer, nullptr, nullptr);
    if (got > 0)
        static_cast<NotifySocket *>(self)->messages_.emplace_back(buffer, (size_t)got);
    return G_SOURCE_CONTINUE;
}

} // namespace e2e
