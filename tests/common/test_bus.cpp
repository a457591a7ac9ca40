#include "test_bus.h"

#include "test_support.h"

#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace test
{

namespace
{

// Generous: python imports dbus and gi before a mock can own its name, and CI
// machines run many test processes at once.
constexpr int kStartTimeoutMs = 15000;
constexpr int kCallTimeoutMs = 10000;
constexpr const char *kPython = "/usr/bin/python3";
constexpr const char *kMockInterface = "org.freedesktop.DBus.Mock";
// MESSAGE_BUS_CONNECTION makes GDBus say Hello while connecting, which gives the connection its
// unique name.
constexpr GDBusConnectionFlags kClientFlags =
    (GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

// What launch() must know about a template beforehand: the name to wait for and the default object
// for calls. An entry here spares template_info() a Python process.
struct KnownTemplate {
    const char *name;
    const char *bus_name;
    const char *path;
};

// The templates the tests use most; any other is asked from dbusmock itself.
constexpr KnownTemplate kKnownTemplates[] = {
    {"systemd", "org.freedesktop.systemd1", "/org/freedesktop/systemd1"},
    {"polkitd", "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority"},
};

// Prints the template's bus name and main path, one per line.
constexpr const char *kTemplateQuery = "import sys, dbusmock.mockobject as m\n"
                                       "mod = m.load_module(sys.argv[1])\n"
                                       "print(mod.BUS_NAME)\n"
                                       "print(mod.MAIN_OBJ, flush=True)\n";

// Holds one bus connection and prints its unique name; lives until stdin closes.
constexpr const char *kPeerScript = "import sys, dbus.bus\n"
                                    "bus = dbus.bus.BusConnection(sys.argv[1])\n"
                                    "print(bus.get_unique_name(), flush=True)\n"
                                    "sys.stdin.read()\n";

// A child must not outlive a crashed test and keep the test runner waiting.
void die_with_parent(gpointer)
{
    // Runs in the child before exec. G_SPAWN_DO_NOT_REAP_CHILD in spawn() matters here: without it
    // GLib forks an intermediate process, and the child would be tied to that one's life instead
    // of the test's.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// Zero or less means no process and is ignored: kill() would take 0 for the caller's own process
// group and -1 for every process it may signal. A wait interrupted by a signal is repeated, so the
// child does not stay a zombie.
void kill_and_reap(GPid pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    g_spawn_close_pid(pid);
}

// Quotes a child's log in error messages: of 5000 bytes it returns "..." and the last 4000. An
// unreadable file gives an empty text.
std::string file_tail(const std::string &path)
{
    g_autofree gchar *data = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &data, &len, nullptr))
        return std::string();
    constexpr gsize kTail = 4000;
    std::string text(data, len);
    return len > kTail ? "..." + text.substr(len - kTail) : text;
}

std::string xml_escape(const std::string &text)
{
    g_autofree gchar *escaped = g_markup_escape_text(text.c_str(), -1);
    return escaped;
}

struct ChildSetup {
    std::vector<std::string> argv;
    char **envp = nullptr;      // nullptr: inherit
    std::string log_path;       // stderr, and stdout unless piped
    int *stdout_pipe = nullptr; // receives our end of a stdout pipe
    int *stdin_pipe = nullptr;  // receives our end of a stdin pipe
};

// Returns 0 with *error set when the log cannot be created or the program cannot be run; otherwise
// the caller owns the process and must reap it.
GPid spawn(const ChildSetup &child, std::string *error)
{
    int log_fd = open(child.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0) {
        *error = "cannot create " + child.log_path + ": " + g_strerror(errno);
        return 0;
    }
    std::vector<char *> argv;
    for (const auto &arg : child.argv)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    GPid pid = 0;
    g_autoptr(GError) spawn_error = nullptr;
    // With a pipe requested, stdout goes there; otherwise it shares the log with stderr.
    // CLOEXEC_PIPES keeps our pipe ends out of children started later: a copy of a peer's stdin
    // held there would keep that peer from seeing the end of its input.
    gboolean ok = g_spawn_async_with_pipes_and_fds(
        nullptr, argv.data(), child.envp,
        (GSpawnFlags)(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CLOEXEC_PIPES),
        die_with_parent, nullptr, -1, child.stdout_pipe ? -1 : log_fd, log_fd, nullptr, nullptr, 0,
        &pid, child.stdin_pipe, child.stdout_pipe, nullptr, &spawn_error);
    close(log_fd);
    if (!ok) {
        *error = "cannot run " + child.argv[0] + ": " + spawn_error->message;
        return 0;
    }
    return pid;
}

// Reads one line (without its line feed) from fd, waiting at most until deadline.
bool read_line(int fd, gint64 deadline, std::string *line, std::string *pending)
{
    for (;;) {
        // Held bytes come first: one read() may deliver two lines at once, and the second must
        // then be returned without waiting for more.
        size_t end = pending->find('\n');
        if (end != std::string::npos) {
            *line = pending->substr(0, end);
            pending->erase(0, end + 1);
            return true;
        }
        // Computed anew in each round, so interruptions and partial lines do not stretch the
        // deadline. Less than a full millisecond counts as expired.
        gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
        if (left_ms <= 0)
            return false;
        struct pollfd pfd = {fd, POLLIN, 0};
        int n = poll(&pfd, 1, (int)left_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        char buffer[512];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        pending->append(buffer, (size_t)got);
    }
}

// Written by the callbacks and read by wait_for_name(), all in the thread that iterates the
// private context, so no lock is needed.
struct NameWatch {
    bool owned = false;
    bool child_exited = false;
    bool timed_out = false;
};

void on_name_owner_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                           const gchar *, GVariant *parameters, gpointer user_data)
{
    const gchar *new_owner = nullptr;
    // The arguments are name, old owner and new owner; an empty new owner means the name was
    // released.
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
    static_cast<NameWatch *>(user_data)->owned = new_owner[0] != '\0';
}

void on_child_exited(GPid, gint, gpointer user_data)
{
    static_cast<NameWatch *>(user_data)->child_exited = true;
}

// Waits, on a private main context, until name is owned (or gone, for want_owned
// FALSE). A child that exits first ends the wait; *child is then reaped and zeroed.
bool wait_for_name(GDBusConnection *conn, const std::string &name, bool want_owned, GPid *child,
                   std::string *why)
{
    // Made thread-default so that the subscription below delivers here; sources of the default
    // context do not run during the wait.
    g_autoptr(GMainContext) context = g_main_context_new();
    g_main_context_push_thread_default(context);

    NameWatch watch;
    // The match rule reaches the bus before the NameHasOwner query below, so no
    // change between the two is missed.
    guint subscription = g_dbus_connection_signal_subscribe(
        conn, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", name.c_str(), G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed,
        &watch, nullptr);
    watch.owned = name_has_owner(conn, name);

    GSource *timeout = g_timeout_source_new(kStartTimeoutMs);
    g_source_set_callback(
        timeout,
        [](gpointer data) -> gboolean {
            static_cast<NameWatch *>(data)->timed_out = true;
            return G_SOURCE_REMOVE;
        },
        &watch, nullptr);
    g_source_attach(timeout, context);

    GSource *child_watch = nullptr;
    if (child != nullptr && *child > 0) {
        child_watch = g_child_watch_source_new(*child);
        g_source_set_callback(child_watch, G_SOURCE_FUNC(on_child_exited), &watch, nullptr);
        g_source_attach(child_watch, context);
    }

    while (watch.owned != want_owned && !watch.child_exited && !watch.timed_out)
        g_main_context_iteration(context, TRUE);

    // The subscription and both sources hold a pointer to watch on this stack, so they must be
    // gone before the function returns.
    g_dbus_connection_signal_unsubscribe(conn, subscription);
    g_source_destroy(timeout);
    g_source_unref(timeout);
    if (child_watch != nullptr) {
        g_source_destroy(child_watch);
        g_source_unref(child_watch);
    }
    // Lets work already queued here finish while the context exists; the bound of 100 keeps a busy
    // context from holding up the return.
    for (int i = 0; i < 100 && g_main_context_pending(context); i++)
        g_main_context_iteration(context, FALSE);
    g_main_context_pop_thread_default(context);

    // Tested before ownership: a process that took the name and then exited is still a failure.
    // The zeroed pid turns the kill_and_reap() in launch() into a no-op.
    if (watch.child_exited) {
        // The child watch has reaped it.
        g_spawn_close_pid(*child);
        *child = 0;
        *why = "the process exited";
        return false;
    }
    if (watch.owned == want_owned)
        return true;
    *why = "timed out after " + std::to_string(kStartTimeoutMs) + " ms";
    return false;
}

// Replaces every @NAME@ in text with value.
void fill(std::string *text, const std::string &name, const std::string &value)
{
    // For USER the text @USER@ is searched for. The search goes on behind the inserted value, so a
    // value that contains its own placeholder is not expanded again.
    const std::string placeholder = "@" + name + "@";
    for (size_t at = text->find(placeholder); at != std::string::npos;
         at = text->find(placeholder, at + value.size()))
        text->replace(at, placeholder.size(), value);
}

} // namespace

// A failed call counts as not owned.
bool name_has_owner(GDBusConnection *conn, const std::string &name)
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply)
        g_variant_get(reply, "(b)", &owned);
    return owned;
}

