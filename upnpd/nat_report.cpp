/*
 * Keeps a remote D-Bus object in step with a wanted status by comparing three copies: wanted,
 * sending and confirmed. A setter changes wanted and calls send, which copies it to sending and
 * issues two asynchronous calls. on_reply counts the answers down, then report_done either
 * promotes sending to confirmed or arms a retry timer. The state is file-global and has no locks,
 * so everything must run on one main loop.
 */
#include "nat_report.h"

#include "log.h"

namespace
{

const char BUS_NAME[] = "com.tesk.UPnP.Internal";
const char OBJECT_PATH[] = "/com/tesk/UPnP/Internal";
const char INTERFACE[] = "com.tesk.UPnP.Internal.NATTraversal";
// Short enough that a stop, which waits for the last report, stays in its bound.
const int CALL_TIMEOUT_MS = 2000;
const guint MAX_RETRY_S = 60;

struct Status {
    gboolean active;
    gchar *address;
};

GDBusConnection *bus = NULL;
guint name_watch = 0;
Status wanted = {FALSE, NULL};
gboolean wanted_set = FALSE;
// What the plug-in holds as far as we know; unknown until confirmed.
Status confirmed = {FALSE, NULL};
gboolean confirmed_known = FALSE;
// The report on its way: the calls left of it, and what it reports.
Status sending = {FALSE, NULL};
int calls_left = 0;
gboolean call_failed = FALSE;
GCancellable *cancellable = NULL;
guint retry_source = 0;
guint retry_s = 0;
gboolean failure_logged = FALSE;
void (*flush_done)(gpointer) = NULL;
gpointer flush_data = NULL;

void send(void);

// NULL equals NULL but differs from "", so going from no address to an empty one counts as a
// change.
gboolean holds(const Status *status, gboolean active, const char *address)
{
    return status->active == active && g_strcmp0(status->address, address) == 0;
}

// The old string is freed before the new one is copied, so address must not point into the same
// status.
void set_status(Status *status, gboolean active, const char *address)
{
    status->active = active;
    g_free(status->address);
    status->address = g_strdup(address);
}

void finish_flush(void)
{
    if (flush_done == NULL)
        return;
    // Cleared before the call, so done runs once per flush and may itself ask for another.
    void (*done)(gpointer) = flush_done;
    flush_done = NULL;
    done(flush_data);
}

gboolean on_retry(gpointer)
{
    // Zeroed first, because send does nothing while a retry is pending.
    retry_source = 0;
    send();
    return G_SOURCE_REMOVE;
}

void schedule_retry(void)
{
    // The waits run 1, 2, 4, 8, 16, 32 and then 60 seconds, as 64 is capped.
    retry_s = retry_s == 0 ? 1 : MIN(retry_s * 2, MAX_RETRY_S);
    if (retry_source == 0)
        retry_source = g_timeout_add_seconds(retry_s, on_retry, NULL);
}

void report_done(void)
{
    if (call_failed) {
        schedule_retry();
        finish_flush();
        return;
    }
    // Taken from sending, since wanted may have changed while the calls were out; the send below
    // then notices the difference and reports again, or ends the flush.
    set_status(&confirmed, sending.active, sending.address);
    confirmed_known = TRUE;
    retry_s = 0;
    if (failure_logged)
        upnpd_log(LOG_INFO, "NAT traversal: the status reached the plug-in again");
    failure_logged = FALSE;
    send();
}

void on_reply(GObject *source, GAsyncResult *result, gpointer)
{
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // cancel_calls has already reset calls_left, and a newer report may be counting with it, so a
    // cancelled reply must not touch the counters.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    if (reply == NULL && !failure_logged) {
        upnpd_log(LOG_WARNING, "NAT traversal: the plug-in did not take the status: %s",
                  error->message);
        failure_logged = TRUE;
    }
    // One failed call fails the whole report, but the outcome is judged only after both replies
    // are in.
    call_failed = call_failed || reply == NULL;
    if (--calls_left == 0)
        report_done();
}

