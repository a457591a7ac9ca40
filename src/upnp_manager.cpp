#include "upnp_manager.h"

#include "pelo.h"
#include "tavrel.h"
#include "upnp_limits.h"
#include "upnp_log.h"
#include "upnp_nat_storage.h"
#include "upnp_storage.h"
#include "upnp_utils.h"
#include "upnp_validate_utils.h"

namespace
{

const char SERVICE_NAME[] = "upnp";
const char YES[] = "yes";
const char NO[] = "no";

gboolean service_running = FALSE;
GList *property_changed_callbacks = NULL;
GList *nat_property_changed_callbacks = NULL;
gchar *current_address = NULL;
guint active_interface_subscription = 0;
guint ipv4_added_subscription = 0;
guint ipv4_removed_subscription = 0;
// Whether the manager holds its own pelo_init(), so teardown ends exactly that one.
gboolean pelo_held = FALSE;
// One evaluation for a burst of network events, and whether one of them
// switched the active device.
GSource *interface_evaluation = NULL;
gboolean interface_switched = FALSE;

// Callbacks must not unregister themselves while notified; the walk goes over
// a copy of the cells so that one which does cannot pull the list from under it.
void notify(GList *callbacks, int changed_id)
{
    GList *changed = g_list_append(NULL, GINT_TO_POINTER(changed_id));
    GList *snapshot = g_list_copy(callbacks);
    for (GList *l = snapshot; l != NULL; l = l->next) {
        UpnpPropertyChangedCallback callback =
            reinterpret_cast<UpnpPropertyChangedCallback>(l->data);
        if (callback != NULL)
            callback(changed);
    }
    g_list_free(snapshot);
    g_list_free(changed);
}

GList *append_callback(GList *list, UpnpPropertyChangedCallback callback)
{
    return g_list_append(list, reinterpret_cast<gpointer>(callback));
}

GList *remove_callback(GList *list, UpnpPropertyChangedCallback callback)
{
    return g_list_remove_all(list, reinterpret_cast<gconstpointer>(callback));
}

const char *message_of(const GError *error)
{
    return error != NULL ? error->message : "unknown error";
}

const char *yes_or_no(gboolean value)
{
    return value ? YES : NO;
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

GQueue waiting_requests = G_QUEUE_INIT; // oldest first, each a request's flags
// The job in flight: its action, the request it serves, and what ends its wait.
const ServiceAction *job_action = NULL;
int job_request = 0;
GCancellable *job_cancellable = NULL;
guint job_serial = 0;
gint64 job_started = 0;
// Set when the options file may not hold the address chosen last: the write
// failed, so the daemon must not be (re)started until it succeeds.
gboolean options_stale = FALSE;

void run_requests(void);
void send_job(const ServiceAction *action, int request);
const ServiceAction *bring_up(const ServiceAction *action);

void on_job_done(GObject *, GAsyncResult *result, gpointer user_data)
{
    g_autoptr(GError) error = NULL;
    gboolean ok = tavrel_service_finish(result, &error);
    // A job abandoned at teardown may still report in a later run.
    if (GPOINTER_TO_UINT(user_data) != job_serial || job_action == NULL)
        return;
    const ServiceAction *action = job_action;
    int request = job_request;
    job_action = NULL;
    g_clear_object(&job_cancellable);

    // Network-driven jobs count as failed when the library has set its error,
    // setting-driven ones by the library's verdict.
    gboolean failed = (request & REQUEST_NETWORK) ? error != NULL : !ok;
    if (failed) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to %s: %s", action->failure, message_of(error));
    } else if (action->action == TAVREL_ACTION_START || action->action == TAVREL_ACTION_RESTART) {
        service_running = TRUE;
    } else if (action->action == TAVREL_ACTION_STOP) {
        service_running = FALSE;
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
    job_action = action;
    job_request = request;
    job_cancellable = g_cancellable_new();
    job_started = g_get_monotonic_time();
    tavrel_service_async(action->action, SERVICE_NAME, job_cancellable, on_job_done,
                         GUINT_TO_POINTER(++job_serial));
}

// Without an address to serve on, a running daemon is stopped and the address
// forgotten, so that the address coming back counts as new and brings the
// daemon up again.
const ServiceAction *address_lost(const ServiceAction *stop)
{
    options_stale = FALSE;
    if (!service_running)
        return NULL;
    g_clear_pointer(&current_address, g_free);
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
    if (g_strcmp0(address, current_address) != 0) {
        options_stale = !upnp_utils_write_upnp_options_file(address);
        if (options_stale)
            return NULL;
        g_free(current_address);
        current_address = g_steal_pointer(&address);
        if (service_running)
            return &RESTART;
    } else {
        options_stale = FALSE;
        if (service_running)
            return NULL;
    }
    // Also with an unchanged address: a start that failed is tried again.
    return enabled ? &START : NULL;
}

// A start or restart waits for an options file that holds the chosen address:
// while it does not, the network evaluation writes it and brings the daemon up.
const ServiceAction *bring_up(const ServiceAction *action)
{
    return options_stale ? decide_network() : action;
}

const ServiceAction *decide_update(int request)
{
    gboolean enabled = upnp_manager_get_enabled();
    if (!service_running) {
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
    while (job_action == NULL && !g_queue_is_empty(&waiting_requests)) {
        int request = GPOINTER_TO_INT(g_queue_pop_head(&waiting_requests));
        const ServiceAction *action = decide(request);
        if (action != NULL)
            send_job(action, request);
    }
}

// A request equal to the one already waiting last adds nothing: both wait
// behind the same job, so the one job made after both changes serves both.
void queue_request(int request)
{
    gpointer last = g_queue_peek_tail(&waiting_requests);
    if (last == NULL || GPOINTER_TO_INT(last) != request)
        g_queue_push_tail(&waiting_requests, GINT_TO_POINTER(request));
    run_requests();
}

void upnp_manager_update_service(gboolean restart, gboolean reload)
{
    queue_request((restart ? REQUEST_RESTART : 0) | (reload ? REQUEST_RELOAD : 0));
}

void handle_interface_change(void)
{
    queue_request(REQUEST_NETWORK);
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
    while (job_action != NULL || !g_queue_is_empty(&waiting_requests)) {
        gint64 now = g_get_monotonic_time();
        if (now >= deadline)
            break;
        if (job_action != NULL && now - job_started >= TEARDOWN_JOB_US) {
            // Its failure line says it was abandoned; the next one goes out.
            g_cancellable_cancel(job_cancellable);
            job_started = now;
        }
        gint64 wake = MIN(deadline, job_started + TEARDOWN_JOB_US);
        GSource *tick = g_timeout_source_new((guint)MAX((wake - now) / 1000, 1));
        g_source_set_callback(tick, wake_up, NULL, NULL);
        g_source_attach(tick, NULL);
        g_main_context_iteration(NULL, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    if (job_action != NULL) {
        UPNP_LOG_WARNING("%s[UPnP] Abandoned the UPnP service job in progress at exit");
        job_action = NULL;
        g_cancellable_cancel(job_cancellable);
        g_clear_object(&job_cancellable);
    }
    while (!g_queue_is_empty(&waiting_requests)) {
        g_queue_pop_head(&waiting_requests);
        UPNP_LOG_WARNING("%s[UPnP] Dropped a UPnP service request at exit");
    }
}

void schedule_interface_evaluation(gboolean switched);

void on_ipv4_address_changed(int, const PeloIpv4Address *, gpointer)
{
    schedule_interface_evaluation(FALSE);
}

void subscribe_ipv4_address_events(void)
{
    g_autofree gchar *interface_name = upnp_utils_get_active_interface();
    if (interface_name == NULL)
        return;
    PeloDevice *device = NULL;
    if (pelo_get_device_by_name(interface_name, &device) != 0)
        return;

    if (ipv4_added_subscription == 0 &&
        pelo_device_ipv4_event_address_subscribe(device, PELO_IPV4_EVENT_ADDRESS_ADDED,
                                                 on_ipv4_address_changed, NULL,
                                                 &ipv4_added_subscription) != 0) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to subscribe to ipv4 added");
        ipv4_added_subscription = 0;
    }
    if (ipv4_removed_subscription == 0 &&
        pelo_device_ipv4_event_address_subscribe(device, PELO_IPV4_EVENT_ADDRESS_REMOVED,
                                                 on_ipv4_address_changed, NULL,
                                                 &ipv4_removed_subscription) != 0) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to subscribe to ipv4 removed");
        ipv4_removed_subscription = 0;
    }
    pelo_device_free(device);
}

void unsubscribe_ipv4_address_events(void)
{
    if (ipv4_added_subscription != 0) {
        pelo_device_ipv4_event_address_unsubscribe(ipv4_added_subscription);
        ipv4_added_subscription = 0;
    }
    if (ipv4_removed_subscription != 0) {
        pelo_device_ipv4_event_address_unsubscribe(ipv4_removed_subscription);
        ipv4_removed_subscription = 0;
    }
}

void on_active_interface_changed(int event, const char *, gpointer)
{
    if (event != PELO_DEVICE_SWITCHING_EVENT_ACTIVE_CHANGED) {
        UPNP_LOG_WARNING("%s[UPnP] Incorrect active interface event: %d", event);
        return;
    }
    schedule_interface_evaluation(TRUE);
}

gboolean on_interface_evaluation(gpointer)
{
    // Events that come while this runs are a burst of their own.
    g_clear_pointer(&interface_evaluation, g_source_unref);
    if (interface_switched) {
        interface_switched = FALSE;
        unsubscribe_ipv4_address_events();
        subscribe_ipv4_address_events();
    }
    handle_interface_change();
    return G_SOURCE_REMOVE;
}

// The events libpelo has queued are delivered in one dispatch; the state they
// lead to is evaluated once, in the next turn of the main loop.
void schedule_interface_evaluation(gboolean switched)
{
    interface_switched = interface_switched || switched;
    if (interface_evaluation != NULL)
        return;
    interface_evaluation = g_idle_source_new();
    g_source_set_priority(interface_evaluation, G_PRIORITY_DEFAULT);
    g_source_set_static_name(interface_evaluation, "upnp interface evaluation");
    g_source_set_callback(interface_evaluation, on_interface_evaluation, NULL, NULL);
    g_source_attach(interface_evaluation, g_main_context_get_thread_default());
}

void cancel_interface_evaluation(void)
{
    if (interface_evaluation != NULL)
        g_source_destroy(interface_evaluation);
    g_clear_pointer(&interface_evaluation, g_source_unref);
    interface_switched = FALSE;
}

void subscribe_active_interface_changed(void)
{
    if (pelo_device_switching_subscribe_to_event(PELO_DEVICE_SWITCHING_EVENT_ACTIVE_CHANGED,
                                                 on_active_interface_changed, NULL,
                                                 &active_interface_subscription) != 0) {
        UPNP_LOG_WARNING("%s[UPnP] Failed to subscribe to active interface changes");
        active_interface_subscription = 0;
    }
}

void request_restart_if_nat_enabled(void)
{
    if (upnp_manager_nat_get_enabled())
        upnp_manager_update_service(TRUE, FALSE);
}

// A change the store could not write: what it was, and why.
void store_failed(GError **error, const char *what, const GError *cause)
{
    g_set_error(error, G_FILE_ERROR, cause->code, "Cannot store %s: %s", what, cause->message);
}

// value for id in the UPnP file; FALSE, with error naming what, when the file
// could not take it (the stored value then stays).
gboolean change_upnp_value(UpnpPropertyId id, const char *value, const char *what, GError **error)
{
    g_autoptr(GError) cause = NULL;
    if (upnp_storage_change_property_value(id, value, &cause))
        return TRUE;
    store_failed(error, what, cause);
    return FALSE;
}

// The same for values of the NAT file, all in one write.
gboolean change_nat_values(const UpnpNatStorageValue *values, guint count, const char *what,
                           GError **error)
{
    g_autoptr(GError) cause = NULL;
    if (upnp_nat_storage_change_property_values(values, count, &cause))
        return TRUE;
    store_failed(error, what, cause);
    return FALSE;
}

gboolean change_nat_value(UpnpNatPropertyId id, const char *value, const char *what, GError **error)
{
    const UpnpNatStorageValue one = {id, value};
    return change_nat_values(&one, 1, what, error);
}

gboolean nat_flag(UpnpNatPropertyId id)
{
    return g_strcmp0(upnp_nat_storage_get_property_value(id), YES) == 0;
}

enum ChangeVerdict { CHANGE_UNCHANGED, CHANGE_INVALID, CHANGE_FAILED, CHANGE_STORED };

// A NAT flag set to value, stored and announced, unless it already held it.
ChangeVerdict change_nat_flag(UpnpNatPropertyId id, gboolean value, const char *what,
                              GError **error)
{
    value = value ? TRUE : FALSE;
    if (value == nat_flag(id))
        return CHANGE_UNCHANGED;
    if (!change_nat_value(id, yes_or_no(value), what, error))
        return CHANGE_FAILED;
    notify(nat_property_changed_callbacks, id);
    return CHANGE_STORED;
}

// The stored port named which ("maxport", "minport"); 0, logged, when the
// stored text is no port.
guint read_port(UpnpNatPropertyId id, const char *which)
{
    const char *text = upnp_nat_storage_get_property_value(id);
    g_autoptr(GError) error = NULL;
    guint port = 0;
    if (!upnp_validate_utils_port(text, &port, &error))
        UPNP_LOG_WARNING("%s[UPnP] Failed to convert %s value from string to int: %s %s", which,
                         text != NULL ? text : "", error->message);
    return port;
}

// A port setter's value once checked: stored, announced and applied, unless
// it is the one in force.
gboolean commit_port(UpnpNatPropertyId id, guint port, guint current, const char *what,
                     GError **error)
{
    if (port == current)
        return TRUE;
    g_autofree gchar *text = g_strdup_printf("%u", port);
    if (!change_nat_value(id, text, what, error))
        return FALSE;
    notify(nat_property_changed_callbacks, id);
    request_restart_if_nat_enabled();
    return TRUE;
}

// Shared shape of the two address setters; the caller logs the refusal.
ChangeVerdict set_nat_address(UpnpNatPropertyId id, const char *address, const char *what,
                              GError **error)
{
    if (g_strcmp0(address, upnp_nat_storage_get_property_value(id)) == 0)
        return CHANGE_UNCHANGED;
    if (address == NULL || !upnp_validate_utils_ipv4_address(address))
        return CHANGE_INVALID;
    if (!change_nat_value(id, address, what, error))
        return CHANGE_FAILED;
    notify(nat_property_changed_callbacks, id);
    return CHANGE_STORED;
}

} // namespace

gboolean upnp_manager_init(void)
{
    if (!pelo_held) {
        if (pelo_init() != 0) {
            // The misspelling is the line's fixed wording, which log readers match.
            UPNP_LOG_ERROR("%s[UPnP] Failed to initilize libpelo, aborting");
            return FALSE;
        }
        pelo_held = TRUE;
    }
    if (!upnp_storage_setup()) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to read UPnP config file");
        return FALSE;
    }
    if (!upnp_nat_storage_setup()) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to read UPnP NAT config file");
        return FALSE;
    }
    if (active_interface_subscription == 0)
        subscribe_active_interface_changed();
    subscribe_ipv4_address_events();
    handle_interface_change();
    upnp_manager_update_service(TRUE, FALSE);
    return TRUE;
}