// Listens but does not accept: a client's connect() succeeds through the backlog, and its
// authentication then gets no answer. address_ is set last, so it stays empty when a step fails.
SilentBus::SilentBus()
{
    g_autofree gchar *made = g_dir_make_tmp("upnp-silent-bus-XXXXXX", nullptr);
    if (made == nullptr)
        return;
    dir_ = made;
    std::string path = dir_ + "/bus";
    listener_ = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
                             nullptr);
    if (listener_ == nullptr)
        return;
    g_autoptr(GSocketAddress) where = g_unix_socket_address_new(path.c_str());
    if (g_socket_bind(listener_, where, FALSE, nullptr) && g_socket_listen(listener_, nullptr))
        address_ = "unix:path=" + path;
}

SilentBus::~SilentBus()
{
    if (listener_ != nullptr) {
        g_socket_close(listener_, nullptr);
        g_object_unref(listener_);
    }
    if (!dir_.empty())
        remove_tree(dir_);
}

struct PrivateBus::Impl {
    BusOptions options;
    std::string dir;
    std::string address;
    std::string error;
    GPid daemon = 0;
    GDBusConnection *control = nullptr;
    std::vector<GDBusConnection *> clients;
    std::vector<std::unique_ptr<DbusMock>> mocks;
    std::vector<std::pair<GPid, int>> peers; // pid, our end of its stdin
    std::vector<std::string> peer_names;     // each peer's unique name, "" until known
    int next_log = 0;
    bool exported = false;
    bool had_old_address = false;
    std::string old_address;

