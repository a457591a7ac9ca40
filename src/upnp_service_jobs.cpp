#include "upnp_service_jobs.h"

#include "tavrel.h"
#include "upnp_log.h"
#include "upnp_manager.h"
#include "upnp_utils.h"

namespace
{

const char SERVICE_NAME[] = "upnp";

const char *message_of(const GError *error)
{
    return error != NULL ? error->message : "unknown error";
}

// Service actions on "upnp" never wait on the main loop: each request is
// queued and run from the main context one job at a time, in order.
//
// A request is judged only when its turn comes, against the state the earlier
// jobs actually left (their outcomes, not what was hoped of them) and the
// settings and network as they are then. So every request is decided exactly
// as it would have been had it come after the job before it had ended, and
// the last one sees the final settings: any sequence ends in the state the
// synchronous rules give, at most skipping a job that a later request undoes.
// Deciding at request time instead, from the state the queue would leave on
// success, goes wrong as soon as a queued job fails.
struct ServiceAction {
    TavrelAction action;
    const char *failure; // what failed, in the error line "Failed to <failure>: <message>"
};

const ServiceAction START = {TAVREL_ACTION_START, "start UPnP service"};
const ServiceAction STOP = {TAVREL_ACTION_STOP, "stop UPnP service"};
// The lower-case wording marks a stop because the interface itself went away.
const ServiceAction STOP_NO_INTERFACE = {TAVREL_ACTION_STOP, "stop upnp service"};
const ServiceAction RESTART = {TAVREL_ACTION_RESTART, "restart UPnP service"};
const ServiceAction RELOAD = {TAVREL_ACTION_RELOAD, "reload UPnP service"};

// Requests, as flags: a settings change carries its restart and reload
// flags; a network change stands alone.
const int REQUEST_RESTART = 1 << 0;
const int REQUEST_RELOAD = 1 << 1;
const int REQUEST_NETWORK = 1 << 2;

// When the manager stops, a job still out is given up this long after it was
// sent, and all of them this long in all, so the host's stop stays well
// inside its unit's bound.
const gint64 TEARDOWN_JOB_US = 2 * G_USEC_PER_SEC;
const gint64 TEARDOWN_ALL_US = 5 * G_USEC_PER_SEC;

// The queue and what the jobs done so far left. The belief about the service
// outlives a teardown: the daemon keeps running while the plug-in restarts.
struct ServiceJobs {
    GQueue waiting; // oldest first, each a request's flags
    // The job in flight: its action (NULL: none), the request it serves, and
    // what ends its wait.
    const ServiceAction *action;
    int request;
    GCancellable *cancellable;
    guint serial;
    gint64 started;
    // Whether the jobs done so far left the daemon running.
    gboolean running;
    // The address the options file was last written with; NULL: none, or
    // forgotten so that its return counts as new.
    gchar *address;
    // Set when the options file may not hold the address chosen last: the
    // write failed, so the daemon must not be (re)started until it succeeds.
    gboolean options_stale;
    // The service manager's word on the daemon, which can end without a job
    // of ours (a crash).
    TavrelWatch *watch;
};

ServiceJobs jobs = {G_QUEUE_INIT, NULL, 0, NULL, 0, 0, FALSE, NULL, FALSE, NULL};

void on_service_state(const char *state, gpointer)
{
    if (g_str_equal(state, "failed") || g_str_equal(state, "inactive"))
        upnp_manager_nat_forget_status();
}

void run_requests(void);
void send_job(const ServiceAction *action, int request);
const ServiceAction *bring_up(const ServiceAction *action);

void on_job_done(GObject *, GAsyncResult *result, gpointer user_data)
{
    g_autoptr(GError) error = NULL;
    gboolean ok = tavrel_service_finish(result, &error);
    // A job abandoned at teardown may still report in a later run.
    if (GPOINTER_TO_UINT(user_data) != jobs.serial || jobs.action == NULL)
        return;
    const ServiceAction *action = jobs.action;
    int request = jobs.request;
    jobs.action = NULL;
    g_clear_object(&jobs.cancellable);

    // Network-driven jobs count as failed when the library has set its error,
    // setting-driven ones by the library's verdict.
    gboolean failed = (request & REQUEST_NETWORK) ? error != NULL : !ok;
    if (failed) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to %s: %s", action->failure, message_of(error));
        if (action->action == TAVREL_ACTION_START || action->action == TAVREL_ACTION_RESTART)
            upnp_manager_nat_forget_status();
    } else if (action->action == TAVREL_ACTION_START || action->action == TAVREL_ACTION_RESTART) {
        jobs.running = TRUE;
    } else if (action->action == TAVREL_ACTION_STOP) {
        jobs.running = FALSE;
        upnp_manager_nat_forget_status();
    } else if (request & REQUEST_RESTART) {
        // A reload that was asked to restart as well goes on to the restart
        // before anything else runs.
        const ServiceAction *restart = bring_up(&RESTART);
        if (restart != NULL) {
            send_job(restart, request);
            return;
        }
    }
    run_requests();
}

void send_job(const ServiceAction *action, int request)
{
    jobs.action = action;
    jobs.request = request;
    jobs.cancellable = g_cancellable_new();
    jobs.started = g_get_monotonic_time();
    tavrel_service_async(action->action, SERVICE_NAME, jobs.cancellable, on_job_done,
                         GUINT_TO_POINTER(++jobs.serial));
}

