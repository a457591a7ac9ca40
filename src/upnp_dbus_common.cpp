#include "upnp_dbus_common.h"

#include "bus_open.h"
#include "drel.h"
#include "upnp_dbus_reads.h"
#include "upnp_limits.h"
#include "upnp_log.h"

namespace
{

constexpr int CALL_TIMEOUT_MS = UPNP_DBUS_CALL_TIMEOUT_MS;
constexpr guint RETRY_FIRST_MS = UPNP_DBUS_RETRY_FIRST_MS;
constexpr guint RETRY_MAX_MS = UPNP_DBUS_RETRY_MAX_MS;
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
    // The bus address of an attempt that waits for its turn.
    gchar *waiting_address;
    // Registrations still on the connection. Teardown removes the ones the
    // object could not (unregistering is skipped while the name is not owned),
    // so no call reaches an object that is gone.
    GArray *registrations;
    // Our handler of the connection's "closed" signal; 0 without a connection.
    gulong closed_handler;
    // The context that own_name ran in: reconnect attempts and their
    // completions run there too.
    GMainContext *context;
    // TRUE from a lost connection until the name is owned again.
    gboolean reconnecting;
    // Failed attempts since the connection was lost, for backoff and logging.
    guint failed_attempts;
    // Set when the object's reads may be answered off the main loop
    // (upnp_dbus_reads): what tells that their values may have changed.
    UpnpDbusGeneration read_generation;
    GSource *retry;
    // The object's handlers, from own_name; cleared with the name when setting
    // up fails. Teardown clears the disconnected one only: own_name sets the
    // others again.
    UpnpDbusConnectedHandler connected;
    UpnpDbusFailureHandler failure;
    UpnpDbusDisconnectedHandler disconnected;
};

// How often the refusals of one user's checks over its bound are logged.
constexpr gint64 BUSY_WARNING_INTERVAL_US = 60 * G_USEC_PER_SEC;
// Users remembered for that; beyond it all are forgotten at once (each may
// then get one line more).
constexpr guint BUSY_WARNINGS_KEPT = 256;

struct CallerQueue;

// One call on an object from its arrival until it has gone on or been
// answered: a call waiting for its access check, or a read waiting behind the
// calls its caller sent before it.
struct PendingCheck {
    GDBusMethodInvocation *invocation; // NULL once teardown has answered it
    GCancellable *cancellable;         // NULL for a read, which asks no one
    UpnpDbusAuthorizedHandler authorized;
    gpointer authorized_data;
    GDestroyNotify authorized_data_free;
    gchar *interface_name;
    gchar *method_name;
    GVariant *parameters;
    // NULL once teardown has taken the entry out of its caller's queue.
    CallerQueue *queue;
    gboolean decided;
    gboolean allowed;
    // The caller left before its check was asked: nobody to answer.
    gboolean dropped;
};

// One caller's calls on one object, in the order they came; only the oldest
// may go on, so each call's completion looks at its own caller's queue alone.
struct CallerQueue {
    gchar *sender;
    UpnpDbusObjectIndex index;
    GQueue entries; // PendingCheck *, oldest first
};

UpnpDbusBusConn bus_conns[UPNP_DBUS_OBJECT_COUNT];
// Connection attempts run one at a time. GIO runs each handshake in a thread
// of its pool, and the data of a connection stays in the malloc arena of the
// thread that made it: handshakes at the same moment would leave a thread
// and an arena of dirty pages behind for each connection.
UpnpDbusBusConn *handshaking = NULL;
GQueue waiting_handshakes = G_QUEUE_INIT; // UpnpDbusBusConn *, in order
// Per object: sender -> CallerQueue *, owned; a caller with nothing pending
// has none.
GHashTable *caller_queues[UPNP_DBUS_OBJECT_COUNT];
// The refusal text of a user over its bound -> when it was last logged.
GHashTable *busy_warnings = NULL;

UpnpDbusBusConn *record_for(UpnpDbusObjectIndex index)
{
    g_assert(index < UPNP_DBUS_OBJECT_COUNT);
    return &bus_conns[index];
}

void call_failure_handler(const UpnpDbusBusConn *bus_conn)
{
    if (bus_conn->failure != NULL)
        bus_conn->failure();
}

