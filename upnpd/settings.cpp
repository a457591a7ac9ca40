/*
 * Holds a private connection to the system bus and reads settings over it in a chain of
 * asynchronous calls. connect_bus leads to on_connected, which watches a bus name; its appearance
 * starts read_settings, and the replies run through on_upnp, on_nat and on_info to finish_reading,
 * which hands the result to the settings callback. One Reading travels along the chain as user
 * data and is freed at its end. Lost connections and failed first calls are tried again with
 * growing delays. The globals have no locks, so all of it belongs on one main loop.
 */
#include "settings.h"

#include "log.h"

namespace
{

constexpr const char *UPNP_NAME = "com.tesk.UPnP";
constexpr const char *UPNP_PATH = "/com/tesk/UPnP";
constexpr const char *UPNP_INTERFACE = "com.tesk.UPnP";
constexpr const char *NAT_INTERFACE = "com.tesk.UPnP.NATTraversal";
constexpr const char *INFO_NAME = "com.tesk.BasicDeviceInfo1";
constexpr const char *INFO_PATH = "/com/tesk/BasicDeviceInfo1";
constexpr gint CALL_TIMEOUT_MS = 5000;
constexpr guint RECONNECT_FIRST_MS = 250;
constexpr guint RECONNECT_MAX_MS = 8000;
constexpr guint RETRY_READ_FIRST_MS = 1000;
constexpr guint RETRY_READ_MAX_MS = 30000;

UpnpdBusCallbacks callbacks;
GDBusConnection *bus = NULL;
GCancellable *cancellable = NULL;
gulong closed_handler = 0;
guint name_watch = 0;
// Set and cleared by the name watch; read_settings does nothing while it is FALSE.
gboolean name_owned = FALSE;
gboolean reading = FALSE;
gboolean read_again = FALSE; // a reload came while reading
guint reconnect_source = 0;
guint reconnect_ms = RECONNECT_FIRST_MS;
guint retry_source = 0;
guint retry_ms = RETRY_READ_FIRST_MS; // doubled at each failed reading in a row

void connect_bus(void);
void read_settings(void);

// Resets the struct as well as freeing the strings, so clearing twice does no harm.
void settings_clear(UpnpdSettings *s)
{
    g_free(s->friendly_name);
    g_free(s->router);
    g_free(s->brand);
    g_free(s->prod_short_name);
    g_free(s->prod_nbr);
    g_free(s->serial_number);
    *s = UpnpdSettings{};
}

struct Reading {
    // A reference of its own keeps the old connection's memory from being reused, so comparing
    // this pointer with bus reliably tells a stale reading from a current one.
    GDBusConnection *bus;
    UpnpdSettings settings;
};

void reading_free(Reading *r)
{
    settings_clear(&r->settings);
    g_object_unref(r->bus);
    g_free(r);
}

// Returns a new string, or NULL when the key is missing or its value is not a string. It serves
// both the a{sv} and the a{ss} replies, because g_variant_lookup unpacks variants itself.
gchar *dict_string(GVariant *dict, const char *key)
{
    const char *value = NULL;
    // With "&s" the value still belongs to dict, hence the copy below.
    if (!g_variant_lookup(dict, key, "&s", &value))
        return NULL;
    return g_strdup(value);
}

void finish_reading(Reading *r)
{
    // A reading from a connection since dropped says nothing of the new one.
    if (r->bus != bus) {
        reading_free(r);
        return;
    }
    // Cleared before the callback, so a reload asked for from inside it starts a reading instead
    // of being postponed.
    reading = FALSE;
    retry_ms = RETRY_READ_FIRST_MS;
    callbacks.settings(&r->settings);
    reading_free(r);
    // However many reloads came during the reading, one more reading covers them all.
    if (read_again) {
        read_again = FALSE;
        read_settings();
    }
}

void on_info(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *r = static_cast<Reading *>(data);
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // A failure leaves these fields NULL and the reading still completes; device facts are
    // optional, unlike the settings read in on_upnp.
    if (reply != NULL) {
        g_autoptr(GVariant) dict = g_variant_get_child_value(reply, 0);
        r->settings.brand = dict_string(dict, "Brand");
        r->settings.prod_short_name = dict_string(dict, "ProdShortName");
        r->settings.prod_nbr = dict_string(dict, "ProdNbr");
        r->settings.serial_number = dict_string(dict, "SerialNumber");
    } else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        upnpd_log(LOG_NOTICE, "no device information (%s): neutral values are served",
                  error->message);
    }
    finish_reading(r);
}

