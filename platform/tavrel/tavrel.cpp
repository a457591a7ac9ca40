#include "tavrel.h"
#include "tavrel_private.h"

#include "sync_wait.h"

#include <cstring>

// Keeps the public functions visible when the build hides symbols by default.
#define TAVREL_EXPORT __attribute__((visibility("default")))

TAVREL_EXPORT GQuark tavrel_error_quark(void)
{
    return g_quark_from_static_string("tavrel-error-quark");
}

namespace
{

// Long enough for a daemon with a slow start-up.
constexpr guint JOB_TIMEOUT_MS = 120000;

constexpr const char *MANAGER_NAME = "org.freedesktop.systemd1";
constexpr const char *MANAGER_PATH = "/org/freedesktop/systemd1";
constexpr const char *MANAGER_INTERFACE = "org.freedesktop.systemd1.Manager";
// Unit names: ASCII letters, digits and ":-_.\@", at most 256 bytes with the suffix.
constexpr const char *UNIT_NAME_CHARS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789:-_.\\@";
constexpr gsize UNIT_NAME_MAX = 256;

// Ties the public action id to the manager's method name and to the word used in error messages.
struct Action {
    TavrelAction id;
    const char *method;
    const char *verb;
};

// Looked up by id for the asynchronous calls and by method name for the blocking ones. The rows
// are static, so a Job can point at one without owning it.
constexpr Action ACTIONS[] = {
    {TAVREL_ACTION_START, "StartUnit", "start"},
    {TAVREL_ACTION_STOP, "StopUnit", "stop"},
    {TAVREL_ACTION_RESTART, "RestartUnit", "restart"},
    {TAVREL_ACTION_RELOAD, "ReloadUnit", "reload"},
};

// The match is exact and case-sensitive; a NULL or unknown method gives NULL.
const Action *find_action(const char *method)
{
    for (gsize i = 0; i < G_N_ELEMENTS(ACTIONS); i++) {
        if (g_strcmp0(ACTIONS[i].method, method) == 0)
            return &ACTIONS[i];
    }
    return NULL;
}

const Action *action_of(TavrelAction id)
{
    for (gsize i = 0; i < G_N_ELEMENTS(ACTIONS); i++) {
        if (ACTIONS[i].id == id)
            return &ACTIONS[i];
    }
    return NULL;
}

// One job from the request to its end. Owned by its GTask; every pending
// callback holds a reference to the task, so a late one finds it still there.
struct Job {
    const Action *action;
    gchar *unit;
    guint timeout_ms;
    // Monotonic time in microseconds, so changes to the wall clock do not move it.
    gint64 deadline;
    GCancellable *calls; // our own outstanding calls
    // NULL until the connection is up, and again after finish(); on_timeout() reads the stage of
    // the job from it.
    GDBusConnection *conn;
    GSource *timeout;
    GSource *cancelled;
    // This and the next two are 0 while not registered, which is how finish() knows what to undo.
    guint job_removed;
    guint owner_changed;
    gulong closed_handler;
    gchar *job; // the job's path, NULL until the manager has named it
    // Jobs that ended before the reply naming ours came in: path -> result.
    GHashTable *ended;
    // Set when the manager leaves before the job's path is known; on_reply() then acts on it.
    gboolean manager_left;
    // Set once, by finish(). Late callbacks test it and then only release what they hold.
    gboolean over;
};

// Runs when the last reference to the task goes. The connection and the sources need no release
// here: only finish() drops the flow's own reference, and it clears them first.
void free_job(gpointer data)
{
    auto *job = static_cast<Job *>(data);
    g_clear_object(&job->calls);
    g_free(job->unit);
    g_free(job->job);
    g_hash_table_unref(job->ended);
    g_free(job);
}

Job *job_of(GTask *task)
{
    return static_cast<Job *>(g_task_get_task_data(task));
}

// Rounds down to whole milliseconds, so 2500 microseconds give 2. It never returns less than 1:
// GDBus reads -1 as its default timeout, which would outlast a deadline that has passed.
int remaining_ms(gint64 deadline)
{
    gint64 left = (deadline - g_get_monotonic_time()) / 1000;
    return left > 0 ? (int)left : 1;
}

// Expects the name without its suffix. With the eight bytes of ".service", a name of 247 bytes
// makes 255 and passes; one of 248 is refused. A slash or a space anywhere fails the character
// test.
gboolean valid_unit_prefix(const char *name)
{
    gsize len = strlen(name);
    return len > 0 && len + strlen(".service") < UNIT_NAME_MAX &&
           strspn(name, UNIT_NAME_CHARS) == len;
}

// Destroying detaches the source from its context and the unref drops our reference; setting the
// pointer to NULL makes a second call harmless.
void destroy_source(GSource **source)
{
    if (*source == NULL)
        return;
    g_source_destroy(*source);
    g_clear_pointer(source, g_source_unref);
}

// Ends the job once: drops everything it waits on, then answers the caller.
// Takes error (NULL: success) and the flow's own reference to the task.
void finish(GTask *task, GError *error)
{
    Job *job = job_of(task);
    // A second ending only frees its error. The flow's reference is already gone and must not be
    // dropped again.
    if (job->over) {
        g_clear_error(&error);
        return;
    }
    // Set before the teardown, so that any callback the teardown sets off finds the job over.
    job->over = TRUE;
    destroy_source(&job->timeout);
    destroy_source(&job->cancelled);
    // A connect or call still under way ends with an error; its callback still runs and drops its
    // own reference to the task.
    g_cancellable_cancel(job->calls);
    if (job->conn != NULL) {
        // Unsubscribing also releases the task reference that the subscription held.
        if (job->job_removed != 0)
            g_dbus_connection_signal_unsubscribe(job->conn, job->job_removed);
        if (job->owner_changed != 0)
            g_dbus_connection_signal_unsubscribe(job->conn, job->owner_changed);
        // Disconnected before the close below, or our own close would be reported as a lost
        // connection.
        if (job->closed_handler != 0)
            g_signal_handler_disconnect(job->conn, job->closed_handler);
        g_dbus_connection_close(job->conn, NULL, NULL, NULL);
        g_clear_object(&job->conn);
    }
    if (error != NULL)
        g_task_return_error(task, error);
    else
        g_task_return_boolean(task, TRUE);
    // This may be the last reference and free the Job, so neither may be used after it, here or in
    // a caller without a reference of its own.
    g_object_unref(task);
}

// Only "done" counts as success; any other result, such as "failed" or "canceled", becomes an
// error that quotes it.
void finish_with_result(GTask *task, const char *result)
{
    Job *job = job_of(task);
    if (g_strcmp0(result, "done") == 0) {
        finish(task, NULL);
        return;
    }
    finish(task, g_error_new(TAVREL_ERROR, TAVREL_ERROR_FAILED,
                             "Job for %s (%s) finished with result \"%s\"", job->unit,
                             job->action->verb, result));
}

// Hears about every job the manager removes. Until the reply has named ours, each result is stored
// by path: if job 42 ends early with "done", on_reply() finds it under the path it is given. After
// that only our own path matters.
void on_job_removed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                    GVariant *parameters, gpointer user_data)
{
    auto *task = static_cast<GTask *>(user_data);
    Job *job = job_of(task);
    // The type is tested first because g_variant_get() requires the value to match its format
    // string.
    if (job->over || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uoss)")))
        return;
    const gchar *path = NULL;
    const gchar *result = NULL;
    // The strings point into parameters and last only for this callback, hence the copies in the
    // table.
    g_variant_get(parameters, "(u&o&s&s)", NULL, &path, NULL, &result);
    if (job->job == NULL) {
        g_hash_table_replace(job->ended, g_strdup(path), g_strdup(result));
        return;
    }
    if (g_strcmp0(job->job, path) == 0)
        finish_with_result(task, result);
}