void clear_handlers_and_name(UpnpDbusBusConn *bus_conn)
{
    bus_conn->connected = NULL;
    bus_conn->failure = NULL;
    bus_conn->disconnected = NULL;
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

void on_connection_ready(GObject *, GAsyncResult *result, gpointer user_data);
gboolean on_retry(gpointer user_data);

// GLib sets up the C locale of its number parsers (g_ascii_strtoull() and
// the like) at their first use, behind a once-lock. A thread that waits on that
// lock comes back with errno set, which g_ascii_string_to_unsigned() then takes
// for a parse error: a valid port in a settings file read at start while a
// handshake thread parsed was repaired as invalid. Used once before the first
// handshake, so nobody waits.
void set_up_number_parsing(void)
{
    static gboolean done = FALSE;
    if (done)
        return;
    done = TRUE;
    g_ascii_strtoull("0", NULL, 10);
}

// Completes in the record's context, whichever context runs the attempt.
void begin_handshake(UpnpDbusBusConn *bus_conn, const char *address)
{
    set_up_number_parsing();
    handshaking = bus_conn;
    bus_conn->connecting = g_cancellable_new();
    g_main_context_push_thread_default(bus_conn->context);
    g_dbus_connection_new_for_address(address, CONNECTION_FLAGS, NULL, bus_conn->connecting,
                                      on_connection_ready, bus_conn);
    g_main_context_pop_thread_default(bus_conn->context);
}

void start_connecting(UpnpDbusBusConn *bus_conn, const char *address)
{
    if (handshaking == NULL) {
        begin_handshake(bus_conn, address);
        return;
    }
    g_free(bus_conn->waiting_address);
    bus_conn->waiting_address = g_strdup(address);
    g_queue_push_tail(&waiting_handshakes, bus_conn);
}

// The attempt of bus_conn is over (done or cancelled): the next one's turn.
void end_handshake(UpnpDbusBusConn *bus_conn)
{
    if (handshaking != bus_conn)
        return;
    handshaking = NULL;
    auto *next = static_cast<UpnpDbusBusConn *>(g_queue_pop_head(&waiting_handshakes));
    if (next == NULL)
        return;
    g_autofree gchar *address = g_steal_pointer(&next->waiting_address);
    begin_handshake(next, address);
}

void cancel_handshake(UpnpDbusBusConn *bus_conn)
{
    if (g_queue_remove(&waiting_handshakes, bus_conn))
        g_clear_pointer(&bus_conn->waiting_address, g_free);
    if (bus_conn->connecting != NULL) {
        g_cancellable_cancel(bus_conn->connecting);
        g_clear_object(&bus_conn->connecting);
    }
    end_handshake(bus_conn);
}

// Logged at the 1st, 2nd, 4th, 8th ... failure, so that a long outage leaves
// a few lines and not one per attempt.
void note_failed_attempt(UpnpDbusBusConn *bus_conn, const char *reason)
{
    guint failed = ++bus_conn->failed_attempts;
    if ((failed & (failed - 1)) != 0)
        return;
    g_autofree gchar *shown = upnp_log_escape(reason);
    UPNP_LOG_WARNING("%s[UPnP] %s: reconnecting to the system bus failed (attempt %u), "
                     "retrying: %s",
                     bus_conn->name, failed, shown);
}

guint retry_delay_ms(guint failed_attempts)
{
    if (failed_attempts == 0)
        return 0;
    guint delay = RETRY_FIRST_MS;
    for (guint i = 1; i < failed_attempts && delay < RETRY_MAX_MS; i++)
        delay *= 2;
    return MIN(delay, RETRY_MAX_MS);
}

void schedule_attempt(UpnpDbusBusConn *bus_conn)
{
    bus_conn->retry = g_timeout_source_new(retry_delay_ms(bus_conn->failed_attempts));
    g_source_set_callback(bus_conn->retry, on_retry, bus_conn, NULL);
    g_source_attach(bus_conn->retry, bus_conn->context);
}

void cancel_retry(UpnpDbusBusConn *bus_conn)
{
    if (bus_conn->retry == NULL)
        return;
    g_source_destroy(bus_conn->retry);
    g_clear_pointer(&bus_conn->retry, g_source_unref);
}

gboolean on_retry(gpointer user_data)
{
    auto *bus_conn = static_cast<UpnpDbusBusConn *>(user_data);
    g_clear_pointer(&bus_conn->retry, g_source_unref);

    g_autoptr(GError) error = NULL;
    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (address == NULL) {
        note_failed_attempt(bus_conn, error->message);
        schedule_attempt(bus_conn);
        return G_SOURCE_REMOVE;
    }
    start_connecting(bus_conn, address);
    return G_SOURCE_REMOVE;
}

// Leaves nothing on the connection and drops our reference: a closed
// connection that is still referenced keeps its socket, and the bus would
// keep its names.
void drop_connection(UpnpDbusBusConn *bus_conn)
{
    if (bus_conn->owner_id != 0) {
        g_bus_unown_name(bus_conn->owner_id);
        bus_conn->owner_id = 0;
    }
    bus_conn->name_acquired = FALSE;
    if (bus_conn->connection != NULL)
        upnp_dbus_reads_detach(bus_conn->index);
    remove_leftover_registrations(bus_conn);
    if (bus_conn->closed_handler != 0) {
        g_signal_handler_disconnect(bus_conn->connection, bus_conn->closed_handler);
        bus_conn->closed_handler = 0;
    }
    g_clear_object(&bus_conn->connection);
}

// The object is off the bus until a new connection is up and its connected
// handler has run again.
void lose_connection(UpnpDbusBusConn *bus_conn)
{
    drop_connection(bus_conn);
    bus_conn->reconnecting = TRUE;
    schedule_attempt(bus_conn);
    if (bus_conn->disconnected != NULL)
        bus_conn->disconnected();
}

// Closed by the bus going away, by GIO on a message it cannot read, or under
// us in any other way: we never close it ourselves while it is in use.
void on_connection_closed(GDBusConnection *, gboolean, GError *error, gpointer user_data)
{
    auto *bus_conn = static_cast<UpnpDbusBusConn *>(user_data);
    const char *reason = error != NULL ? error->message : "closed";
    // Lost again before it was back: one more failed attempt.
    if (bus_conn->reconnecting) {
        note_failed_attempt(bus_conn, reason);
        lose_connection(bus_conn);
        return;
    }
    // GIO's text may quote what a peer sent.
    g_autofree gchar *shown = upnp_log_escape(reason);
    UPNP_LOG_ERROR("%s[UPnP] %s: connection to the system bus lost: %s", bus_conn->name, shown);
    lose_connection(bus_conn);
    // The object's own failure line ("D-Bus failure", ...), which log
    // watchers match, follows the cause as for any other failure.
    call_failure_handler(bus_conn);
}

void on_name_aquired(GDBusConnection *, const gchar *, gpointer user_data)
{
    auto *bus_conn = static_cast<UpnpDbusBusConn *>(user_data);
    g_assert(bus_conn != NULL);
    bus_conn->name_acquired = TRUE;
    if (!bus_conn->reconnecting)
        return;
    bus_conn->reconnecting = FALSE;
    bus_conn->failed_attempts = 0;
    UPNP_LOG_INFO("%s[UPnP] %s: reconnected to the system bus", bus_conn->name);
}

void on_name_lost(GDBusConnection *connection, const gchar *name, gpointer user_data)
{
    auto *bus_conn = static_cast<UpnpDbusBusConn *>(user_data);
    g_assert(bus_conn != NULL);

    // Most likely still held by our old connection on its way out.
    if (bus_conn->reconnecting && connection != NULL && !bus_conn->name_acquired) {
        note_failed_attempt(bus_conn, "the name is still taken");
        lose_connection(bus_conn);
        return;
    }
    if (connection == NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to connect to D-Bus (system bus)");
    } else if (!bus_conn->name_acquired) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to own D-Bus name \"%s\"", name);
    } else {
        UPNP_LOG_ERROR("%s[UPnP] Lost D-Bus name");
        bus_conn->name_acquired = FALSE;
    }
    call_failure_handler(bus_conn);
}