void call(const char *method, GVariant *parameters)
{
    g_dbus_connection_call(bus, BUS_NAME, OBJECT_PATH, INTERFACE, method, parameters, NULL,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, cancellable, on_reply,
                           NULL);
}

// Both calls go out at once: the bus keeps their order, and so does the
// plug-in, which answers them one at a time.
void send(void)
{
    // One report at a time: a change made during a report or a retry wait stays in wanted and is
    // picked up by report_done or on_retry.
    if (calls_left > 0 || retry_source != 0 || !wanted_set || bus == NULL)
        return;
    if (confirmed_known && holds(&confirmed, wanted.active, wanted.address)) {
        finish_flush();
        return;
    }
    set_status(&sending, wanted.active, wanted.address);
    // Must equal the number of calls issued in each branch below, or report_done runs early or not
    // at all.
    calls_left = 2;
    call_failed = FALSE;
    if (sending.active) {
        call("SetExternalIPAddress", g_variant_new("(s)", sending.address));
        call("SetActive", g_variant_new("(b)", TRUE));
    } else {
        call("SetActive", g_variant_new("(b)", FALSE));
        call("SetExternalIPAddress", g_variant_new("(s)", ""));
    }
}

void forget_confirmed(void)
{
    confirmed_known = FALSE;
    // A pending retry would make send return at once, so it is dropped and the backoff starts
    // over.
    if (retry_source != 0)
        g_clear_handle_id(&retry_source, g_source_remove);
    retry_s = 0;
    send();
}

void on_name_appeared(GDBusConnection *, const gchar *, const gchar *, gpointer)
{
    forget_confirmed();
}

void watch(GDBusConnection *connection)
{
    if (name_watch != 0)
        g_bus_unwatch_name(name_watch);
    name_watch = 0;
    g_clear_object(&bus);
    if (connection == NULL)
        return;
    bus = G_DBUS_CONNECTION(g_object_ref(connection));
    name_watch = g_bus_watch_name_on_connection(bus, BUS_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                on_name_appeared, NULL, NULL, NULL);
}

void cancel_calls(void)
{
    if (cancellable != NULL)
        g_cancellable_cancel(cancellable);
    g_clear_object(&cancellable);
    // A cancelled GCancellable stays cancelled, so later calls need a new one.
    cancellable = g_cancellable_new();
    calls_left = 0;
}

} // namespace

void upnpd_nat_report_start(GDBusConnection *connection)
{
    cancellable = g_cancellable_new();
    watch(connection);
}

void upnpd_nat_report_set(gboolean active, const char *address)
{
    if (wanted_set && holds(&wanted, active, address))
        return;
    set_status(&wanted, active, address);
    wanted_set = TRUE;
    send();
}

void upnpd_nat_report_bus_changed(GDBusConnection *connection)
{
    cancel_calls();
    watch(connection);
    // With a NULL connection nothing is sent, but wanted is kept and goes out when a connection is
    // given later.
    forget_confirmed();
}

void upnpd_nat_report_flush(void (*done)(gpointer data), gpointer data)
{
    flush_done = done;
    flush_data = data;
    if (retry_source != 0) {
        g_clear_handle_id(&retry_source, g_source_remove);
        retry_s = 0;
    }
    if (calls_left == 0)
        send();
    // Nothing is in flight, for instance without a bus, so done runs before this function returns;
    // if send already ran it, this does nothing.
    if (calls_left == 0)
        finish_flush();
}

void upnpd_nat_report_stop(void)
{
    cancel_calls();
    // cancel_calls has just made a fresh object, which is released here.
    g_clear_object(&cancellable);
    watch(NULL);
    g_clear_handle_id(&retry_source, g_source_remove);
    set_status(&wanted, FALSE, NULL);
    set_status(&confirmed, FALSE, NULL);
    set_status(&sending, FALSE, NULL);
    wanted_set = confirmed_known = failure_logged = FALSE;
    retry_s = 0;
    flush_done = NULL;
}