void upnp_manager_teardown(void)
{
    cancel_interface_evaluation();
    unsubscribe_ipv4_address_events();
    if (active_interface_subscription != 0) {
        pelo_device_switching_event_unsubscribe(active_interface_subscription);
        active_interface_subscription = 0;
    }
    // With no network events left to add to them, the jobs still due (those
    // of the legacy object's last writes among them) go out now.
    finish_requests();
    options_stale = FALSE;
    g_clear_pointer(&current_address, g_free);
    g_clear_pointer(&nat_property_changed_callbacks, g_list_free);
    g_clear_pointer(&property_changed_callbacks, g_list_free);
    upnp_storage_teardown();
    upnp_nat_storage_teardown();
    if (pelo_held) {
        pelo_deinit();
        pelo_held = FALSE;
    }
}

gboolean upnp_manager_get_enabled(void)
{
    return g_strcmp0(upnp_storage_get_property_value(UPNP_PROPERTY_ENABLED), YES) == 0;
}

const char *upnp_manager_get_friendlyname(void)
{
    return upnp_storage_get_property_value(UPNP_PROPERTY_FRIENDLYNAME);
}

gboolean upnp_manager_set_enabled(gboolean enabled, GError **error)
{
    enabled = enabled ? TRUE : FALSE;
    if (enabled == upnp_manager_get_enabled())
        return TRUE;
    if (!change_upnp_value(UPNP_PROPERTY_ENABLED, yes_or_no(enabled), "whether UPnP is enabled",
                           error))
        return FALSE;
    notify(property_changed_callbacks, UPNP_PROPERTY_ENABLED);
    upnp_manager_update_service(TRUE, FALSE);
    return TRUE;
}