// No connection came of an attempt. The first one is logged and reported as
// a failure; either way the object is tried again, so that a bus that went
// away during the first handshake (or is not up yet) does not leave it
// without a connection for the rest of the host's life.
void connect_failed(UpnpDbusBusConn *bus_conn, const GError *error)
{
    if (bus_conn->reconnecting) {
        note_failed_attempt(bus_conn, error->message);
        schedule_attempt(bus_conn);
        return;
    }
    UPNP_LOG_ERROR("%s[UPnP] Failed to connect to DBus: %s", error->message);
    call_failure_handler(bus_conn);
    // The handler may have torn the object down.
    if (bus_conn->name == NULL)
        return;
    bus_conn->reconnecting = TRUE;
    schedule_attempt(bus_conn);
}

// Only after the connected handler has returned: the object's interfaces are
// in place before its name is visible.
void request_name(UpnpDbusBusConn *bus_conn)
{
    // Waiting in the queue behind our old connection would leave the object
    // registered but never named; a taken name fails this attempt instead.
    GBusNameOwnerFlags flags =
        bus_conn->reconnecting ? G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE : G_BUS_NAME_OWNER_FLAGS_NONE;
    bus_conn->owner_id = g_bus_own_name_on_connection(
        bus_conn->connection, bus_conn->name, flags, on_name_aquired, on_name_lost, bus_conn, NULL);
    if (bus_conn->owner_id == 0) {
        UPNP_LOG_ERROR("%s[UPnP] Received invalid owner id: %d", 0);
        call_failure_handler(bus_conn);
    }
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
    end_handshake(bus_conn);
    if (connection == NULL) {
        connect_failed(bus_conn, error);
        return;
    }
    bus_conn->connection = connection;
    // Ahead of GIO's own watch on the name, which this handler then ends.
    bus_conn->closed_handler =
        g_signal_connect(connection, "closed", G_CALLBACK(on_connection_closed), bus_conn);
    // Closed before the main loop came here (it may have been blocked): the
    // signal may have gone out before anyone listened.
    if (g_dbus_connection_is_closed(connection)) {
        on_connection_closed(connection, TRUE, NULL, bus_conn);
        return;
    }

    if (bus_conn->connected != NULL)
        bus_conn->connected(bus_conn->name);
    // The handler may have torn the object down; there is then no name to own.
    if (bus_conn->connection == NULL || bus_conn->name == NULL)
        return;
    request_name(bus_conn);
}

