#include "upnp_dbus_reads.h"

#include "upnp_log.h"

namespace
{

constexpr char PROPERTIES_INTERFACE[] = "org.freedesktop.DBus.Properties";
// Calls one caller has in flight that are followed one by one: more than the
// bus lets a connection wait for (128). Beyond it, or after a call that asked
// for no answer, the caller's reads go to the main loop for good.
constexpr guint MAX_NOTED_PER_CALLER = 256;
// Calls followed on one connection, over all callers: beyond it the
// connection's reads all go to the main loop until it closes.
constexpr guint MAX_NOTED = 65536;
// A caller's one entry once its calls are no longer followed one by one.
constexpr guint32 FOR_GOOD = 0;

struct Kept {
    GVariant *body;
    guint generation;
};

void kept_free(gpointer data)
{
    auto *kept = static_cast<Kept *>(data);
    g_variant_unref(kept->body);
    g_free(kept);
}

// Shared by the main loop and the connection's filter (one reference each).
struct Reads {
    gint refs;
    GDBusConnection *connection; // not owned: the filter is on it
    guint filter_id;
    gchar *path;
    UpnpDbusGeneration generation;

    GMutex lock; // guards everything below
    gboolean open;
    gboolean overwhelmed; // too many calls noted: nothing answered here any more
    GHashTable *kept;     // interface -> (property -> Kept *)
    GHashTable *noted;    // sender -> set of serials (GUINT_TO_POINTER)
    guint noted_count;
};

Reads *reads_of[UPNP_DBUS_OBJECT_COUNT];

void reads_unref(gpointer data)
{
    auto *reads = static_cast<Reads *>(data);
    if (!g_atomic_int_dec_and_test(&reads->refs))
        return;
    g_hash_table_unref(reads->kept);
    g_hash_table_unref(reads->noted);
    g_mutex_clear(&reads->lock);
    g_free(reads->path);
    g_free(reads);
}

void table_free(gpointer data)
{
    g_hash_table_unref(static_cast<GHashTable *>(data));
}

// Under the lock.
void note_answered(Reads *reads, const char *caller, guint32 serial)
{
    if (caller == NULL)
        return;
    auto *serials = static_cast<GHashTable *>(g_hash_table_lookup(reads->noted, caller));
    if (serials == NULL || !g_hash_table_remove(serials, GUINT_TO_POINTER(serial)))
        return;
    reads->noted_count--;
    if (g_hash_table_size(serials) == 0)
        g_hash_table_remove(reads->noted, caller);
}

// Under the lock: a call the main loop will see, or GDBus will answer itself.
void note_call(Reads *reads, const char *sender, GDBusMessage *call)
{
    if (reads->overwhelmed)
        return;
    if (reads->noted_count >= MAX_NOTED) {
        reads->overwhelmed = TRUE;
        g_hash_table_remove_all(reads->noted);
        reads->noted_count = 0;
        UPNP_LOG_WARNING("%s[UPnP] %u calls in flight on %s: its reads wait for the main loop "
                         "from now on",
                         MAX_NOTED, reads->path);
        return;
    }
    auto *serials = static_cast<GHashTable *>(g_hash_table_lookup(reads->noted, sender));
    if (serials == NULL) {
        serials = g_hash_table_new(g_direct_hash, g_direct_equal);
        g_hash_table_insert(reads->noted, g_strdup(sender), serials);
    }
    if (g_hash_table_contains(serials, GUINT_TO_POINTER(FOR_GOOD)))
        return;
    gboolean answered =
        (g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0;
    if (!answered || g_hash_table_size(serials) >= MAX_NOTED_PER_CALLER) {
        reads->noted_count -= g_hash_table_size(serials);
        g_hash_table_remove_all(serials);
        g_hash_table_add(serials, GUINT_TO_POINTER(FOR_GOOD));
        reads->noted_count++;
        return;
    }
    if (g_hash_table_add(serials, GUINT_TO_POINTER(g_dbus_message_get_serial(call))))
        reads->noted_count++;
}

// Under the lock: the kept reply to call, a new reference, or NULL.
GVariant *kept_reply(Reads *reads, const char *sender, GDBusMessage *call)
{
    if (!reads->open || reads->overwhelmed || g_hash_table_contains(reads->noted, sender))
        return NULL;
    if (g_strcmp0(g_dbus_message_get_member(call), "Get") != 0 ||
        g_strcmp0(g_dbus_message_get_interface(call), PROPERTIES_INTERFACE) != 0 ||
        g_strcmp0(g_dbus_message_get_path(call), reads->path) != 0)
        return NULL;
    GVariant *body = g_dbus_message_get_body(call);
    if (body == NULL || !g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)")))
        return NULL;
    g_autoptr(GVariant) interface_arg = g_variant_get_child_value(body, 0);
    g_autoptr(GVariant) property_arg = g_variant_get_child_value(body, 1);
    auto *properties = static_cast<GHashTable *>(
        g_hash_table_lookup(reads->kept, g_variant_get_string(interface_arg, NULL)));
    if (properties == NULL)
        return NULL;
    auto *kept = static_cast<Kept *>(
        g_hash_table_lookup(properties, g_variant_get_string(property_arg, NULL)));
    if (kept == NULL || kept->generation != reads->generation())
        return NULL;
    return g_variant_ref(kept->body);
}

void send_reply(GDBusConnection *connection, GDBusMessage *call, GVariant *body)
{
    if ((g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0)
        return;
    g_autoptr(GDBusMessage) reply = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_body(reply, body);
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, NULL, NULL);
}

// On GDBus's worker thread, for every message in and out of the connection.
GDBusMessage *on_message(GDBusConnection *connection, GDBusMessage *message, gboolean incoming,
                         gpointer user_data)
{
    auto *reads = static_cast<Reads *>(user_data);
    GDBusMessageType type = g_dbus_message_get_message_type(message);
    if (!incoming) {
        if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR)
            return message;
        g_mutex_lock(&reads->lock);
        note_answered(reads, g_dbus_message_get_destination(message),
                      g_dbus_message_get_reply_serial(message));
        g_mutex_unlock(&reads->lock);
        return message;
    }
    const char *sender = g_dbus_message_get_sender(message);
    if (type != G_DBUS_MESSAGE_TYPE_METHOD_CALL || sender == NULL)
        return message;
    // The reply is queued under the lock, so that it goes out before anything
    // the main loop queues after dropping the kept replies.
    g_mutex_lock(&reads->lock);
    g_autoptr(GVariant) body = kept_reply(reads, sender, message);
    if (body == NULL) {
        note_call(reads, sender, message);
        g_mutex_unlock(&reads->lock);
        return message;
    }
    send_reply(connection, message, body);
    g_mutex_unlock(&reads->lock);
    g_object_unref(message);
    return NULL;
}

Reads *reads_new(GDBusConnection *connection, const char *path, UpnpDbusGeneration generation)
{
    auto *reads = g_new0(Reads, 1);
    reads->refs = 2; // ours and the filter's
    reads->connection = connection;
    reads->path = g_strdup(path);
    reads->generation = generation;
    g_mutex_init(&reads->lock);
    reads->kept = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, table_free);
    reads->noted = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, table_free);
    reads->filter_id = g_dbus_connection_add_filter(connection, on_message, reads, reads_unref);
    return reads;
}

