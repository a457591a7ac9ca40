// plugin-host PLUGIN_PATH: loads one plug-in library, brings it up on a GLib
// main loop and takes it down again on SIGINT or SIGTERM. SIGHUP, SIGUSR1,
// SIGUSR2 and SIGALRM are ignored.

#include <gio/gio.h>
#include <glib-unix.h>
#include <gmodule.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "service_notify.h"
#include "upnp_plugin_interface.h"

namespace
{

// How often is_ready is asked: at this step after every change of its answer,
// then twice as long after each unchanged one, up to the cap. So the first
// ready and an object that comes back are seen soon, and a host that runs
// for months wakes once a second for it.
constexpr guint READY_POLL_FIRST_MS = 20;
constexpr guint READY_POLL_MAX_MS = 1000;

// The first user-defined level: the plug-in logs its errors there, so that
// they never abort the process the way G_LOG_LEVEL_ERROR would.
constexpr int LEVEL_USER_ERROR = 1 << G_LOG_LEVEL_USER_SHIFT;

// Set when stderr is the journal's stream: lines then carry their syslog
// priority instead of the level's name.
gboolean journal_stream = FALSE;

struct HostState {
    GMainLoop *loop;
    PluginInterface iface;
    guint ready_source;
    gboolean ready_sent;
    gboolean ready; // the last answer of is_ready
    guint ready_poll_ms;
};

const char *level_name(GLogLevelFlags level)
{
    int plain = level & G_LOG_LEVEL_MASK;
    if (plain & (G_LOG_LEVEL_ERROR | LEVEL_USER_ERROR))
        return "error";
    if (plain & G_LOG_LEVEL_CRITICAL)
        return "critical";
    if (plain & G_LOG_LEVEL_WARNING)
        return "warning";
    if (plain & G_LOG_LEVEL_MESSAGE)
        return "message";
    if (plain & G_LOG_LEVEL_INFO)
        return "info";
    if (plain & G_LOG_LEVEL_DEBUG)
        return "debug";
    return "log";
}

// The syslog priority journald stores a line at, as GLib's journal writer
// maps the levels; the plug-in's error level counts as an error.
int level_priority(GLogLevelFlags level)
{
    int plain = level & G_LOG_LEVEL_MASK;
    if (plain & (G_LOG_LEVEL_ERROR | LEVEL_USER_ERROR))
        return 3;
    if (plain & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
        return 4;
    if (plain & G_LOG_LEVEL_INFO)
        return 6;
    if (plain & G_LOG_LEVEL_DEBUG)
        return 7;
    return 5;
}

// systemd names the stream it connected to stdout/stderr as "DEVICE:INODE";
// a stderr redirected elsewhere since (a pipe, a file) keeps the plain format.
gboolean stderr_is_journal(void)
{
    const char *stream = g_getenv("JOURNAL_STREAM");
    if (stream == NULL)
        return FALSE;
    uintmax_t device = 0;
    uintmax_t inode = 0;
    char rest = 0;
    if (sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2)
        return FALSE;
    struct stat st = {};
    if (fstat(STDERR_FILENO, &st) != 0)
        return FALSE;
    return st.st_dev == device && st.st_ino == inode;
}

// The host's own reasons for not running, printed as they always were, with
// the error priority in front for the journal.
void host_error(const char *format, ...) G_GNUC_PRINTF(1, 2);
void host_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_autofree gchar *text = g_strdup_vprintf(format, args);
    va_end(args);
    fprintf(stderr, "%s%s\n", journal_stream ? "<3>" : "", text);
    fflush(stderr);
}

// Debug lines follow GLib's own rule for G_MESSAGES_DEBUG; everything else shows.
gboolean is_hidden(GLogLevelFlags level, const char *domain)
{
    if (!(level & G_LOG_LEVEL_DEBUG))
        return FALSE;
    return g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, domain);
}

// One line per message, written with a single call so lines never interleave.
void write_line(GLogLevelFlags level, const char *domain, const char *message, gssize length)
{
    if (is_hidden(level, domain))
        return;
    g_autoptr(GString) line = g_string_new(NULL);
    if (journal_stream)
        g_string_append_printf(line, "<%d>", level_priority(level));
    else
        g_string_append_printf(line, "%s: ", level_name(level));
    if (domain != NULL && domain[0] != '\0') {
        g_string_append(line, domain);
        g_string_append(line, ": ");
    }
    if (message != NULL)
        g_string_append_len(line, message, length);
    g_string_append_c(line, '\n');
    fwrite(line->str, 1, line->len, stderr);
    fflush(stderr);
}

void on_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
    write_line(level, domain, message, -1);
}

GLogWriterOutput on_structured_log(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                                   gpointer)
{
    const char *domain = NULL;
    const char *message = NULL;
    gssize length = -1;
    for (gsize i = 0; i < n_fields; i++) {
        if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0) {
            domain = static_cast<const char *>(fields[i].value);
        } else if (g_strcmp0(fields[i].key, "MESSAGE") == 0) {
            message = static_cast<const char *>(fields[i].value);
            length = fields[i].length;
        }
    }
    write_line(level, domain, message, length);
    return G_LOG_WRITER_HANDLED;
}