GVariant *call_sync(GDBusConnection *connection, const char *service, const char *path,
                    const char *interface, const char *method, GVariant *args, int timeout_ms)
{
    g_autoptr(GError) error = NULL;
    GVariant *reply =
        g_dbus_connection_call_sync(connection, service, path, interface, method, args, NULL,
                                    G_DBUS_CALL_FLAGS_NONE, timeout_ms, NULL, &error);
    // GIO refuses malformed names or a non-tuple body without setting the error.
    if (reply == NULL)
        UPNP_LOG_ERROR("%s[UPnP] Failed to call method '%s': %s", method,
                       error != NULL ? error->message : "invalid call");
    return reply;
}

void deny(GDBusMethodInvocation *invocation)
{
    g_dbus_method_invocation_return_error_literal(
        invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "Operation not allowed");
}

void pending_check_free(PendingCheck *check)
{
    g_clear_object(&check->cancellable);
    g_free(check->interface_name);
    g_free(check->method_name);
    g_clear_pointer(&check->parameters, g_variant_unref);
    if (check->authorized_data_free != NULL)
        check->authorized_data_free(check->authorized_data);
    g_free(check);
}

void caller_queue_free(gpointer data)
{
    auto *queue = static_cast<CallerQueue *>(data);
    g_free(queue->sender);
    g_free(queue);
}

CallerQueue *caller_queue_for(UpnpDbusObjectIndex index, const char *sender)
{
    if (caller_queues[index] == NULL)
        caller_queues[index] =
            g_hash_table_new_full(g_str_hash, g_str_equal, NULL, caller_queue_free);
    auto *queue = static_cast<CallerQueue *>(g_hash_table_lookup(caller_queues[index], sender));
    if (queue != NULL)
        return queue;
    queue = g_new0(CallerQueue, 1);
    queue->sender = g_strdup(sender);
    queue->index = index;
    g_queue_init(&queue->entries);
    g_hash_table_insert(caller_queues[index], queue->sender, queue);
    return queue;
}