void read_info(Reading *r)
{
    g_autoptr(GVariantBuilder) names = g_variant_builder_new(G_VARIANT_TYPE("as"));
    static const char *const wanted[] = {"ProdShortName", "Brand", "ProdNbr", "SerialNumber"};
    for (const char *name : wanted)
        g_variant_builder_add(names, "s", name);
    // The same string names both the service and its interface. GDBus turns a reply of another
    // type into an error, so on_info can take the first child without checking.
    g_dbus_connection_call(r->bus, INFO_NAME, INFO_PATH, INFO_NAME, "Get",
                           g_variant_new("(as)", names), G_VARIANT_TYPE("(a{ss})"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, cancellable, on_info,
                           r);
}

void on_nat(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *r = static_cast<Reading *>(data);
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == NULL) {
        // NAT traversal stays off; the device is served all the same.
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            upnpd_log(LOG_WARNING, "could not read the NAT traversal settings: %s", error->message);
    } else {
        g_autoptr(GVariant) dict = g_variant_get_child_value(reply, 0);
        // A missing key or a value of another type leaves the target untouched, so the zeros from
        // g_new0 remain: disabled, with ports 0 and 0.
        g_variant_lookup(dict, "Enabled", "b", &r->settings.nat_enabled);
        r->settings.router = dict_string(dict, "Router");
        g_variant_lookup(dict, "PortRange", "(uu)", &r->settings.min_port, &r->settings.max_port);
    }
    // Continues after a failure too, because the later steps complete and free the reading.
    read_info(r);
}

gboolean on_retry_read(gpointer)
{
    retry_source = 0;
    read_settings();
    return G_SOURCE_REMOVE;
}

void on_upnp(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *r = static_cast<Reading *>(data);
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    g_autoptr(GVariant) dict = reply != NULL ? g_variant_get_child_value(reply, 0) : NULL;
    // Both or nothing: a half-read setting must not pass for "disabled".
    if (dict != NULL && (!g_variant_lookup(dict, "Enabled", "b", &r->settings.enabled) ||
                         !g_variant_lookup(dict, "FriendlyName", "s", NULL))) {
        // The call itself succeeded, so error is still unset; filling it here lets the failure
        // branch below log both cases alike.
        g_set_error_literal(&error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT,
                            "Enabled or FriendlyName is missing");
        g_clear_pointer(&dict, g_variant_unref);
    }
    if (dict == NULL) {
        // A stale reading must leave the flag alone, as it may belong to a reading on the newer
        // connection.
        if (r->bus == bus)
            reading = FALSE;
        // Cancellation means the module is stopping, so it is neither logged nor retried.
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            upnpd_log(LOG_WARNING, "could not read the UPnP settings (%s); trying again",
                      error->message);
            if (retry_source == 0)
                retry_source = g_timeout_add(retry_ms, on_retry_read, NULL);
            // The waits run 1, 2, 4, 8, 16 and then 30 seconds; a completed reading sets them back
            // to 1.
            retry_ms = MIN(retry_ms * 2, RETRY_READ_MAX_MS);
        }
        reading_free(r);
        return;
    }
    r->settings.friendly_name = dict_string(dict, "FriendlyName");
    g_dbus_connection_call(r->bus, UPNP_NAME, UPNP_PATH, "org.freedesktop.DBus.Properties",
                           "GetAll", g_variant_new("(s)", NAT_INTERFACE), G_VARIANT_TYPE("(a{sv})"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, cancellable, on_nat,
                           r);
}

// Starts the chain, or notes that it must run again. At most one reading is current at a time, so
// an older result cannot overwrite a newer one.
void read_settings(void)
{
    if (bus == NULL || !name_owned)
        return; // read once the name appears
    if (reading) {
        read_again = TRUE;
        return;
    }
    reading = TRUE;
    auto *r = g_new0(Reading, 1);
    // The Reading owns this reference and reading_free drops it, which may be after bus has been
    // replaced.
    r->bus = G_DBUS_CONNECTION(g_object_ref(bus));
    g_dbus_connection_call(bus, UPNP_NAME, UPNP_PATH, "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", UPNP_INTERFACE), G_VARIANT_TYPE("(a{sv})"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, cancellable, on_upnp,
                           r);
}

// Runs when the name is already owned as the watch begins, and again for each new owner, so a
// restarted service is read afresh.
void on_name_appeared(GDBusConnection *, const gchar *, const gchar *, gpointer)
{
    name_owned = TRUE;
    read_settings();
}

void on_name_vanished(GDBusConnection *, const gchar *, gpointer)
{
    // What was read stays served: the plug-in restarts us when it matters.
    name_owned = FALSE;
}