// Without NOTIFY_SOCKET (not started by the service manager) nothing is sent.
void notify_service_manager(const char *state)
{
    g_autoptr(GError) error = NULL;
    if (!service_notify(state, &error))
        g_warning("plugin-host: cannot notify the service manager (%s): %s", state, error->message);
}

gboolean on_ready_poll(gpointer data);

void watch_readiness(HostState *host, guint interval_ms)
{
    host->ready_poll_ms = interval_ms;
    host->ready_source = g_timeout_add(interval_ms, on_ready_poll, host);
}

// READY=1 once; after that the service manager's status line says whether the
// plug-in's D-Bus objects are up.
void report_readiness(HostState *host, gboolean ready)
{
    if (!host->ready_sent) {
        g_debug("plugin-host: plug-in ready");
        notify_service_manager("READY=1");
        host->ready_sent = TRUE;
    } else if (ready) {
        g_message("plugin-host: plug-in ready again");
        notify_service_manager("STATUS=Plug-in ready again");
    } else {
        g_warning("plugin-host: plug-in not ready: its D-Bus objects are down");
        notify_service_manager("STATUS=Plug-in not ready: its D-Bus objects are down");
    }
}

gboolean on_ready_poll(gpointer data)
{
    auto *host = static_cast<HostState *>(data);
    gboolean ready = host->iface.is_ready() ? TRUE : FALSE;
    guint next = MIN(host->ready_poll_ms * 2, READY_POLL_MAX_MS);
    if (ready != host->ready) {
        host->ready = ready;
        report_readiness(host, ready);
        next = READY_POLL_FIRST_MS;
    }
    watch_readiness(host, next);
    return G_SOURCE_REMOVE;
}

// There is nothing to reload or report. A hangup (a closed terminal, a reload
// asked for by mistake) or a stray user signal must not end the host as its
// default action would, without a teardown and as a clean exit that the
// service manager does not restart.
gboolean on_ignored_signal(gpointer data)
{
    g_warning("plugin-host: %s ignored: there is nothing to reload",
              static_cast<const char *>(data));
    return G_SOURCE_CONTINUE;
}

// Slots 0-2 that are closed at start are taken by /dev/null, so that no
// socket or eventfd opened later becomes our stdout or stderr and receives
// the log.
void fill_standard_fds(void)
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int opened = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (opened < 0)
            return;
        // open() takes the lowest free slot, which is fd; anything else would
        // be a slot we did not mean to fill.
        if (opened != fd) {
            close(opened);
            return;
        }
        // Kept across exec like a standard fd.
        fcntl(fd, F_SETFD, 0);
    }
}

gboolean on_quit_signal(gpointer data)
{
    auto *host = static_cast<HostState *>(data);
    g_debug("plugin-host: shutting down");
    g_main_loop_quit(host->loop);
    return G_SOURCE_CONTINUE;
}

const char *missing_operation(const PluginInterface *iface)
{
    if (iface->dbus_setup == NULL)
        return "dbus_setup";
    if (iface->start == NULL)
        return "start";
    if (iface->is_ready == NULL)
        return "is_ready";
    if (iface->dbus_teardown == NULL)
        return "dbus_teardown";
    if (iface->stop == NULL)
        return "stop";
    return NULL;
}

// Loads the library and fills the table. FALSE with the reason printed.
gboolean load_plugin(const char *path, HostState *host)
{
    GModule *module = g_module_open(path, G_MODULE_BIND_LOCAL);
    if (module == NULL) {
        host_error("plugin-host: cannot load %s: %s", path, g_module_error());
        return FALSE;
    }
    gpointer symbol = NULL;
    if (!g_module_symbol(module, PLUGIN_ENTRY_POINT, &symbol) || symbol == NULL) {
        host_error("plugin-host: %s has no %s: %s", path, PLUGIN_ENTRY_POINT, g_module_error());
        g_module_close(module);
        return FALSE;
    }
    // The plug-in's bus connections and sources live until the process ends;
    // unloading its code under them would crash the host.
    g_module_make_resident(module);

    host->iface.host_data = host;
    reinterpret_cast<CreatePluginFunc>(symbol)(&host->iface);
    if (host->iface.host_data != host)
        g_warning("plugin-host: %s changed the host's entry of the table", path);
    const char *missing = missing_operation(&host->iface);
    if (missing != NULL) {
        host_error("plugin-host: %s did not provide the operation %s", path, missing);
        return FALSE;
    }
    return TRUE;
}

void print_usage(FILE *out, const char *name)
{
    fprintf(out,
            "usage: %s PLUGIN_PATH\n"
            "Loads the plug-in library PLUGIN_PATH, runs it on a GLib main loop and takes it\n"
            "down again on SIGINT or SIGTERM. Started by the service manager.\n"
            "\n"
            "  -h, --help   show this help and exit\n"
            "  --version    print the version and exit\n",
            name);
}