void enqueue(CallerQueue *queue, PendingCheck *check)
{
    check->queue = queue;
    g_queue_push_tail(&queue->entries, check);
}

// The call goes on, is denied, or (its caller gone) is let go unanswered;
// the record is gone afterwards.
void finish_check(PendingCheck *check)
{
    GDBusMethodInvocation *invocation = g_steal_pointer(&check->invocation);
    if (check->dropped) {
        upnp_dbus_reads_forget(check->queue->index,
                               g_dbus_method_invocation_get_message(invocation));
        g_object_unref(invocation);
    } else if (check->allowed)
        check->authorized(invocation, check->interface_name, check->method_name, check->parameters,
                          check->authorized_data);
    else
        deny(invocation);
    pending_check_free(check);
}

// Lets the caller's decided calls at the head of its queue go on.
void settle(CallerQueue *queue)
{
    for (;;) {
        auto *head = static_cast<PendingCheck *>(g_queue_peek_head(&queue->entries));
        if (head == NULL || !head->decided)
            break;
        g_queue_pop_head(&queue->entries);
        finish_check(head);
    }
    if (g_queue_is_empty(&queue->entries))
        g_hash_table_remove(caller_queues[queue->index], queue->sender);
}

// One line per user a minute: a flood must not become a flood of lines.
void warn_busy(const GError *error)
{
    if (busy_warnings == NULL)
        busy_warnings = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    gint64 now = g_get_monotonic_time();
    auto *last = static_cast<gint64 *>(g_hash_table_lookup(busy_warnings, error->message));
    if (last != NULL && now - *last < BUSY_WARNING_INTERVAL_US)
        return;
    if (last == NULL && g_hash_table_size(busy_warnings) >= BUSY_WARNINGS_KEPT)
        g_hash_table_remove_all(busy_warnings);
    UPNP_LOG_WARNING("%s[UPnP] DREL auth check error: %s; further calls over the limit are "
                     "denied without a line for a minute",
                     error->message);
    auto *when = g_new(gint64, 1);
    *when = now;
    g_hash_table_replace(busy_warnings, g_strdup(error->message), when);
}

void note_check_error(PendingCheck *check, const GError *error)
{
    if (g_error_matches(error, DREL_ERROR, DREL_ERROR_CALLER_GONE)) {
        check->dropped = TRUE;
        return;
    }
    if (g_error_matches(error, DREL_ERROR, DREL_ERROR_BUSY)) {
        warn_busy(error);
        return;
    }
    UPNP_LOG_WARNING("%s[UPnP] DREL auth check error: %s", error->message);
}

void on_auth_checked(GObject *, GAsyncResult *result, gpointer user_data)
{
    auto *check = static_cast<PendingCheck *>(user_data);
    g_autoptr(GError) error = NULL;
    check->allowed = drel_check_auth_finish(result, &error);
    check->decided = TRUE;
    if (check->queue == NULL) {
        pending_check_free(check);
        return;
    }
    if (error != NULL)
        note_check_error(check, error);
    settle(check->queue);
}

// The object goes: nobody is left to run what its calls would do. Open checks
// are cancelled and end in on_auth_checked, out of any queue.
void answer_pending_checks(UpnpDbusObjectIndex index)
{
    GHashTable *queues = g_steal_pointer(&caller_queues[index]);
    if (queues == NULL)
        return;
    GHashTableIter iter;
    gpointer value = NULL;
    g_hash_table_iter_init(&iter, queues);
    while (g_hash_table_iter_next(&iter, NULL, &value)) {
        auto *queue = static_cast<CallerQueue *>(value);
        while (!g_queue_is_empty(&queue->entries)) {
            auto *check = static_cast<PendingCheck *>(g_queue_pop_head(&queue->entries));
            check->queue = NULL;
            if (check->dropped) {
                upnp_dbus_reads_forget(index,
                                       g_dbus_method_invocation_get_message(check->invocation));
                g_clear_object(&check->invocation);
            } else
                deny(g_steal_pointer(&check->invocation));
            if (check->decided)
                pending_check_free(check);
            else
                g_cancellable_cancel(check->cancellable);
        }
    }
    g_hash_table_unref(queues);
}