// Forgets the kept replies and, when closing, answers nothing more.
void drop_kept(Reads *reads, gboolean closing)
{
    g_mutex_lock(&reads->lock);
    if (closing)
        reads->open = FALSE;
    g_hash_table_remove_all(reads->kept);
    g_mutex_unlock(&reads->lock);
}

} // namespace

void upnp_dbus_reads_attach(UpnpDbusObjectIndex index, GDBusConnection *connection,
                            const char *path, UpnpDbusGeneration generation)
{
    g_return_if_fail(index < UPNP_DBUS_OBJECT_COUNT && generation != NULL);
    Reads *reads = reads_of[index];
    if (reads == NULL || reads->connection != connection || g_strcmp0(reads->path, path) != 0) {
        upnp_dbus_reads_detach(index);
        reads = reads_of[index] = reads_new(connection, path, generation);
    }
    g_mutex_lock(&reads->lock);
    reads->open = TRUE;
    g_mutex_unlock(&reads->lock);
}

void upnp_dbus_reads_close(UpnpDbusObjectIndex index)
{
    Reads *reads = reads_of[index];
    if (reads != NULL)
        drop_kept(reads, TRUE);
}

void upnp_dbus_reads_detach(UpnpDbusObjectIndex index)
{
    Reads *reads = g_steal_pointer(&reads_of[index]);
    if (reads == NULL)
        return;
    drop_kept(reads, TRUE);
    g_dbus_connection_remove_filter(reads->connection, reads->filter_id);
    reads_unref(reads);
}

gboolean upnp_dbus_reads_generation(UpnpDbusObjectIndex index, guint *generation)
{
    Reads *reads = reads_of[index];
    if (reads == NULL)
        return FALSE;
    *generation = reads->generation();
    return TRUE;
}

void upnp_dbus_reads_keep(UpnpDbusObjectIndex index, const char *interface_name,
                          const char *property_name, guint generation, GVariant *body)
{
    Reads *reads = reads_of[index];
    if (reads == NULL)
        return;
    auto *kept = g_new0(Kept, 1);
    kept->body = g_variant_ref_sink(body);
    kept->generation = generation;
    // Made whole here, on the main loop, rather than by the worker's first use.
    g_variant_get_data(kept->body);
    g_mutex_lock(&reads->lock);
    if (!reads->open) {
        g_mutex_unlock(&reads->lock);
        kept_free(kept);
        return;
    }
    auto *properties = static_cast<GHashTable *>(g_hash_table_lookup(reads->kept, interface_name));
    if (properties == NULL) {
        properties = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, kept_free);
        g_hash_table_insert(reads->kept, g_strdup(interface_name), properties);
    }
    g_hash_table_replace(properties, g_strdup(property_name), kept);
    g_mutex_unlock(&reads->lock);
}

void upnp_dbus_reads_drop(UpnpDbusObjectIndex index)
{
    Reads *reads = reads_of[index];
    if (reads != NULL)
        drop_kept(reads, FALSE);
}

void upnp_dbus_reads_forget(UpnpDbusObjectIndex index, GDBusMessage *call)
{
    Reads *reads = reads_of[index];
    if (reads == NULL || call == NULL)
        return;
    g_mutex_lock(&reads->lock);
    note_answered(reads, g_dbus_message_get_sender(call), g_dbus_message_get_serial(call));
    g_mutex_unlock(&reads->lock);
}