    std::string log_path(const char *what)
    {
        return dir + "/" + what + "-" + std::to_string(next_log++) + ".log";
    }
    bool config(std::string *text);
    bool start();
    void stop();
    char **child_environment() const;
    bool template_info(const std::string &name, std::string *bus_name, std::string *path);
    DbusMock *launch(const std::vector<std::string> &argv, const std::string &bus_name,
                     const std::string &path);
};

bool PrivateBus::Impl::config(std::string *text)
{
    g_autofree gchar *conf = nullptr;
    g_autoptr(GError) gerror = nullptr;
    if (!g_file_get_contents(BUS_CONFIG_TEMPLATE, &conf, nullptr, &gerror)) {
        error = std::string("cannot read the bus configuration: ") + gerror->message;
        return false;
    }
    *text = conf;
    // Without policy files of its own a bus is open to all who may connect.
    std::vector<std::string> includes = options.policy_files;
    if (includes.empty())
        includes.push_back(OPEN_BUS_POLICY);
    std::string elements;
    for (const auto &file : includes) {
        // dbus-daemon reads a single file through include and the *.conf files of a directory
        // through includedir.
        const char *element =
            g_file_test(file.c_str(), G_FILE_TEST_IS_DIR) ? "includedir" : "include";
        elements += std::string("  <") + element + ">" + xml_escape(file) + "</" + element + ">\n";
    }
    for (const auto &service_dir : options.service_dirs)
        elements += "  <servicedir>" + xml_escape(service_dir) + "</servicedir>\n";
    // The stand-ins and the code under test run as the test's own user. Only
    // the bus's own uid may connect unless others are allowed.
    const std::string user = xml_escape(g_get_user_name());
    fill(text, "SOCKET", xml_escape(dir) + "/bus");
    fill(text, "CONNECT", options.allow_anonymous_users ? "*" : user);
    fill(text, "USER", user);
    fill(text, "INCLUDES", elements);
    return true;
}