// An object's interface as registered: reads reach it through the layer, so
// that a caller's read waits behind the calls it sent before, as the caller
// expects of its own messages. Shared with the reads still waiting.
struct Registration {
    gint refs;
    const GDBusInterfaceVTable *inner;
    gpointer user_data;
    GDestroyNotify user_data_free;
    GDBusInterfaceInfo *info;
    UpnpDbusObjectIndex index;
};

void registration_unref(gpointer data)
{
    auto *reg = static_cast<Registration *>(data);
    if (!g_atomic_int_dec_and_test(&reg->refs))
        return;
    g_dbus_interface_info_unref(reg->info);
    g_free(reg);
}

// GDBus unregistered the interface: the object's data goes now, as it would
// have without us; a read still waiting is then answered without it.
void registration_gone(gpointer data)
{
    auto *reg = static_cast<Registration *>(data);
    if (reg->user_data_free != NULL)
        reg->user_data_free(reg->user_data);
    reg->user_data_free = NULL;
    reg->inner = NULL;
    registration_unref(reg);
}

// A reference of the caller's, whether the getter's value was floating or not.
GVariant *read_property(Registration *reg, GDBusMethodInvocation *invocation,
                        const char *interface_name, const char *property_name, GError **error)
{
    GVariant *value =
        reg->inner->get_property(g_dbus_method_invocation_get_connection(invocation),
                                 g_dbus_method_invocation_get_sender(invocation),
                                 g_dbus_method_invocation_get_object_path(invocation),
                                 interface_name, property_name, error, reg->user_data);
    return value != NULL ? g_variant_take_ref(value) : NULL;
}

// The reply as GDBus sends its own answer to a read: without checking the
// value against the declared type, which some of our objects' callers rely on
// and g_dbus_method_invocation_return_value() would refuse to send.
void send_read_reply(GDBusMethodInvocation *invocation, GVariant *body)
{
    g_autoptr(GDBusMessage) reply =
        g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
    g_dbus_message_set_body(reply, body);
    g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), reply,
                                   G_DBUS_SEND_MESSAGE_FLAGS_NONE, NULL, NULL);
    g_object_unref(invocation);
}

void answer_get(Registration *reg, GDBusMethodInvocation *invocation, GVariant *parameters)
{
    // By child, not with a format string: every read comes here, and parsing
    // "(&s&s)" cost more than the rest of the read's own work.
    g_autoptr(GVariant) interface_arg = g_variant_get_child_value(parameters, 0);
    g_autoptr(GVariant) property_arg = g_variant_get_child_value(parameters, 1);
    const char *interface_name = g_variant_get_string(interface_arg, NULL);
    const char *property_name = g_variant_get_string(property_arg, NULL);
    guint generation = 0;
    gboolean keep = upnp_dbus_reads_generation(reg->index, &generation);
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) value =
        read_property(reg, invocation, interface_name, property_name, &error);
    if (value != NULL) {
        g_autoptr(GVariant) body = g_variant_ref_sink(g_variant_new("(v)", value));
        send_read_reply(invocation, body);
        if (keep)
            upnp_dbus_reads_keep(reg->index, interface_name, property_name, generation, body);
    } else if (error != NULL)
        g_dbus_method_invocation_return_gerror(invocation, error);
    else
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                              "Cannot read '%s'", property_name);
}

// As GDBus answers GetAll: every readable property that has a value.
void answer_get_all(Registration *reg, GDBusMethodInvocation *invocation)
{
    GVariantBuilder values;
    g_variant_builder_init(&values, G_VARIANT_TYPE_VARDICT);
    for (GDBusPropertyInfo **p = reg->info->properties; p != NULL && *p != NULL; p++) {
        if (((*p)->flags & G_DBUS_PROPERTY_INFO_FLAGS_READABLE) == 0)
            continue;
        g_autoptr(GVariant) value =
            read_property(reg, invocation, reg->info->name, (*p)->name, NULL);
        if (value != NULL)
            g_variant_builder_add(&values, "{sv}", (*p)->name, value);
    }
    send_read_reply(invocation, g_variant_new("(a{sv})", &values));
}