gboolean upnp_manager_set_friendlyname(const char *name, GError **error)
{
    g_return_val_if_fail(name != NULL, FALSE);

    if (g_strcmp0(upnp_manager_get_friendlyname(), name) == 0)
        return TRUE;
    if (!upnp_validate_utils_friendlyname(name)) {
        UPNP_LOG_WARNING("%s[UPnP] Friendlyname is invalid");
        return FALSE;
    }
    if (!change_upnp_value(UPNP_PROPERTY_FRIENDLYNAME, name, "the friendly name", error))
        return FALSE;
    notify(property_changed_callbacks, UPNP_PROPERTY_FRIENDLYNAME);
    upnp_manager_update_service(FALSE, TRUE);
    return TRUE;
}

void upnp_manager_register_property_changed_callback(UpnpPropertyChangedCallback callback)
{
    property_changed_callbacks = append_callback(property_changed_callbacks, callback);
}

void upnp_manager_unregister_property_changed_callback(UpnpPropertyChangedCallback callback)
{
    property_changed_callbacks = remove_callback(property_changed_callbacks, callback);
}

gboolean upnp_manager_nat_get_enabled(void)
{
    return nat_flag(UPNP_NAT_PROPERTY_ENABLED);
}

gboolean upnp_manager_nat_get_active(void)
{
    return nat_flag(UPNP_NAT_PROPERTY_ACTIVE);
}