// A burst of calls (a flood of access checks, say) leaves freed memory in the
// heap, which glibc gives back to the system only from its top. Looked at now
// and then; trimmed only when enough lies free, so a quiet host pays nothing.
constexpr guint HEAP_LOOK_INTERVAL_S = 5;
constexpr size_t HEAP_TRIM_FREE_BYTES = 1024 * 1024;

gboolean on_heap_look(gpointer)
{
    struct mallinfo2 info = mallinfo2();
    if (info.fordblks >= HEAP_TRIM_FREE_BYTES)
        malloc_trim(0);
    return G_SOURCE_CONTINUE;
}

// GLib's slice allocator keeps the chunks it handed out for reuse and gives
// them back only while it is busy: one burst of calls would stay in the
// host's memory for good. Plain malloc gives it back (see on_heap_look).
// GLib reads G_SLICE at its first slice allocation, which comes before main,
// so a host started without it starts itself once more with it set (the
// unit sets it, and saves that). An operator's own G_SLICE (a debugging aid)
// is kept.
void exec_without_slice_magazines(char **argv)
{
    if (getenv("G_SLICE") != NULL)
        return;
    // The binary's own path, not /proc/self/exe: the process's name comes
    // from the file executed, and operators, ps and the journal know the
    // host as plugin-host.
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return;
    path[length] = '\0';
    setenv("G_SLICE", "always-malloc", 1);
    execv(path, argv);
    // Still here: the host goes on with the magazines.
}

// -1 when the command line asks for a plug-in to be run; otherwise the exit
// status, after the usage or version has been printed.
int handle_command_line(int argc, char **argv)
{
    const char *name = argc > 0 ? argv[0] : "plugin-host";
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        print_usage(stdout, name);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("plugin-host %s\n", PLUGIN_HOST_VERSION);
        return 0;
    }
    // A path never starts with '-' here: an unknown option is a mistake, not a
    // plug-in to load.
    if (argc != 2 || argv[1][0] == '-') {
        print_usage(stderr, name);
        return 2;
    }
    return -1;
}

// Brings the plug-in up, runs the main loop until SIGINT or SIGTERM and takes
// the plug-in down again.
void run_plugin(HostState *host)
{
    host->loop = g_main_loop_new(NULL, FALSE);
    // Kept until the plug-in has stopped: removing them restores the default
    // action, and a second signal during shutdown would kill the host half-way.
    guint sigint_source = g_unix_signal_add(SIGINT, on_quit_signal, host);
    guint sigterm_source = g_unix_signal_add(SIGTERM, on_quit_signal, host);
    guint ignored_sources[] = {
        g_unix_signal_add(SIGHUP, on_ignored_signal, (gpointer) "SIGHUP"),
        g_unix_signal_add(SIGUSR1, on_ignored_signal, (gpointer) "SIGUSR1"),
        g_unix_signal_add(SIGUSR2, on_ignored_signal, (gpointer) "SIGUSR2"),
    };

    guint heap_source = g_timeout_add_seconds(HEAP_LOOK_INTERVAL_S, on_heap_look, NULL);

    host->iface.dbus_setup();
    host->iface.start();
    watch_readiness(host, READY_POLL_FIRST_MS);

    g_main_loop_run(host->loop);

    if (host->ready_source != 0)
        g_source_remove(host->ready_source);
    if (host->ready_sent)
        notify_service_manager("STOPPING=1");
    host->iface.dbus_teardown();
    host->iface.stop();
    g_source_remove(sigint_source);
    g_source_remove(sigterm_source);
    for (guint source : ignored_sources)
        g_source_remove(source);
    g_source_remove(heap_source);
    g_main_loop_unref(host->loop);
}

} // namespace

// malloc's arenas are left as glibc sets them, one per thread that allocates.
// A single shared arena (M_ARENA_MAX 1) saves no memory once the plug-in
// opens its connections one at a time, and under load it costs GIO's worker
// thread, which reads and writes every message, and the main thread, which
// answers them, about 15 % of their throughput in waits for each other's
// malloc lock (bench/README.md).
int main(int argc, char **argv)
{
    fill_standard_fds();
    exec_without_slice_magazines(argv);
    // GLib cannot watch SIGALRM; ignored before any thread exists, so that
    // every thread inherits it.
    signal(SIGALRM, SIG_IGN);
    int status = handle_command_line(argc, argv);
    if (status >= 0)
        return status;
    journal_stream = stderr_is_journal();
    g_log_set_writer_func(on_structured_log, NULL, NULL);
    g_log_set_default_handler(on_log, NULL);

    HostState host = {};
    if (!g_module_supported()) {
        host_error("plugin-host: loadable modules are not supported here");
        return 1;
    }
    if (!load_plugin(argv[1], &host))
        return 1;
    run_plugin(&host);
    return 0;
}