// UpnpDbusAuthorizedHandler of a read whose turn has come.
void run_read(GDBusMethodInvocation *invocation, const char *, const char *method_name,
              GVariant *parameters, gpointer user_data)
{
    auto *reg = static_cast<Registration *>(user_data);
    if (reg->inner == NULL) {
        g_dbus_method_invocation_return_error_literal(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "The object is gone");
        return;
    }
    if (g_strcmp0(method_name, "Get") == 0)
        answer_get(reg, invocation, parameters);
    else
        answer_get_all(reg, invocation);
}

// A read goes at once unless its caller has calls on this object still waiting.
void queue_read(Registration *reg, const char *sender, const char *method_name,
                GVariant *parameters, GDBusMethodInvocation *invocation)
{
    GHashTable *queues = caller_queues[reg->index];
    auto *queue =
        queues != NULL ? static_cast<CallerQueue *>(g_hash_table_lookup(queues, sender)) : NULL;
    if (queue == NULL) {
        run_read(invocation, NULL, method_name, parameters, reg);
        return;
    }
    auto *read = g_new0(PendingCheck, 1);
    read->invocation = invocation;
    read->authorized = run_read;
    g_atomic_int_inc(&reg->refs);
    read->authorized_data = reg;
    read->authorized_data_free = registration_unref;
    read->interface_name = g_strdup("org.freedesktop.DBus.Properties");
    read->method_name = g_strdup(method_name);
    read->parameters = g_variant_ref(parameters);
    read->decided = TRUE;
    read->allowed = TRUE;
    enqueue(queue, read);
}

void on_registered_call(GDBusConnection *connection, const gchar *sender, const gchar *object_path,
                        const gchar *interface_name, const gchar *method_name, GVariant *parameters,
                        GDBusMethodInvocation *invocation, gpointer user_data)
{
    auto *reg = static_cast<Registration *>(user_data);
    if (g_strcmp0(interface_name, "org.freedesktop.DBus.Properties") == 0 &&
        (g_strcmp0(method_name, "Get") == 0 || g_strcmp0(method_name, "GetAll") == 0)) {
        queue_read(reg, sender, method_name, parameters, invocation);
        return;
    }
    reg->inner->method_call(connection, sender, object_path, interface_name, method_name,
                            parameters, invocation, reg->user_data);
}

// No get_property: GDBus then hands reads to on_registered_call.
const GDBusInterfaceVTable ORDERED_VTABLE = {
    on_registered_call,
    NULL,
    NULL,
    {NULL},
};

DrelCheckFlags check_flags_of(GDBusMethodInvocation *invocation)
{
    GDBusMessage *message = g_dbus_method_invocation_get_message(invocation);
    if ((g_dbus_message_get_flags(message) &
         G_DBUS_MESSAGE_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION) != 0)
        return DREL_CHECK_FLAGS_ALLOW_INTERACTION;
    return DREL_CHECK_FLAGS_NONE;
}

} // namespace

void upnp_dbus_common_set_disconnected_handler(UpnpDbusDisconnectedHandler handler,
                                               UpnpDbusObjectIndex index)
{
    record_for(index)->disconnected = handler;
}

