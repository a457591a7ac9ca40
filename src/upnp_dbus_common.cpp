#include "upnp_dbus_common.h"

#include "drel.h"
#include "upnp_log.h"

namespace
{

constexpr int CALL_TIMEOUT_MS = 30000;
constexpr GDBusConnectionFlags CONNECTION_FLAGS = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

struct UpnpDbusBusConn {
    const char *name;
    guint owner_id;
    UpnpDbusObjectIndex index;
    gboolean name_acquired;
    GDBusConnection *connection;
    // Set while a connection attempt runs; teardown cancels it so that a late
    // completion cannot act on a record that has moved on.
    GCancellable *connecting;
    // Registrations still on the connection. Teardown removes the ones the
    // object could not (unregistering is skipped while the name is not owned),
    // so no call reaches an object that is gone.
    GArray *registrations;
};

UpnpDbusBusConn bus_conns[UPNP_DBUS_OBJECT_COUNT];
UpnpDbusConnectedHandler connected_handlers[UPNP_DBUS_OBJECT_COUNT];
UpnpDbusFailureHandler failure_handlers[UPNP_DBUS_OBJECT_COUNT];

UpnpDbusBusConn *record_for(UpnpDbusObjectIndex index)
{
    g_assert(index < UPNP_DBUS_OBJECT_COUNT);
    return &bus_conns[index];
}

void call_failure_handler(UpnpDbusObjectIndex index)
{
    if (failure_handlers[index] != NULL)
        failure_handlers[index]();
}

void clear_handlers_and_name(UpnpDbusBusConn *bus_conn)
{
    connected_handlers[bus_conn->index] = NULL;
    failure_handlers[bus_conn->index] = NULL;
    bus_conn->name = NULL;
}

void forget_registration(UpnpDbusBusConn *bus_conn, guint registration_id)
{
    GArray *ids = bus_conn->registrations;
    for (guint i = 0; ids != NULL && i < ids->len; i++) {
        if (g_array_index(ids, guint, i) == registration_id) {
            g_array_remove_index_fast(ids, i);
            return;
        }
    }
}

void remove_leftover_registrations(UpnpDbusBusConn *bus_conn)
{
    GArray *ids = bus_conn->registrations;
    for (guint i = 0; ids != NULL && bus_conn->connection != NULL && i < ids->len; i++)
        g_dbus_connection_unregister_object(bus_conn->connection, g_array_index(ids, guint, i));
    g_clear_pointer(&bus_conn->registrations, g_array_unref);
}

void on_name_aquired(GDBusConnection *, const gchar *, gpointer user_data)
{
    auto *bus_conn = static_cast<UpnpDbusBusConn *>(user_data);
    g_assert(bus_conn != NULL);
    bus_conn->name_acquired = TRUE;
}

void on_name_lost(GDBusConnection *connection, const gchar *name, gpointer user_data)
{
    auto *bus_conn = static_cast<UpnpDbusBusConn *>(user_data);
    g_assert(bus_conn != NULL);

    if (connection == NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to connect to D-Bus (system bus)");
    } else if (!bus_conn->name_acquired) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to own D-Bus name \"%s\"", name);
    } else {
        UPNP_LOG_ERROR("%s[UPnP] Lost D-Bus name");
        bus_conn->name_acquired = FALSE;
    }
    call_failure_handler(bus_conn->index);
}

void on_connection_ready(GObject *, GAsyncResult *result, gpointer user_data)
{
    auto *bus_conn = static_cast<UpnpDbusBusConn *>(user_data);
    g_autoptr(GError) error = NULL;
    GDBusConnection *connection = g_dbus_connection_new_for_address_finish(result, &error);

    // Only a teardown cancels: the record belongs to whatever came after it.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;

    g_clear_object(&bus_conn->connecting);
    bus_conn->connection = connection;
    if (connection == NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to connect to DBus: %s", error->message);
        call_failure_handler(bus_conn->index);
        clear_handlers_and_name(bus_conn);
        return;
    }

    UpnpDbusConnectedHandler connected = connected_handlers[bus_conn->index];
    if (connected != NULL)
        connected(bus_conn->name);
    // The handler may have torn the object down; there is then no name to own.
    if (bus_conn->connection == NULL || bus_conn->name == NULL)
        return;

    bus_conn->owner_id = g_bus_own_name_on_connection(bus_conn->connection, bus_conn->name,
                                                      G_BUS_NAME_OWNER_FLAGS_NONE, on_name_aquired,
                                                      on_name_lost, bus_conn, NULL);
    if (bus_conn->owner_id == 0) {
        UPNP_LOG_ERROR("%s[UPnP] Received invalid owner id: %d", 0);
        call_failure_handler(bus_conn->index);
    }
}

} // namespace

gboolean upnp_dbus_common_own_name(UpnpDbusConnectedHandler connected,
                                   UpnpDbusFailureHandler failure, const char *name,
                                   UpnpDbusObjectIndex index)
{
    UpnpDbusBusConn *bus_conn = record_for(index);
    bus_conn->name = name;
    bus_conn->index = index;
    if (connected != NULL)
        connected_handlers[index] = connected;
    if (failure != NULL)
        failure_handlers[index] = failure;

    g_autoptr(GError) error = NULL;
    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (address == NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to lookup system bus: %s", error->message);
    } else if (!drel_init(&error)) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to initialize DREL: %s",
                       error != NULL ? error->message : "unknown error");
    } else {
        bus_conn->connecting = g_cancellable_new();
        g_dbus_connection_new_for_address(address, CONNECTION_FLAGS, NULL, bus_conn->connecting,
                                          on_connection_ready, bus_conn);
        return TRUE;
    }

    if (failure != NULL)
        failure();
    clear_handlers_and_name(bus_conn);
    return FALSE;
}