bool PrivateBus::Impl::start()
{
    g_autoptr(GError) gerror = nullptr;
    // A restart keeps the directory, and so the socket's path.
    if (dir.empty()) {
        g_autofree gchar *made = g_dir_make_tmp("upnp-bus-XXXXXX", &gerror);
        if (made == nullptr) {
            error = std::string("cannot create the bus directory: ") + gerror->message;
            return false;
        }
        dir = made;
        // Other uids must reach the socket inside.
        if (options.allow_anonymous_users)
            g_chmod(made, 0755);
    }

    std::string config_path = dir + "/bus.conf";
    std::string text;
    if (!config(&text))
        return false;
    if (!g_file_set_contents(config_path.c_str(), text.c_str(), (gssize)text.size(), &gerror)) {
        error = std::string("cannot write the bus configuration: ") + gerror->message;
        return false;
    }

    int out = -1;
    ChildSetup child;
    // --nofork keeps the daemon our direct child, so its pid can be killed and reaped;
    // --print-address writes the address to the stdout pipe.
    child.argv = {"dbus-daemon", "--config-file=" + config_path, "--nofork", "--print-address"};
    child.log_path = dir + "/dbus-daemon.log";
    child.stdout_pipe = &out;
    daemon = spawn(child, &error);
    if (daemon == 0)
        return false;

    std::string pending;
    gint64 deadline = g_get_monotonic_time() + (gint64)kStartTimeoutMs * 1000;
    // The line doubles as the sign that the daemon is listening. A daemon that exits early closes
    // the pipe, which ends the wait at once.
    bool got = read_line(out, deadline, &address, &pending);
    close(out);
    if (!got || address.empty()) {
        kill_and_reap(daemon);
        daemon = 0;
        error = "dbus-daemon did not start: " + file_tail(child.log_path);
        return false;
    }

    control = g_dbus_connection_new_for_address_sync(address.c_str(), kClientFlags, nullptr,
                                                     nullptr, &gerror);
    if (control == nullptr) {
        error = std::string("cannot connect to the private bus: ") + gerror->message;
        return false;
    }
    return true;
}