gboolean upnp_dbus_common_own_name(UpnpDbusConnectedHandler connected,
                                   UpnpDbusFailureHandler failure, const char *name,
                                   UpnpDbusObjectIndex index)
{
    UpnpDbusBusConn *bus_conn = record_for(index);
    bus_conn->name = name;
    bus_conn->index = index;
    if (connected != NULL)
        bus_conn->connected = connected;
    if (failure != NULL)
        bus_conn->failure = failure;

    g_autoptr(GError) error = NULL;
    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (address == NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to lookup system bus: %s", error->message);
    } else if (!drel_init(&error)) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to initialize DREL: %s",
                       error != NULL ? error->message : "unknown error");
    } else {
        g_clear_pointer(&bus_conn->context, g_main_context_unref);
        bus_conn->context = g_main_context_ref_thread_default();
        start_connecting(bus_conn, address);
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
    guint registration_id = 0;
    if (vtable != NULL && vtable->get_property != NULL && vtable->set_property == NULL) {
        auto *reg = g_new0(Registration, 1);
        reg->refs = 1;
        reg->inner = vtable;
        reg->user_data = user_data;
        reg->user_data_free = user_data_free;
        reg->info = g_dbus_interface_info_ref(info);
        reg->index = index;
        registration_id = g_dbus_connection_register_object(
            bus_conn->connection, path, info, &ORDERED_VTABLE, reg, registration_gone, &error);
        if (registration_id != 0 && bus_conn->read_generation != NULL)
            upnp_dbus_reads_attach(index, bus_conn->connection, path, bus_conn->read_generation);
    } else {
        registration_id = g_dbus_connection_register_object(
            bus_conn->connection, path, info, vtable, user_data, user_data_free, &error);
    }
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

    upnp_dbus_reads_close(index);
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

    // No read answered off the main loop with a value from before the change
    // may go out after the signal.
    upnp_dbus_reads_drop(index);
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
    GDBusConnection *connection = bus_conns[UPNP_DBUS_OBJECT_PUBLIC].connection;
    if (connection != NULL)
        return call_sync(connection, service, path, interface, method, args, CALL_TIMEOUT_MS);

    // A connection of the call's own, never GIO's shared one: that one ends
    // the process when it closes. Opened on a context of its own, so that
    // nothing else of the main loop runs while the caller waits; the time to
    // connect counts against the call's own limit.
    gint64 started = g_get_monotonic_time();
    g_autoptr(GMainContext) context = g_main_context_new();
    GDBusConnection *own = platform_system_bus_open_within(context, CALL_TIMEOUT_MS, &error);
    if (own == NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Unable to connect to system D-Bus: %s", error->message);
        return NULL;
    }
    gint64 spent_ms = (g_get_monotonic_time() - started) / 1000;
    int left_ms = (int)MAX(CALL_TIMEOUT_MS - spent_ms, 1);
    GVariant *reply = call_sync(own, service, path, interface, method, args, left_ms);
    g_dbus_connection_close_sync(own, NULL, NULL);
    g_object_unref(own);
    platform_bus_drain(context);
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

void upnp_dbus_common_check_auth_async(GDBusMethodInvocation *invocation, const char *sender,
                                       const char *interface_name, const char *method_name,
                                       GVariant *parameters, UpnpDbusAuthorizedHandler authorized,
                                       gpointer user_data, UpnpDbusObjectIndex index)
{
    g_assert(sender != NULL);
    g_assert(interface_name != NULL);
    g_assert(method_name != NULL);

    g_assert(index < UPNP_DBUS_OBJECT_COUNT);

    auto *check = g_new0(PendingCheck, 1);
    check->invocation = invocation;
    check->cancellable = g_cancellable_new();
    check->authorized = authorized;
    check->authorized_data = user_data;
    check->interface_name = g_strdup(interface_name);
    check->method_name = g_strdup(method_name);
    check->parameters = parameters != NULL ? g_variant_ref(parameters) : NULL;
    enqueue(caller_queue_for(index, sender), check);

    // The caller's name means something only on the bus its call came over.
    const char *bus_guid =
        g_dbus_connection_get_guid(g_dbus_method_invocation_get_connection(invocation));
    g_autofree gchar *action = g_strdup_printf("%s.%s", interface_name, method_name);
    drel_check_auth_async(sender, bus_guid, action, check_flags_of(invocation), check->cancellable,
                          on_auth_checked, check);
}

void upnp_dbus_common_keep_reads(UpnpDbusGeneration generation, UpnpDbusObjectIndex index)
{
    record_for(index)->read_generation = generation;
}

void upnp_dbus_common_teardown(UpnpDbusObjectIndex index)
{
    UpnpDbusBusConn *bus_conn = record_for(index);
    answer_pending_checks(index);
    drel_release();

    cancel_retry(bus_conn);
    cancel_handshake(bus_conn);
    drop_connection(bus_conn);
    bus_conn->reconnecting = FALSE;
    bus_conn->failed_attempts = 0;
    bus_conn->disconnected = NULL;
    bus_conn->read_generation = NULL;
    g_clear_pointer(&bus_conn->context, g_main_context_unref);
    bus_conn->name = NULL;
}
