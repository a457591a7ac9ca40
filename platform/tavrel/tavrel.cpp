#include "tavrel.h"
#include "tavrel_private.h"

#include "bus_open.h"

#include <gio/gio.h>

#include <cstring>
#include <string>

#define TAVREL_EXPORT __attribute__((visibility("default")))

TAVREL_EXPORT GQuark tavrel_error_quark(void)
{
    return g_quark_from_static_string("tavrel-error-quark");
}

namespace
{

// Long enough for a daemon with a slow start-up; the caller blocks meanwhile.
constexpr guint kJobTimeoutMs = 120000;

constexpr const char *kManagerName = "org.freedesktop.systemd1";
constexpr const char *kManagerPath = "/org/freedesktop/systemd1";
constexpr const char *kManagerInterface = "org.freedesktop.systemd1.Manager";
// Unit names: ASCII letters, digits and ":-_.\@", at most 256 bytes with the suffix.
constexpr const char *kUnitNameChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789:-_.\\@";
constexpr gsize kUnitNameMax = 256;

struct Action {
    const char *method;
    const char *verb;
};

constexpr Action kActions[] = {
    {"StartUnit", "start"},
    {"StopUnit", "stop"},
    {"RestartUnit", "restart"},
    {"ReloadUnit", "reload"},
};

const Action *find_action(const char *method)
{
    for (const auto &action : kActions) {
        if (g_strcmp0(action.method, method) == 0)
            return &action;
    }
    return nullptr;
}

// Signals are queued on our private context during the synchronous calls and
// dispatched only while we wait, when the job's path is already known: a job
// that ends before the reply naming it is matched all the same.
struct JobWait {
    std::string job;
    bool finished = false;
    std::string result;
    bool timed_out = false;
    bool closed = false;
};

void on_job_removed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                    GVariant *parameters, gpointer user_data)
{
    auto *wait = static_cast<JobWait *>(user_data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uoss)")))
        return;
    const gchar *job = nullptr;
    const gchar *result = nullptr;
    g_variant_get(parameters, "(u&o&s&s)", nullptr, &job, nullptr, &result);
    if (!wait->job.empty() && wait->job == job) {
        wait->finished = true;
        wait->result = result;
    }
}

void on_closed(GDBusConnection *, gboolean, GError *, gpointer user_data)
{
    static_cast<JobWait *>(user_data)->closed = true;
}

gboolean on_timeout(gpointer user_data)
{
    static_cast<JobWait *>(user_data)->timed_out = true;
    return G_SOURCE_REMOVE;
}

bool valid_unit_prefix(const char *name)
{
    gsize len = strlen(name);
    return len > 0 && len + strlen(".service") < kUnitNameMax &&
           strspn(name, kUnitNameChars) == len;
}

int remaining_ms(gint64 deadline)
{
    gint64 left = (deadline - g_get_monotonic_time()) / 1000;
    return left > 0 ? (int)left : 1;
}

// A private connection: the wait below iterates only our own context, and
// nothing of ours stays behind on a connection the host shares.
GDBusConnection *open_system_bus(GMainContext *context, const Action &action,
                                 const std::string &unit, gint64 deadline, GError **error)
{
    g_autoptr(GError) local = nullptr;
    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &local);
    GDBusConnection *conn = nullptr;
    if (address != nullptr)
        conn = platform_bus_open_within(context, address, (guint)remaining_ms(deadline), &local);
    if (conn == nullptr) {
        g_set_error(error, TAVREL_ERROR, TAVREL_ERROR_NO_BUS,
                    "Cannot %s %s: no connection to the system bus: %s", action.verb, unit.c_str(),
                    local->message);
    }
    return conn;
}