// Without an address to serve on, a running daemon is stopped and the address
// forgotten, so that the address coming back counts as new and brings the
// daemon up again.
const ServiceAction *address_lost(const ServiceAction *stop)
{
    jobs.options_stale = FALSE;
    if (!jobs.running)
        return NULL;
    g_clear_pointer(&jobs.address, g_free);
    return stop;
}

// The options file is written first, so the daemon reads the new address when
// it comes up. The address counts as written only once the write succeeded,
// so a failed write is tried again by the next evaluation.
const ServiceAction *decide_network(void)
{
    gboolean enabled = upnp_manager_get_enabled();
    g_autofree gchar *interface_name = upnp_utils_get_active_interface();
    if (interface_name == NULL)
        return address_lost(&STOP_NO_INTERFACE);
    g_autofree gchar *address =
        upnp_utils_get_greatest_scope_ipaddress_from_interface(interface_name);
    if (address == NULL)
        return address_lost(&STOP);
    if (g_strcmp0(address, jobs.address) != 0) {
        jobs.options_stale = !upnp_utils_write_upnp_options_file(address);
        if (jobs.options_stale)
            return NULL;
        g_free(jobs.address);
        jobs.address = g_steal_pointer(&address);
        if (jobs.running)
            return &RESTART;
    } else {
        jobs.options_stale = FALSE;
        if (jobs.running)
            return NULL;
    }
    // Also with an unchanged address: a start that failed is tried again.
    return enabled ? &START : NULL;
}

// A start or restart waits for an options file that holds the chosen address:
// while it does not, the network evaluation writes it and brings the daemon up.
const ServiceAction *bring_up(const ServiceAction *action)
{
    return jobs.options_stale ? decide_network() : action;
}

const ServiceAction *decide_update(int request)
{
    gboolean enabled = upnp_manager_get_enabled();
    if (!jobs.running) {
        if (!enabled)
            return NULL;
        return bring_up((request & REQUEST_RESTART) ? &RESTART : &START);
    }
    if (!enabled)
        return &STOP;
    if (request & REQUEST_RELOAD)
        return &RELOAD;
    if (request & REQUEST_RESTART)
        return bring_up(&RESTART);
    return NULL;
}

const ServiceAction *decide(int request)
{
    if (request & REQUEST_NETWORK)
        return decide_network();
    return decide_update(request);
}

// Runs the waiting requests until one of them needs a job. The library never
// calls back from inside the call, so this is never re-entered from there.
void run_requests(void)
{
    while (jobs.action == NULL && !g_queue_is_empty(&jobs.waiting)) {
        int request = GPOINTER_TO_INT(g_queue_pop_head(&jobs.waiting));
        const ServiceAction *action = decide(request);
        if (action != NULL)
            send_job(action, request);
    }
}

// A request equal to the one already waiting last adds nothing: both wait
// behind the same job, so the one job made after both changes serves both.
void queue_request(int request)
{
    gpointer last = g_queue_peek_tail(&jobs.waiting);
    if (last == NULL || GPOINTER_TO_INT(last) != request)
        g_queue_push_tail(&jobs.waiting, GINT_TO_POINTER(request));
    run_requests();
}

gboolean wake_up(gpointer)
{
    return G_SOURCE_REMOVE;
}

// Waits on the default context, the host's own loop having ended, until every
// request has run or its time is up; what is left is abandoned, one line each.
void finish_requests(void)
{
    gint64 deadline = g_get_monotonic_time() + TEARDOWN_ALL_US;
    while (jobs.action != NULL || !g_queue_is_empty(&jobs.waiting)) {
        gint64 now = g_get_monotonic_time();
        if (now >= deadline)
            break;
        if (jobs.action != NULL && now - jobs.started >= TEARDOWN_JOB_US) {
            // Its failure line says it was abandoned; the next one goes out.
            g_cancellable_cancel(jobs.cancellable);
            jobs.started = now;
        }
        gint64 wake = MIN(deadline, jobs.started + TEARDOWN_JOB_US);
        GSource *tick = g_timeout_source_new((guint)MAX((wake - now) / 1000, 1));
        g_source_set_callback(tick, wake_up, NULL, NULL);
        g_source_attach(tick, NULL);
        g_main_context_iteration(NULL, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    if (jobs.action != NULL) {
        UPNP_LOG_WARNING("%s[UPnP] Abandoned the UPnP service job in progress at exit");
        jobs.action = NULL;
        g_cancellable_cancel(jobs.cancellable);
        g_clear_object(&jobs.cancellable);
    }
    while (!g_queue_is_empty(&jobs.waiting)) {
        g_queue_pop_head(&jobs.waiting);
        UPNP_LOG_WARNING("%s[UPnP] Dropped a UPnP service request at exit");
    }
}

} // namespace

void upnp_service_jobs_request_update(gboolean restart, gboolean reload)
{
    queue_request((restart ? REQUEST_RESTART : 0) | (reload ? REQUEST_RELOAD : 0));
}

void upnp_service_jobs_request_network(void)
{
    queue_request(REQUEST_NETWORK);
}

void upnp_service_jobs_watch(void)
{
    if (jobs.watch == NULL)
        jobs.watch = tavrel_watch_service(SERVICE_NAME, on_service_state, NULL);
}

void upnp_service_jobs_teardown(void)
{
    finish_requests();
    g_clear_pointer(&jobs.watch, tavrel_unwatch_service);
    jobs.options_stale = FALSE;
    g_clear_pointer(&jobs.address, g_free);
}