const char *upnp_manager_nat_get_router(void)
{
    return upnp_nat_storage_get_property_value(UPNP_NAT_PROPERTY_ROUTER);
}

const char *upnp_manager_nat_get_externalIPaddress(void)
{
    return upnp_nat_storage_get_property_value(UPNP_NAT_PROPERTY_EXTERNAL_IP_ADDRESS);
}

guint upnp_manager_nat_get_maxport(void)
{
    return read_port(UPNP_NAT_PROPERTY_MAXPORT, "maxport");
}

guint upnp_manager_nat_get_minport(void)
{
    return read_port(UPNP_NAT_PROPERTY_MINPORT, "minport");
}

void upnp_manager_nat_get_portrange(guint *min_port, guint *max_port)
{
    g_return_if_fail(min_port != NULL && max_port != NULL);

    *min_port = upnp_manager_nat_get_minport();
    *max_port = upnp_manager_nat_get_maxport();
}

gboolean upnp_manager_nat_set_enabled(gboolean enabled, GError **error)
{
    ChangeVerdict verdict = change_nat_flag(UPNP_NAT_PROPERTY_ENABLED, enabled,
                                            "whether NAT traversal is enabled", error);
    if (verdict == CHANGE_STORED)
        upnp_manager_update_service(TRUE, FALSE);
    return verdict != CHANGE_FAILED;
}