guint upnp_dbus_common_register_object(const char *path, GDBusInterfaceInfo *info,
                                       const GDBusInterfaceVTable *vtable, gpointer user_data,
                                       GDestroyNotify user_data_free, UpnpDbusObjectIndex index)
{
    UpnpDbusBusConn *bus_conn = record_for(index);
    if (bus_conn->connection == NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Tried to register object with no connection");
        return 0;
    }

    g_autoptr(GError) error = NULL;
    guint registration_id = g_dbus_connection_register_object(
        bus_conn->connection, path, info, vtable, user_data, user_data_free, &error);
    if (registration_id == 0) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to register object: %s",
                       error != NULL ? error->message : "unknown error");
        return 0;
    }

    if (bus_conn->registrations == NULL)
        bus_conn->registrations = g_array_new(FALSE, FALSE, sizeof(guint));
    g_array_append_val(bus_conn->registrations, registration_id);
    return registration_id;
}

gboolean upnp_dbus_common_unregister_object(guint registration_id, UpnpDbusObjectIndex index)
{
    UpnpDbusBusConn *bus_conn = record_for(index);
    if (bus_conn->connection == NULL)
        return TRUE;
    if (!bus_conn->name_acquired)
        return TRUE;

    gboolean removed = g_dbus_connection_unregister_object(bus_conn->connection, registration_id);
    if (removed)
        forget_registration(bus_conn, registration_id);
    return removed;
}

gboolean upnp_dbus_common_emit_property_changed_signal(const char *path, GVariant *parameters,
                                                       UpnpDbusObjectIndex index)
{
    // Owned from here on, so every path below releases it.
    g_autoptr(GVariant) body = parameters != NULL ? g_variant_ref_sink(parameters) : NULL;

    UpnpDbusBusConn *bus_conn = record_for(index);
    if (bus_conn->connection == NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Tried to send signal with no connection");
        return FALSE;
    }

    g_autoptr(GError) error = NULL;
    if (!g_dbus_connection_emit_signal(bus_conn->connection, NULL, path,
                                       "org.freedesktop.DBus.Properties", "PropertiesChanged", body,
                                       &error)) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to send signal: %s",
                       error != NULL ? error->message : "unknown error");
        return FALSE;
    }
    return TRUE;
}

GVariant *upnp_dbus_common_call_method_sync(const char *service, const char *path,
                                            const char *interface, const char *method,
                                            GVariant *parameters)
{
    g_assert(service != NULL);
    g_assert(path != NULL);
    g_assert(interface != NULL);
    g_assert(method != NULL);

    g_autoptr(GVariant) args = parameters != NULL ? g_variant_ref_sink(parameters) : NULL;
    g_autoptr(GError) error = NULL;
    g_autoptr(GDBusConnection) shared = NULL;
    GDBusConnection *connection = bus_conns[UPNP_DBUS_OBJECT_PUBLIC].connection;
    if (connection == NULL) {
        shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
        if (shared == NULL) {
            UPNP_LOG_ERROR("%s[UPnP] Unable to connect to system D-Bus: %s", error->message);
            return NULL;
        }
        connection = shared;
    }

    GVariant *reply =
        g_dbus_connection_call_sync(connection, service, path, interface, method, args, NULL,
                                    G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, NULL, &error);
    // GIO refuses malformed names or a non-tuple body without setting the error.
    if (reply == NULL)
        UPNP_LOG_ERROR("%s[UPnP] Failed to call method '%s': %s", method,
                       error != NULL ? error->message : "invalid call");
    return reply;
}

gboolean upnp_dbus_common_check_auth(const char *sender, const char *interface_name,
                                     const char *method_name)
{
    g_assert(sender != NULL);
    g_assert(interface_name != NULL);
    g_assert(method_name != NULL);

    g_autofree gchar *action = g_strdup_printf("%s.%s", interface_name, method_name);
    g_autoptr(GError) error = NULL;
    gboolean allowed = drel_check_auth(sender, action, &error);
    if (error != NULL)
        UPNP_LOG_WARNING("%s[UPnP] DREL auth check error: %s", error->message);
    return allowed;
}

void upnp_dbus_common_teardown(UpnpDbusObjectIndex index)
{
    UpnpDbusBusConn *bus_conn = record_for(index);
    drel_release();

    if (bus_conn->connecting != NULL) {
        g_cancellable_cancel(bus_conn->connecting);
        g_clear_object(&bus_conn->connecting);
    }
    if (bus_conn->owner_id != 0) {
        g_bus_unown_name(bus_conn->owner_id);
        bus_conn->owner_id = 0;
    }
    bus_conn->name_acquired = FALSE;
    remove_leftover_registrations(bus_conn);
    g_clear_object(&bus_conn->connection);
    bus_conn->name = NULL;
}
