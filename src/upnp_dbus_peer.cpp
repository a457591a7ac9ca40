#include "upnp_dbus_peer.h"

#include "upnp_limits.h"
#include "upnp_log.h"

namespace
{

constexpr int CALL_TIMEOUT_MS = UPNP_DBUS_CALL_TIMEOUT_MS;
constexpr guint RETRY_FIRST_MS = UPNP_DBUS_RETRY_FIRST_MS;
constexpr guint RETRY_MAX_MS = UPNP_DBUS_RETRY_MAX_MS;
constexpr GDBusConnectionFlags CONNECTION_FLAGS = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

gchar *service_name = NULL;
UpnpDbusPeerAppearedHandler appeared_handler = NULL;
GDBusConnection *connection = NULL;
// Cancelled by stop: ends the connection attempt and every call still out.
GCancellable *cancellable = NULL;
guint owner_subscription = 0;
gulong closed_handler = 0;
GSource *retry = NULL;
guint retry_ms = 0;

struct PendingCall {
    gchar *method;
    UpnpDbusPeerReplyHandler reply;
    gpointer user_data;
};

void pending_call_free(PendingCall *call)
{
    g_free(call->method);
    g_free(call);
}

G_DEFINE_AUTOPTR_CLEANUP_FUNC(PendingCall, pending_call_free)

void connect_to_bus(void);

gboolean on_retry(gpointer)
{
    g_clear_pointer(&retry, g_source_unref);
    connect_to_bus();
    return G_SOURCE_REMOVE;
}

// Waits 0.1 s after the first failure, doubling up to 5 s.
void schedule_retry(void)
{
    retry_ms = retry_ms == 0 ? RETRY_FIRST_MS : MIN(retry_ms * 2, RETRY_MAX_MS);
    retry = g_timeout_source_new(retry_ms);
    g_source_set_callback(retry, on_retry, NULL, NULL);
    g_source_attach(retry, g_main_context_get_thread_default());
}

void drop_connection(void)
{
    if (connection == NULL)
        return;
    if (owner_subscription != 0)
        g_dbus_connection_signal_unsubscribe(connection, owner_subscription);
    owner_subscription = 0;
    g_signal_handler_disconnect(connection, closed_handler);
    closed_handler = 0;
    g_clear_object(&connection);
}

void on_closed(GDBusConnection *, gboolean, GError *, gpointer)
{
    drop_connection();
    schedule_retry();
}

void on_owner_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                      GVariant *parameters, gpointer)
{
    const char *new_owner = NULL;
    g_variant_get(parameters, "(&s&s&s)", NULL, NULL, &new_owner);
    if (new_owner[0] != '\0' && appeared_handler != NULL)
        appeared_handler();
}

void on_connected(GObject *, GAsyncResult *result, gpointer)
{
    g_autoptr(GError) error = NULL;
    GDBusConnection *opened = g_dbus_connection_new_for_address_finish(result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    if (opened == NULL) {
        UPNP_LOG_WARNING("%s[UPnP] Failed to connect to the system bus for %s, retrying: %s",
                         service_name, error->message);
        schedule_retry();
        return;
    }
    connection = opened;
    retry_ms = 0;
    closed_handler = g_signal_connect(connection, "closed", G_CALLBACK(on_closed), NULL);
    owner_subscription = g_dbus_connection_signal_subscribe(
        connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", service_name, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, NULL,
        NULL);
    if (appeared_handler != NULL)
        appeared_handler();
}

void connect_to_bus(void)
{
    g_autoptr(GError) error = NULL;
    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (address == NULL) {
        UPNP_LOG_WARNING("%s[UPnP] Failed to lookup system bus for %s, retrying: %s", service_name,
                         error->message);
        schedule_retry();
        return;
    }
    g_dbus_connection_new_for_address(address, CONNECTION_FLAGS, NULL, cancellable, on_connected,
                                      NULL);
}

void on_call_done(GObject *source, GAsyncResult *result, gpointer user_data)
{
    g_autoptr(PendingCall) call = static_cast<PendingCall *>(user_data);
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    if (reply == NULL)
        UPNP_LOG_ERROR("%s[UPnP] Failed to call method '%s': %s", call->method, error->message);
    call->reply(reply, call->user_data);
}

} // namespace

void upnp_dbus_peer_follow(const char *service, UpnpDbusPeerAppearedHandler appeared)
{
    g_return_if_fail(service != NULL);
    upnp_dbus_peer_stop();
    service_name = g_strdup(service);
    appeared_handler = appeared;
    cancellable = g_cancellable_new();
    connect_to_bus();
}

void upnp_dbus_peer_call(const char *path, const char *interface, const char *method,
                         GVariant *parameters, UpnpDbusPeerReplyHandler reply, gpointer user_data)
{
    g_autoptr(GVariant) args = parameters != NULL ? g_variant_ref_sink(parameters) : NULL;
    if (connection == NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to call method '%s': %s", method, "no bus connection");
        reply(NULL, user_data);
        return;
    }
    PendingCall *call = g_new0(PendingCall, 1);
    call->method = g_strdup(method);
    call->reply = reply;
    call->user_data = user_data;
    g_dbus_connection_call(connection, service_name, path, interface, method, args, NULL,
                           G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, cancellable, on_call_done,
                           call);
}

void upnp_dbus_peer_stop(void)
{
    if (cancellable != NULL)
        g_cancellable_cancel(cancellable);
    g_clear_object(&cancellable);
    if (retry != NULL)
        g_source_destroy(retry);
    g_clear_pointer(&retry, g_source_unref);
    retry_ms = 0;
    if (connection != NULL)
        g_dbus_connection_close(connection, NULL, NULL, NULL);
    drop_connection();
    appeared_handler = NULL;
    g_clear_pointer(&service_name, g_free);
}
