// Following a unit's ActiveState through the service manager's own change
// signals, on a private connection of the watch's own.

#include "tavrel.h"

namespace
{

const char MANAGER_NAME[] = "org.freedesktop.systemd1";
const char MANAGER_PATH[] = "/org/freedesktop/systemd1";
const char MANAGER_IFACE[] = "org.freedesktop.systemd1.Manager";
const char UNIT_IFACE[] = "org.freedesktop.systemd1.Unit";
// A bus that went away is looked for again this often.
const guint REOPEN_S = 5;

} // namespace

struct TavrelWatch {
    gchar *unit_path;
    TavrelStateCallback callback;
    gpointer user_data;
    GCancellable *cancellable;
    GDBusConnection *connection;
    guint subscription;
    gulong closed_handler;
    guint reopen;
};

namespace
{

void open_connection(TavrelWatch *watch);

// The unit's object path, as the service manager escapes names: every byte
// but a letter or (not first) a digit becomes _XX.
gchar *unit_path(const char *unit)
{
    GString *path = g_string_new("/org/freedesktop/systemd1/unit/");
    for (const char *p = unit; *p != '\0'; p++) {
        if (g_ascii_isalpha(*p) || (p != unit && g_ascii_isdigit(*p)))
            g_string_append_c(path, *p);
        else
            g_string_append_printf(path, "_%02x", (guint)(guchar)*p);
    }
    return g_string_free(path, FALSE);
}

void on_properties_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                           const gchar *, GVariant *parameters, gpointer data)
{
    TavrelWatch *watch = static_cast<TavrelWatch *>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)")))
        return;
    const char *interface = NULL;
    g_autoptr(GVariant) changed = NULL;
    g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, NULL);
    const char *state = NULL;
    if (g_strcmp0(interface, UNIT_IFACE) == 0 &&
        g_variant_lookup(changed, "ActiveState", "&s", &state))
        watch->callback(state, watch->user_data);
}

gboolean on_reopen(gpointer data)
{
    TavrelWatch *watch = static_cast<TavrelWatch *>(data);
    watch->reopen = 0;
    open_connection(watch);
    return G_SOURCE_REMOVE;
}

void drop_connection(TavrelWatch *watch)
{
    if (watch->connection == NULL)
        return;
    if (watch->subscription != 0)
        g_dbus_connection_signal_unsubscribe(watch->connection, watch->subscription);
    watch->subscription = 0;
    g_signal_handler_disconnect(watch->connection, watch->closed_handler);
    watch->closed_handler = 0;
    g_dbus_connection_close(watch->connection, NULL, NULL, NULL);
    g_clear_object(&watch->connection);
}

// A closed connection still referenced would keep its socket: it goes, and
// a new one is opened later.
void on_closed(GDBusConnection *, gboolean, GError *, gpointer data)
{
    TavrelWatch *watch = static_cast<TavrelWatch *>(data);
    drop_connection(watch);
    if (watch->reopen == 0)
        watch->reopen = g_timeout_add_seconds(REOPEN_S, on_reopen, watch);
}

void on_opened(GObject *, GAsyncResult *result, gpointer data)
{
    g_autoptr(GError) error = NULL;
    GDBusConnection *connection = g_dbus_connection_new_for_address_finish(result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    TavrelWatch *watch = static_cast<TavrelWatch *>(data);
    if (connection == NULL || g_dbus_connection_is_closed(connection)) {
        g_clear_object(&connection);
        watch->reopen = g_timeout_add_seconds(REOPEN_S, on_reopen, watch);
        return;
    }
    watch->connection = connection;
    watch->closed_handler = g_signal_connect(connection, "closed", G_CALLBACK(on_closed), watch);
    watch->subscription = g_dbus_connection_signal_subscribe(
        connection, MANAGER_NAME, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        watch->unit_path, UNIT_IFACE, G_DBUS_SIGNAL_FLAGS_NONE, on_properties_changed, watch, NULL);
    // The service manager sends its unit signals only to subscribed clients.
    g_dbus_connection_call(connection, MANAGER_NAME, MANAGER_PATH, MANAGER_IFACE, "Subscribe", NULL,
                           NULL, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, watch->cancellable, NULL,
                           NULL);
}

void open_connection(TavrelWatch *watch)
{
    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, NULL);
    if (address == NULL)
        return;
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        NULL, watch->cancellable, on_opened, watch);
}

} // namespace

TavrelWatch *tavrel_watch_service(const char *name, TavrelStateCallback callback,
                                  gpointer user_data)
{
    g_return_val_if_fail(name != NULL && callback != NULL, NULL);
    g_autofree gchar *unit = g_strconcat(name, ".service", NULL);
    TavrelWatch *watch = g_new0(TavrelWatch, 1);
    watch->unit_path = unit_path(unit);
    watch->callback = callback;
    watch->user_data = user_data;
    watch->cancellable = g_cancellable_new();
    open_connection(watch);
    return watch;
}

void tavrel_unwatch_service(TavrelWatch *watch)
{
    if (watch == NULL)
        return;
    g_cancellable_cancel(watch->cancellable);
    g_clear_object(&watch->cancellable);
    drop_connection(watch);
    g_clear_handle_id(&watch->reopen, g_source_remove);
    g_free(watch->unit_path);
    g_free(watch);
}