// Active tells of the daemon's state, so its change restarts nothing.
gboolean upnp_manager_nat_set_active(gboolean active, GError **error)
{
    return change_nat_flag(UPNP_NAT_PROPERTY_ACTIVE, active, "whether NAT traversal is active",
                           error) != CHANGE_FAILED;
}

gboolean upnp_manager_nat_set_router(const char *router, GError **error)
{
    ChangeVerdict verdict = set_nat_address(UPNP_NAT_PROPERTY_ROUTER, router, "the router", error);
    if (verdict == CHANGE_INVALID)
        UPNP_LOG_WARNING("%s[UPnP] Router value is invalid");
    return verdict == CHANGE_UNCHANGED || verdict == CHANGE_STORED;
}

gboolean upnp_manager_nat_set_externalipaddress(const char *address, GError **error)
{
    ChangeVerdict verdict = set_nat_address(UPNP_NAT_PROPERTY_EXTERNAL_IP_ADDRESS, address,
                                            "the external IP address", error);
    if (verdict == CHANGE_INVALID)
        UPNP_LOG_WARNING("%s[UPnP] ExternalIPAddress value is invalid");
    return verdict == CHANGE_UNCHANGED || verdict == CHANGE_STORED;
}

gboolean upnp_manager_nat_set_maxport(guint max_port, GError **error)
{
    guint current_max = upnp_manager_nat_get_maxport();
    guint current_min = upnp_manager_nat_get_minport();
    if (!upnp_port_in_range(max_port)) {
        UPNP_LOG_WARNING("%s[UPnP] Maxport value is out of bounds, %d", (int)max_port);
        return FALSE;
    }
    if (max_port < current_min) {
        UPNP_LOG_WARNING("%s[UPnP] Maxport value is less than minport, %d < %d", (int)max_port,
                         (int)current_min);
        return FALSE;
    }
    return commit_port(UPNP_NAT_PROPERTY_MAXPORT, max_port, current_max, "the highest port", error);
}

