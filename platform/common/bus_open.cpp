/*
 * Opens a message bus connection of the caller's own with a time limit, by turning GIO's
 * asynchronous open into a blocking wait on a given context. The open's callback and a timeout
 * source both run while that context is iterated: the first ends the wait, the second cancels the
 * open.
 */
#include "bus_open.h"

namespace
{

// Lives on the stack of the waiting function, which therefore must not return before on_opened has
// set done.
struct Opening {
    GDBusConnection *conn;
    GError *error;
    gboolean done;
};

void on_opened(GObject *, GAsyncResult *result, gpointer user_data)
{
    auto *opening = static_cast<Opening *>(user_data);
    opening->conn = g_dbus_connection_new_for_address_finish(result, &opening->error);
    opening->done = TRUE;
}

gboolean on_open_timeout(gpointer cancellable)
{
    g_cancellable_cancel(static_cast<GCancellable *>(cancellable));
    return G_SOURCE_REMOVE;
}

} // namespace

// context must be the thread's default when this is called: GIO delivers on_opened there, and the
// loop below would otherwise wait forever. The caller owns the connection returned.
GDBusConnection *platform_bus_open_within(GMainContext *context, const char *address,
                                          guint timeout_ms, GError **error)
{
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    Opening opening = {NULL, NULL, FALSE};
    g_dbus_connection_new_for_address(
        address,
        (GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        NULL, cancellable, on_opened, &opening);
    GSource *timeout = g_timeout_source_new(timeout_ms);
    g_source_set_callback(timeout, on_open_timeout, cancellable, NULL);
    g_source_attach(timeout, context);
    // Cancelling ends the attempt promptly; its callback is awaited either way.
    while (!opening.done)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);
    // Reports a timeout instead of GIO's cancelled error. A connection that was made just as the
    // time ran out is kept.
    if (opening.conn == NULL && g_cancellable_is_cancelled(cancellable)) {
        g_clear_error(&opening.error);
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "the bus did not answer");
        return NULL;
    }
    if (opening.conn == NULL) {
        g_propagate_error(error, opening.error);
        return NULL;
    }
    if (g_dbus_connection_is_closed(opening.conn)) {
        g_clear_object(&opening.conn);
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed");
        return NULL;
    }
    return opening.conn;
}

GDBusConnection *platform_system_bus_open_within(GMainContext *context, guint timeout_ms,
                                                 GError **error)
{
    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, error);
    if (address == NULL)
        return NULL;
    g_main_context_push_thread_default(context);
    GDBusConnection *conn = platform_bus_open_within(context, address, timeout_ms, error);
    g_main_context_pop_thread_default(context);
    return conn;
}

void platform_bus_drain(GMainContext *context)
{
    // Never blocks, and the cap of 100 rounds ends it even if sources keep becoming ready.
    for (int i = 0; i < 100 && g_main_context_pending(context); i++)
        g_main_context_iteration(context, FALSE);
}