// Returns a copy of our environment for the caller to free. Both bus variables name the private
// bus, so a child reaches it whichever of the two it asks for; inherited starter variables could
// still name another bus.
char **PrivateBus::Impl::child_environment() const
{
    char **env = g_get_environ();
    env = g_environ_setenv(env, "DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
    env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
    env = g_environ_unsetenv(env, "DBUS_STARTER_ADDRESS");
    env = g_environ_unsetenv(env, "DBUS_STARTER_BUS_TYPE");
    // Templates of the tests' own live in the source tree: keep it clean.
    env = g_environ_setenv(env, "PYTHONDONTWRITEBYTECODE", "1", TRUE);
    return env;
}

bool PrivateBus::Impl::template_info(const std::string &name, std::string *bus_name,
                                     std::string *path)
{
    for (const auto &known : kKnownTemplates) {
        if (name == known.name) {
            *bus_name = known.bus_name;
            *path = known.path;
            return true;
        }
    }
    g_auto(GStrv) env = child_environment();
    int out = -1;
    ChildSetup child;
    child.argv = {kPython, "-c", kTemplateQuery, name};
    child.envp = env;
    child.log_path = log_path("template-query");
    child.stdout_pipe = &out;
    GPid pid = spawn(child, &error);
    if (pid == 0)
        return false;
    std::string pending;
    gint64 deadline = g_get_monotonic_time() + (gint64)kStartTimeoutMs * 1000;
    bool got =
        read_line(out, deadline, bus_name, &pending) && read_line(out, deadline, path, &pending);
    close(out);
    kill_and_reap(pid);
    if (!got) {
        error = "unknown dbusmock template \"" + name + "\": " + file_tail(child.log_path);
        return false;
    }
    return true;
}

// Runs a dbusmock process and returns once bus_name is owned, so a test can call the mock right
// away. The result belongs to mocks; nullptr leaves the reason in error.
DbusMock *PrivateBus::Impl::launch(const std::vector<std::string> &argv,
                                   const std::string &bus_name, const std::string &path)
{
    if (control == nullptr) {
        error = "the private bus is not running";
        return nullptr;
    }
    g_auto(GStrv) env = child_environment();
    ChildSetup child;
    child.argv = argv;
    child.envp = env;
    child.log_path = log_path("dbusmock");
    GPid pid = spawn(child, &error);
    if (pid == 0)
        return nullptr;
    std::string why;
    if (!wait_for_name(control, bus_name, true, &pid, &why)) {
        kill_and_reap(pid);
        error = "dbusmock for " + bus_name + " did not appear on the bus (" + why +
                "): " + file_tail(child.log_path);
        return nullptr;
    }
    // From here the DbusMock owns the process and borrows control, so it must be destroyed before
    // control is.
    mocks.push_back(std::make_unique<DbusMock>(control, pid, bus_name, path));
    return mocks.back().get();
}

PrivateBus::PrivateBus(const BusOptions &options) : impl_(std::make_unique<Impl>())
{
    impl_->options = options;
    impl_->start();
}

void PrivateBus::Impl::stop()
{
    mocks.clear();
    for (auto &peer : peers) {
        close(peer.second);
        kill_and_reap(peer.first);
    }
    peers.clear();
    peer_names.clear();
    for (GDBusConnection *conn : clients) {
        g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
    }
    clients.clear();
    if (control != nullptr) {
        g_dbus_connection_close_sync(control, nullptr, nullptr);
        g_clear_object(&control);
    }
    kill_and_reap(daemon);
    daemon = 0;
}

// The directory goes after the processes that write logs into it. The environment gets back the
// value it had before the first export, or loses the variable if it had none.
PrivateBus::~PrivateBus()
{
    impl_->stop();
    if (!impl_->dir.empty())
        remove_tree(impl_->dir);
    if (impl_->exported) {
        if (impl_->had_old_address)
            g_setenv("DBUS_SYSTEM_BUS_ADDRESS", impl_->old_address.c_str(), TRUE);
        else
            g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

bool PrivateBus::ok() const
{
    return impl_->control != nullptr;
}

const std::string &PrivateBus::error() const
{
    return impl_->error;
}

const std::string &PrivateBus::address() const
{
    return impl_->address;
}

// The old value is saved on the first export only; a second one would otherwise save the private
// address as the one to restore.
void PrivateBus::export_as_system_bus()
{
    if (!impl_->exported) {
        const char *old = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
        impl_->had_old_address = old != nullptr;
        impl_->old_address = old ? old : "";
        impl_->exported = true;
    }
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", impl_->address.c_str(), TRUE);
}

// Each successful call opens a new connection with its own unique name. It stays owned by the bus,
// which closes it in stop().
GDBusConnection *PrivateBus::client()
{
    if (!ok()) {
        impl_->error = "the private bus is not running";
        return nullptr;
    }
    g_autoptr(GError) error = nullptr;
    GDBusConnection *conn = g_dbus_connection_new_for_address_sync(
        impl_->address.c_str(), kClientFlags, nullptr, nullptr, &error);
    if (conn == nullptr) {
        impl_->error = std::string("cannot connect to the private bus: ") + error->message;
        return nullptr;
    }
    impl_->clients.push_back(conn);
    return conn;
}

std::string PrivateBus::connect_as(uid_t uid, gid_t gid)
{
    if (!ok()) {
        impl_->error = "the private bus is not running";
        return std::string();
    }
    int in = -1;
    int out = -1;
    ChildSetup child;
    child.argv = {"setpriv",
                  "--reuid=" + std::to_string(uid),
                  "--regid=" + std::to_string(gid),
                  "--clear-groups",
                  kPython,
                  "-c",
                  kPeerScript,
                  impl_->address};
    child.log_path = impl_->log_path("peer");
    child.stdin_pipe = &in;
    child.stdout_pipe = &out;
    GPid pid = spawn(child, &impl_->error);
    if (pid == 0)
        return std::string();
    impl_->peers.emplace_back(pid, in);
    impl_->peer_names.emplace_back();

    std::string name;
    std::string pending;
    gint64 deadline = g_get_monotonic_time() + (gint64)kStartTimeoutMs * 1000;
    bool got = read_line(out, deadline, &name, &pending);
    close(out);
    if (!got || !g_dbus_is_unique_name(name.c_str())) {
        impl_->error = "the peer as uid " + std::to_string(uid) +
                       " did not connect: " + file_tail(child.log_path);
        return std::string();
    }
    impl_->peer_names.back() = name;
    return name;
}

bool PrivateBus::end_peer(const std::string &name)
{
    for (size_t i = 0; i < impl_->peer_names.size(); i++) {
        if (impl_->peer_names[i] != name)
            continue;
        close(impl_->peers[i].second);
        kill_and_reap(impl_->peers[i].first);
        impl_->peers.erase(impl_->peers.begin() + (std::ptrdiff_t)i);
        impl_->peer_names.erase(impl_->peer_names.begin() + (std::ptrdiff_t)i);
        return true;
    }
    return false;
}

// With --system dbusmock joins the bus named by DBUS_SYSTEM_BUS_ADDRESS, which child_environment()
// sets to the private one.
DbusMock *PrivateBus::start_template(const std::string &name, const std::string &parameters_json)
{
    if (!ok()) {
        impl_->error = "the private bus is not running";
        return nullptr;
    }
    std::string bus_name;
    std::string path;
    if (!impl_->template_info(name, &bus_name, &path))
        return nullptr;
    std::vector<std::string> argv = {kPython, "-m", "dbusmock", "--system", "--template", name};
    if (!parameters_json.empty()) {
        argv.push_back("-p");
        argv.push_back(parameters_json);
    }
    return impl_->launch(argv, bus_name, path);
}

DbusMock *PrivateBus::start_mock(const std::string &bus_name, const std::string &path,
                                 const std::string &interface)
{
    return impl_->launch({kPython, "-m", "dbusmock", "--system", bus_name, path, interface},
                         bus_name, path);
}

// Kills the mock and waits until the bus has dropped its name, so a new mock can take it. Once
// found here the mock is destroyed, even when false is returned because the name stayed.
bool PrivateBus::stop_mock(DbusMock *mock)
{
    auto &mocks = impl_->mocks;
    for (auto it = mocks.begin(); it != mocks.end(); ++it) {
        if (it->get() != mock)
            continue;
        std::string bus_name = mock->bus_name();
        mocks.erase(it);
        std::string why;
        if (wait_for_name(impl_->control, bus_name, false, nullptr, &why))
            return true;
        impl_->error = bus_name + " stayed on the bus (" + why + ")";
        return false;
    }
    impl_->error = "not a mock of this bus";
    return false;
}

void PrivateBus::stop()
{
    // The daemon first, as when the bus itself goes away: every client sees
    // its connection close, none sees its peers leave first.
    kill_and_reap(impl_->daemon);
    impl_->daemon = 0;
    impl_->stop();
}

// Meant to follow stop(). The socket path stays the same, but a new daemon has a new GUID in its
// address, so an exported variable is set again. Mocks, peers and clients have to be created anew.
bool PrivateBus::start_again()
{
    impl_->address.clear();
    if (!impl_->start())
        return false;
    if (impl_->exported)
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", impl_->address.c_str(), TRUE);
    return true;
}

DbusMock::DbusMock(GDBusConnection *client, GPid pid, std::string bus_name, std::string path)
    : client_(client), pid_(pid), bus_name_(std::move(bus_name)), path_(std::move(path))
{
}

DbusMock::~DbusMock()
{
    kill_and_reap(pid_);
}

// A floating params is consumed, and an empty path means the mock's main object. The caller frees
// the reply; nullptr leaves the reason in last_error_, which a later success does not clear.
GVariant *DbusMock::call(const std::string &interface, const std::string &method, GVariant *params,
                         const std::string &path)
{
    g_autoptr(GError) error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(
        client_, bus_name_.c_str(), path.empty() ? path_.c_str() : path.c_str(), interface.c_str(),
        method.c_str(), params, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr)
        last_error_ = error->message;
    return reply;
}

// code is Python source that the mock runs when the method is called.
bool DbusMock::add_method(const std::string &interface, const std::string &name,
                          const std::string &in_sig, const std::string &out_sig,
                          const std::string &code, const std::string &path)
{
    g_autoptr(GVariant) reply = call(kMockInterface, "AddMethod",
                                     g_variant_new("(sssss)", interface.c_str(), name.c_str(),
                                                   in_sig.c_str(), out_sig.c_str(), code.c_str()),
                                     path);
    return reply != nullptr;
}

GVariant *DbusMock::raw_calls(const std::string &path)
{
    g_autoptr(GVariant) reply = call(kMockInterface, "GetCalls", nullptr, path);
    if (reply == nullptr)
        return nullptr;
    // Checked because unpacking another type with the format string in calls() would be a
    // programming error to GLib. Each entry holds a time stamp, a method name and the arguments.
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(a(tsav))"))) {
        last_error_ = "GetCalls answered the wrong type";
        return nullptr;
    }
    return g_variant_get_child_value(reply, 0);
}

// Empty both when nothing was called and when the query failed; last_error_ has the reason for the
// latter.
std::vector<std::string> DbusMock::calls(const std::string &path)
{
    std::vector<std::string> names;
    g_autoptr(GVariant) all = raw_calls(path);
    if (all == nullptr)
        return names;
    GVariantIter iter;
    const gchar *method = nullptr;
    g_variant_iter_init(&iter, all);
    // &s borrows the text from all, hence the copy into names; the null pointers skip the other
    // two fields.
    while (g_variant_iter_next(&iter, "(t&s@av)", nullptr, &method, nullptr))
        names.emplace_back(method);
    return names;
}

void DbusMock::clear_calls(const std::string &path)
{
    GVariant *reply = call(kMockInterface, "ClearCalls", nullptr, path);
    g_clear_pointer(&reply, g_variant_unref);
}

} // namespace test