gboolean upnp_manager_nat_set_minport(guint min_port, GError **error)
{
    guint current_min = upnp_manager_nat_get_minport();
    guint current_max = upnp_manager_nat_get_maxport();
    if (!upnp_port_in_range(min_port)) {
        UPNP_LOG_WARNING("%s[UPnP] Minport value is out of bounds, %d", (int)min_port);
        return FALSE;
    }
    if (min_port > current_max) {
        UPNP_LOG_WARNING("%s[UPnP] Minport value is greater than maxport, %d > %d", (int)min_port,
                         (int)current_max);
        return FALSE;
    }
    return commit_port(UPNP_NAT_PROPERTY_MINPORT, min_port, current_min, "the lowest port", error);
}

gboolean upnp_manager_nat_set_portrange(guint min_port, guint max_port, GError **error)
{
    if (!upnp_validate_port_range(min_port, max_port)) {
        UPNP_LOG_WARNING("%s[UPnP] Failed to validate port range, %u vs %u", min_port, max_port);
        return FALSE;
    }
    g_autofree gchar *min_text = g_strdup_printf("%u", min_port);
    g_autofree gchar *max_text = g_strdup_printf("%u", max_port);
    // One write for both: a crash in between must not leave half a range on disk.
    const UpnpNatStorageValue range[] = {
        {UPNP_NAT_PROPERTY_MINPORT, min_text},
        {UPNP_NAT_PROPERTY_MAXPORT, max_text},
    };
    if (!change_nat_values(range, G_N_ELEMENTS(range), "the port range", error))
        return FALSE;
    notify(nat_property_changed_callbacks, UPNP_NAT_PROPERTY_MAXPORT);
    notify(nat_property_changed_callbacks, UPNP_NAT_PROPERTY_MINPORT);
    request_restart_if_nat_enabled();
    return TRUE;
}

void upnp_manager_nat_register_property_changed_callback(UpnpPropertyChangedCallback callback)
{
    nat_property_changed_callbacks = append_callback(nat_property_changed_callbacks, callback);
}

void upnp_manager_nat_unregister_property_changed_callback(UpnpPropertyChangedCallback callback)
{
    nat_property_changed_callbacks = remove_callback(nat_property_changed_callbacks, callback);
}