void finish_manager_left(GTask *task)
{
    Job *job = job_of(task);
    finish(task, g_error_new(TAVREL_ERROR, TAVREL_ERROR_NO_MANAGER,
                             "Job for %s (%s) lost: the service manager left the bus", job->unit,
                             job->action->verb));
}

// An empty new owner means the name was given up. A handover straight to another owner does not
// end the wait.
void on_owner_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                      GVariant *parameters, gpointer user_data)
{
    auto *task = static_cast<GTask *>(user_data);
    Job *job = job_of(task);
    if (job->over || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
        return;
    const gchar *name = NULL;
    const gchar *new_owner = NULL;
    g_variant_get(parameters, "(&s&s&s)", &name, NULL, &new_owner);
    if (g_strcmp0(name, MANAGER_NAME) != 0 || new_owner[0] != '\0')
        return;
    // While the request is out, the bus answers it with an error of its own.
    job->manager_left = TRUE;
    // Without a path the reply is still due, and on_reply() settles the outcome.
    if (job->job != NULL)
        finish_manager_left(task);
}

// Reached only for a close we did not ask for, as finish() disconnects it before closing.
void on_closed(GDBusConnection *, gboolean, GError *, gpointer user_data)
{
    auto *task = static_cast<GTask *>(user_data);
    Job *job = job_of(task);
    finish(task, g_error_new(TAVREL_ERROR, TAVREL_ERROR_NO_BUS,
                             "Job for %s (%s) lost: the system bus connection closed", job->unit,
                             job->action->verb));
}

// One timer covers every stage, so the message depends on how far the job got: no connection, no
// path yet, or a job that is still running. The source holds no reference to the task; the flow's
// own one keeps it alive until finish().
gboolean on_timeout(gpointer user_data)
{
    auto *task = static_cast<GTask *>(user_data);
    Job *job = job_of(task);
    // Cleared first: finish() must not destroy the source it is called from twice.
    g_clear_pointer(&job->timeout, g_source_unref);
    const char *verb = job->action->verb;
    const char *unit = job->unit;
    GError *error = NULL;
    if (job->conn == NULL)
        error = g_error_new(TAVREL_ERROR, TAVREL_ERROR_NO_BUS,
                            "Cannot %s %s: no connection to the system bus: the bus did not answer",
                            verb, unit);
    else if (job->job == NULL)
        error = g_error_new(TAVREL_ERROR, TAVREL_ERROR_TIMED_OUT,
                            "Cannot %s %s: the service manager did not answer", verb, unit);
    else
        error =
            g_error_new(TAVREL_ERROR, TAVREL_ERROR_TIMED_OUT,
                        "Job for %s (%s) did not finish within %u ms", unit, verb, job->timeout_ms);
    // The message is already built: unit and verb may be freed with the Job in here.
    finish(task, error);
    return G_SOURCE_REMOVE;
}

// Ends only the waiting. No cancel request goes to the manager, so a job already queued there is
// not withdrawn.
gboolean on_cancelled(GCancellable *, gpointer user_data)
{
    auto *task = static_cast<GTask *>(user_data);
    Job *job = job_of(task);
    g_clear_pointer(&job->cancelled, g_source_unref);
    finish(task,
           g_error_new(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Stopped waiting for the job for %s (%s)",
                       job->unit, job->action->verb));
    return G_SOURCE_REMOVE;
}

// Returns a new error for finish() to take. The caller still owns call_error, though its message
// may be shortened here.
GError *call_error_to_tavrel(const Job *job, GError *call_error)
{
    const char *verb = job->action->verb;
    const char *unit = job->unit;
    // The call's own timeout is cut to the same deadline as the timer, so either may fire first;
    // both give the same message.
    if (g_error_matches(call_error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        return g_error_new(TAVREL_ERROR, TAVREL_ERROR_TIMED_OUT,
                           "Cannot %s %s: the service manager did not answer", verb, unit);
    if (g_error_matches(call_error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(call_error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
        return g_error_new(TAVREL_ERROR, TAVREL_ERROR_NO_MANAGER,
                           "Cannot %s %s: no service manager on the system bus", verb, unit);
    // Removes the prefix with the D-Bus error name that GDBus adds, leaving the text of the remote
    // side.
    g_dbus_error_strip_remote_error(call_error);
    return g_error_new(TAVREL_ERROR, TAVREL_ERROR_NO_MANAGER,
                       "Cannot %s %s: the service manager refused: %s", verb, unit,
                       call_error->message);
}

// Drops the reference taken for the call on every path, also when the job is already over.
void on_reply(GObject *source, GAsyncResult *result, gpointer user_data)
{
    auto *task = static_cast<GTask *>(user_data);
    Job *job = job_of(task);
    g_autoptr(GError) call_error = NULL;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &call_error);
    if (!job->over) {
        if (reply == NULL) {
            finish(task, call_error_to_tavrel(job, call_error));
        } else {
            const gchar *path = NULL;
            g_variant_get(reply, "(&o)", &path);
            // From here on on_job_removed() compares paths directly and no longer stores results.
            job->job = g_strdup(path);
            // A stored result is checked before manager_left: if the job ended and the manager
            // then left, the real result still counts. With neither, the wait goes on.
            const char *early = static_cast<const char *>(g_hash_table_lookup(job->ended, path));
            if (early != NULL)
                finish_with_result(task, early);
            else if (job->manager_left)
                finish_manager_left(task);
        }
    }
    g_object_unref(task);
}

// Subscribed before the request, so neither a job that ends at once nor a
// manager that leaves at once is missed.
void watch_job(GTask *task)
{
    Job *job = job_of(task);
    // Takes every JobRemoved signal of the manager, since our job's path is not known yet. Each
    // registration here holds its own task reference, released when it is removed.
    job->job_removed = g_dbus_connection_signal_subscribe(
        job->conn, MANAGER_NAME, MANAGER_INTERFACE, "JobRemoved", MANAGER_PATH, NULL,
        G_DBUS_SIGNAL_FLAGS_NONE, on_job_removed, g_object_ref(task), g_object_unref);
    // The first argument is matched too, so changes of other bus names are not delivered.
    job->owner_changed = g_dbus_connection_signal_subscribe(
        job->conn, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", MANAGER_NAME, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed,
        g_object_ref(task), g_object_unref);
    job->closed_handler =
        g_signal_connect_data(job->conn, "closed", G_CALLBACK(on_closed), g_object_ref(task),
                              (GClosureNotify)(void (*)(void))g_object_unref, (GConnectFlags)0);
}

// Receives a connection of its own, which must end up in the Job or be released here. The last
// line drops the reference that start_job() passed in.
void on_connected(GObject *, GAsyncResult *result, gpointer user_data)
{
    auto *task = static_cast<GTask *>(user_data);
    Job *job = job_of(task);
    g_autoptr(GError) error = NULL;
    GDBusConnection *conn = g_dbus_connection_new_for_address_finish(result, &error);
    // The job ended while connecting, but the connection may have come up all the same; nobody
    // else would close it.
    if (job->over) {
        if (conn != NULL) {
            g_dbus_connection_close(conn, NULL, NULL, NULL);
            g_object_unref(conn);
        }
    } else if (conn == NULL) {
        finish(task, g_error_new(TAVREL_ERROR, TAVREL_ERROR_NO_BUS,
                                 "Cannot %s %s: no connection to the system bus: %s",
                                 job->action->verb, job->unit, error->message));
    } else if (g_dbus_connection_is_closed(conn)) {
        // Lost before this ran: subscribing on it would only make GIO complain.
        g_object_unref(conn);
        finish(task, g_error_new(TAVREL_ERROR, TAVREL_ERROR_NO_BUS,
                                 "Cannot %s %s: the system bus connection closed",
                                 job->action->verb, job->unit));
    } else {
        // Ownership passes to the Job; finish() closes and releases it.
        job->conn = conn;
        watch_job(task);
        // Managers send job signals only to subscribers; one without Subscribe
        // sends them to everyone, so its answer does not matter.
        g_dbus_connection_call(conn, MANAGER_NAME, MANAGER_PATH, MANAGER_INTERFACE, "Subscribe",
                               NULL, NULL, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, NULL, NULL, NULL);
        // Sent after Subscribe on the same connection, so the manager receives the two in that
        // order. The "replace" mode lets this job displace a conflicting one in the queue. The
        // timeout is what connecting has left of the limit.
        g_dbus_connection_call(conn, MANAGER_NAME, MANAGER_PATH, MANAGER_INTERFACE,
                               job->action->method, g_variant_new("(ss)", job->unit, "replace"),
                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                               remaining_ms(job->deadline), job->calls, on_reply,
                               g_object_ref(task));
    }
    g_object_unref(task);
}

// Attaches to the context the task was created in, so these callbacks run where the others do. The
// returned reference belongs to the Job's field, and no task reference is taken.
GSource *attach(GSource *source, GSourceFunc callback, GTask *task)
{
    g_source_set_callback(source, callback, task, NULL);
    g_source_attach(source, g_task_get_context(task));
    return source;
}

// A private connection per job: nothing of ours stays behind on a connection
// someone else shares, and a job's end closes everything it opened.
void start_job(GTask *task, GCancellable *cancellable)
{
    Job *job = job_of(task);
    g_autoptr(GError) error = NULL;
    // Only the address lookup is synchronous. If it fails, finish() runs with no source or
    // connection set, which its checks allow for.
    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (address == NULL) {
        finish(task, g_error_new(TAVREL_ERROR, TAVREL_ERROR_NO_BUS,
                                 "Cannot %s %s: no connection to the system bus: %s",
                                 job->action->verb, job->unit, error->message));
        return;
    }
    // One limit for the whole action: connecting, the calls and the wait.
    job->deadline = g_get_monotonic_time() + (gint64)job->timeout_ms * 1000;
    job->timeout = attach(g_timeout_source_new(job->timeout_ms), on_timeout, task);
    if (cancellable != NULL)
        job->cancelled =
            attach(g_cancellable_source_new(cancellable), G_SOURCE_FUNC(on_cancelled), task);
    // The message bus flag makes GIO register with the bus by itself, so the connection is ready
    // for calls in on_connected().
    g_dbus_connection_new_for_address(
        address,
        (GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        NULL, job->calls, on_connected, g_object_ref(task));
}

} // namespace

// Every outcome, a rejected argument included, goes to the callback through the task, and GTask
// does not call it before this function has returned.
void tavrel_run_job_async(TavrelAction action_id, const char *name, guint timeout_ms,
                          GCancellable *cancellable, GAsyncReadyCallback callback,
                          gpointer user_data)
{
    GTask *task = g_task_new(NULL, cancellable, callback, user_data);
    g_task_set_source_tag(task, (gpointer)tavrel_run_job_async);
    // The wait's own ending says what was cancelled; GTask's would only say that.
    g_task_set_check_cancellable(task, FALSE);
    const Action *action = action_of(action_id);
    // No Job exists yet, so the rejections answer the task and drop its reference themselves;
    // finish() would need a Job.
    if (action == NULL) {
        g_task_return_new_error(task, TAVREL_ERROR, TAVREL_ERROR_FAILED, "Unknown service action");
        g_object_unref(task);
        return;
    }
    if (name == NULL || !valid_unit_prefix(name)) {
        // Escaped, so control characters and bytes outside ASCII reach the message in readable
        // form.
        g_autofree gchar *shown = name ? g_strescape(name, NULL) : g_strdup("(none)");
        g_task_return_new_error(task, TAVREL_ERROR, TAVREL_ERROR_FAILED,
                                "Cannot %s: invalid service name \"%s\"", action->verb, shown);
        g_object_unref(task);
        return;
    }
    auto *job = g_new0(Job, 1);
    job->action = action;
    job->unit = g_strconcat(name, ".service", NULL);
    job->ended = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    job->timeout_ms = timeout_ms;
    job->calls = g_cancellable_new();
    // Must come before start_job(): everything from there on reaches the Job through the task.
    g_task_set_task_data(task, job, free_job);
    start_job(task, cancellable);
}

TAVREL_EXPORT void tavrel_service_async(TavrelAction action, const char *name,
                                        GCancellable *cancellable, GAsyncReadyCallback callback,
                                        gpointer user_data)
{
    tavrel_run_job_async(action, name, JOB_TIMEOUT_MS, cancellable, callback, user_data);
}

// Hands over the task's result and error. The tasks are created without a source object, which is
// what the NULL in the check stands for.
TAVREL_EXPORT gboolean tavrel_service_finish(GAsyncResult *result, GError **error)
{
    g_return_val_if_fail(g_task_is_valid(result, NULL), FALSE);
    return g_task_propagate_boolean(G_TASK(result), error);
}

gboolean tavrel_run_job(const char *method, const char *name, guint timeout_ms, GError **error)
{
    const Action *action = find_action(method);
    if (action == NULL) {
        g_set_error(error, TAVREL_ERROR, TAVREL_ERROR_FAILED, "Unknown service action");
        return FALSE;
    }
    // Only this context is iterated while waiting: the caller's main loop
    // dispatches nothing until the job is over.
    g_autoptr(GMainContext) context = g_main_context_new();
    g_main_context_push_thread_default(context);
    PlatformSyncWait wait = {tavrel_service_finish, FALSE, FALSE, NULL};
    tavrel_run_job_async(action->id, name, timeout_ms, NULL, platform_sync_wait_done, &wait);
    platform_sync_wait_finish(context, &wait);
    if (wait.error != NULL)
        g_propagate_error(error, wait.error);
    return wait.result;
}

// Takes the name without ".service" and may block for up to about two minutes. The four blocking
// functions differ only in the method name, which must match a row of ACTIONS exactly.
TAVREL_EXPORT gboolean tavrel_start_service(const char *name, GError **error)
{
    return tavrel_run_job("StartUnit", name, JOB_TIMEOUT_MS, error);
}

TAVREL_EXPORT gboolean tavrel_stop_service(const char *name, GError **error)
{
    return tavrel_run_job("StopUnit", name, JOB_TIMEOUT_MS, error);
}

TAVREL_EXPORT gboolean tavrel_restart_service(const char *name, GError **error)
{
    return tavrel_run_job("RestartUnit", name, JOB_TIMEOUT_MS, error);
}

TAVREL_EXPORT gboolean tavrel_reload_service(const char *name, GError **error)
{
    return tavrel_run_job("ReloadUnit", name, JOB_TIMEOUT_MS, error);
}