void set_call_error(const Action &action, const std::string &unit, GError *call_error,
                    GError **error)
{
    if (g_error_matches(call_error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        g_set_error(error, TAVREL_ERROR, TAVREL_ERROR_TIMED_OUT,
                    "Cannot %s %s: the service manager did not answer", action.verb, unit.c_str());
        return;
    }
    if (g_error_matches(call_error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(call_error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        g_set_error(error, TAVREL_ERROR, TAVREL_ERROR_NO_MANAGER,
                    "Cannot %s %s: no service manager on the system bus", action.verb,
                    unit.c_str());
        return;
    }
    g_dbus_error_strip_remote_error(call_error);
    g_set_error(error, TAVREL_ERROR, TAVREL_ERROR_NO_MANAGER,
                "Cannot %s %s: the service manager refused: %s", action.verb, unit.c_str(),
                call_error->message);
}

// Asks for the job and returns its object path, or FALSE with error set.
bool request_job(GDBusConnection *conn, const Action &action, const std::string &unit,
                 gint64 deadline, std::string *job, GError **error)
{
    // Managers send job signals only to subscribers; one without Subscribe
    // sends them to everyone, so its error does not matter; nor does its reply.
    GVariant *subscribed = g_dbus_connection_call_sync(
        conn, kManagerName, kManagerPath, kManagerInterface, "Subscribe", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, remaining_ms(deadline), nullptr, nullptr);
    g_clear_pointer(&subscribed, g_variant_unref);

    g_autoptr(GError) call_error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        conn, kManagerName, kManagerPath, kManagerInterface, action.method,
        g_variant_new("(ss)", unit.c_str(), "replace"), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, remaining_ms(deadline), nullptr, &call_error);
    if (reply == nullptr) {
        set_call_error(action, unit, call_error, error);
        return false;
    }
    const gchar *path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    *job = path;
    return true;
}

bool run_job(GMainContext *context, GDBusConnection *conn, const Action &action,
             const std::string &unit, gint64 deadline, guint timeout_ms, GError **error)
{
    JobWait wait;
    // Subscribed before the request, so a job that ends at once is not missed.
    guint subscription = g_dbus_connection_signal_subscribe(
        conn, kManagerName, kManagerInterface, "JobRemoved", kManagerPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_job_removed, &wait, nullptr);
    gulong closed_handler = g_signal_connect(conn, "closed", G_CALLBACK(on_closed), &wait);

    std::string job;
    bool requested = request_job(conn, action, unit, deadline, &job, error);
    if (requested) {
        wait.job = job;
        GSource *timeout = g_timeout_source_new((guint)remaining_ms(deadline));
        g_source_set_callback(timeout, on_timeout, &wait, nullptr);
        g_source_attach(timeout, context);
        while (!wait.finished && !wait.timed_out && !wait.closed)
            g_main_context_iteration(context, TRUE);
        g_source_destroy(timeout);
        g_source_unref(timeout);
    }

    g_dbus_connection_signal_unsubscribe(conn, subscription);
    g_signal_handler_disconnect(conn, closed_handler);
    if (!requested)
        return false;

    if (!wait.finished) {
        if (wait.closed)
            g_set_error(error, TAVREL_ERROR, TAVREL_ERROR_NO_BUS,
                        "Job for %s (%s) lost: the system bus connection closed", unit.c_str(),
                        action.verb);
        else
            g_set_error(error, TAVREL_ERROR, TAVREL_ERROR_TIMED_OUT,
                        "Job for %s (%s) did not finish within %u ms", unit.c_str(), action.verb,
                        timeout_ms);
        return false;
    }
    if (wait.result != "done") {
        g_set_error(error, TAVREL_ERROR, TAVREL_ERROR_FAILED,
                    "Job for %s (%s) finished with result \"%s\"", unit.c_str(), action.verb,
                    wait.result.c_str());
        return false;
    }
    return true;
}

} // namespace

gboolean tavrel_run_job(const char *method, const char *name, guint timeout_ms, GError **error)
{
    const Action *action = find_action(method);
    if (action == nullptr) {
        g_set_error(error, TAVREL_ERROR, TAVREL_ERROR_FAILED, "Unknown service action");
        return FALSE;
    }
    if (name == nullptr || !valid_unit_prefix(name)) {
        g_autofree gchar *shown = name ? g_strescape(name, nullptr) : g_strdup("(none)");
        g_set_error(error, TAVREL_ERROR, TAVREL_ERROR_FAILED,
                    "Cannot %s: invalid service name \"%s\"", action->verb, shown);
        return FALSE;
    }
    std::string unit = std::string(name) + ".service";

    // Only this context is iterated while waiting: the caller's main loop
    // dispatches nothing until the job is over.
    g_autoptr(GMainContext) context = g_main_context_new();
    g_main_context_push_thread_default(context);

    // One limit for the whole action: connecting, the calls and the wait.
    gint64 deadline = g_get_monotonic_time() + (gint64)timeout_ms * 1000;
    bool ok = false;
    GDBusConnection *conn = open_system_bus(context, *action, unit, deadline, error);
    if (conn != nullptr) {
        ok = run_job(context, conn, *action, unit, deadline, timeout_ms, error);
        g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
    }
    // Let queued signal deliveries and the connection's last events run down.
    for (int i = 0; i < 100 && g_main_context_pending(context); i++)
        g_main_context_iteration(context, FALSE);
    g_main_context_pop_thread_default(context);
    return ok;
}

TAVREL_EXPORT gboolean tavrel_start_service(const char *name, GError **error)
{
    return tavrel_run_job("StartUnit", name, kJobTimeoutMs, error);
}

TAVREL_EXPORT gboolean tavrel_stop_service(const char *name, GError **error)
{
    return tavrel_run_job("StopUnit", name, kJobTimeoutMs, error);
}

TAVREL_EXPORT gboolean tavrel_restart_service(const char *name, GError **error)
{
    return tavrel_run_job("RestartUnit", name, kJobTimeoutMs, error);
}

TAVREL_EXPORT gboolean tavrel_reload_service(const char *name, GError **error)
{
    return tavrel_run_job("ReloadUnit", name, kJobTimeoutMs, error);
}