gboolean on_reconnect(gpointer)
{
    reconnect_source = 0;
    connect_bus();
    return G_SOURCE_REMOVE;
}

void schedule_reconnect(void)
{
    if (reconnect_source != 0)
        return;
    // The current delay is used first and doubled afterwards: 250, 500, 1000 and so on up to 8000
    // ms.
    reconnect_source = g_timeout_add(reconnect_ms, on_reconnect, NULL);
    reconnect_ms = MIN(reconnect_ms * 2, RECONNECT_MAX_MS);
}

// Forgets everything tied to the connection, and may be called when there is none. The callbacks
// are not told; on_closed does that itself.
void drop_bus(void)
{
    if (name_watch != 0)
        g_bus_unwatch_name(name_watch);
    name_watch = 0;
    name_owned = FALSE;
    // Replies still due from the old connection will not clear this flag, because their Reading no
    // longer matches bus; left set, it would block readings on the next connection.
    reading = FALSE;
    read_again = FALSE;
    // Needs the bus pointer, so it comes before the reference is released.
    if (bus != NULL && closed_handler != 0)
        g_signal_handler_disconnect(bus, closed_handler);
    closed_handler = 0;
    g_clear_object(&bus);
}

void on_closed(GDBusConnection *, gboolean, GError *error, gpointer)
{
    upnpd_log(LOG_WARNING, "lost the system bus%s%s; connecting again", error ? ": " : "",
              error ? error->message : "");
    // Dropped before the callback, so upnpd_bus_connection already returns NULL while bus_changed
    // runs.
    drop_bus();
    callbacks.bus_changed(NULL);
    schedule_reconnect();
}

void on_connected(GObject *, GAsyncResult *result, gpointer)
{
    g_autoptr(GError) error = NULL;
    GDBusConnection *connection = g_dbus_connection_new_for_address_finish(result, &error);
    if (connection == NULL) {
        // upnpd_bus_stop cancelled the attempt, so no new one may be scheduled.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            return;
        upnpd_log(LOG_WARNING, "cannot reach the system bus: %s", error->message);
        schedule_reconnect();
        return;
    }
    // Taken before the reset below: any earlier scheduled reconnect has doubled the delay, so a
    // value other than 250 means this was not the first attempt.
    gboolean again = reconnect_ms != RECONNECT_FIRST_MS;
    // The reference returned by the finish call is kept here and released in drop_bus.
    bus = connection;
    reconnect_ms = RECONNECT_FIRST_MS;
    // A private connection: GIO's shared one would end the process when the bus goes.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    closed_handler = g_signal_connect(bus, "closed", G_CALLBACK(on_closed), NULL);
    name_watch = g_bus_watch_name_on_connection(bus, UPNP_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                on_name_appeared, on_name_vanished, NULL, NULL);
    if (again)
        upnpd_log(LOG_NOTICE, "connected to the system bus again");
    // Comes last, so the callback finds the connection fully set up. The first reading follows
    // later, when the watch reports the name.
    callbacks.bus_changed(bus);
}

void connect_bus(void)
{
    g_autoptr(GError) error = NULL;
    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (address == NULL) {
        upnpd_log(LOG_WARNING, "no system bus address: %s", error->message);
        schedule_reconnect();
        return;
    }
    // The message-bus flag makes GIO register with the bus daemon and obtain a unique name,
    // without which names could not be watched or called.
    g_dbus_connection_new_for_address(
        address,
        (GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        NULL, cancellable, on_connected, NULL);
}

} // namespace

void upnpd_bus_start(const UpnpdBusCallbacks *given)
{
    // The struct is copied, so the caller's need not outlive this call. Both functions are called
    // without a NULL check and must be set.
    callbacks = *given;
    cancellable = g_cancellable_new();
    connect_bus();
}

void upnpd_bus_reload(void)
{
    read_settings();
}

// The pointer is borrowed and is NULL while disconnected; a caller that keeps it past a bus change
// needs its own reference.
GDBusConnection *upnpd_bus_connection(void)
{
    return bus;
}

void upnpd_bus_stop(void)
{
    // Cancelled first, so that pending operations end as cancelled; their callbacks still run
    // later from the main loop, and the readings they carry are freed there.
    if (cancellable != NULL)
        g_cancellable_cancel(cancellable);
    // A timer left running would connect or read again after the stop; an id of 0 is ignored.
    g_clear_handle_id(&reconnect_source, g_source_remove);
    g_clear_handle_id(&retry_source, g_source_remove);
    drop_bus();
    g_clear_object(&cancellable);
}
