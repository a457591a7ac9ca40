#include "drel.h"
#include "drel_private.h"

#include "bus_open.h"

#include <gio/gio.h>

#include <pwd.h>
#include <unistd.h>

#define DREL_EXPORT __attribute__((visibility("default")))

namespace
{

// A check waits at most this long for the bus, then as long for polkit, and
// then denies. polkit with JavaScript rules on a slow device answers well
// within it.
constexpr guint CALL_TIMEOUT_MS = 5000;
// A check that may prompt waits for a person typing a password: as long as a
// caller waits for any reply by default.
constexpr guint INTERACTIVE_TIMEOUT_MS = 25000;
// Unique names are never reused while a bus runs, so an entry never goes
// stale; the bound only keeps a busy bus from growing the table forever.
constexpr guint UID_CACHE_LIMIT = 1024;

constexpr const char *POLKIT_NAME = "org.freedesktop.PolicyKit1";
constexpr const char *POLKIT_PATH = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char *POLKIT_INTERFACE = "org.freedesktop.PolicyKit1.Authority";
constexpr guint32 POLKIT_ALLOW_USER_INTERACTION = 1;

// The UPnP daemon's user may report NAT traversal's state on the internal
// object without polkit, which many devices do not run: these two actions,
// for that user only.
constexpr const char *DAEMON_USER = "upnp";
constexpr const char *DAEMON_ACTIONS[] = {
    "com.tesk.upnp.internal.nattraversal.setactive",
    "com.tesk.upnp.internal.nattraversal.setexternalipaddress",
};

guint users = 0;
gchar *daemon_user = NULL; // NULL: DAEMON_USER
GDBusConnection *bus = NULL;
// The connection's own context: it is opened there, and the connection sends
// its last events there, so that opening never runs the caller's main loop.
// Answers to asynchronous checks and NameOwnerChanged come in the caller's.
GMainContext *bus_context = NULL;
guint call_timeout_ms = CALL_TIMEOUT_MS;
// Unique name -> uid, for the bus that `bus` is connected to only: emptied
// whenever a connection is opened.
GHashTable *uids = NULL;
guint name_watch = 0;
guint uid_questions = 0;

// Runs what a dropped connection left on its context (its "closed" event
// holds a reference to it), so that its socket really goes.

void drop_bus(void)
{
    if (bus == NULL)
        return;
    if (name_watch != 0)
        g_dbus_connection_signal_unsubscribe(bus, name_watch);
    name_watch = 0;
    g_clear_object(&bus);
    g_clear_pointer(&uids, g_hash_table_unref);
    platform_bus_drain(bus_context);
}

// A name that left the bus is never seen again there.
void on_name_owner_changed(GDBusConnection *connection, const gchar *, const gchar *, const gchar *,
                           const gchar *, GVariant *parameters, gpointer)
{
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
        return;
    const char *name = NULL;
    const char *new_owner = NULL;
    g_variant_get(parameters, "(&s&s&s)", &name, NULL, &new_owner);
    if (connection == bus && uids != NULL && new_owner[0] == '\0')
        g_hash_table_remove(uids, name);
}

// A private connection: synchronous calls on it need no main loop of the
// caller's, and it goes with the last user instead of staying cached.
gboolean open_bus(GError **error)
{
    bus = platform_system_bus_open_within(bus_context, call_timeout_ms, error);
    if (bus == NULL)
        return FALSE;
    uids = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    // Delivered in the caller's context, which runs while checks are made.
    name_watch = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", NULL, G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, NULL, NULL);
    return TRUE;
}

// The connection to ask on, for a caller on the bus with bus_guid (NULL: any).
// A connection closed under us (a bus restart, or a message GIO could not
// decode) is replaced here.
gboolean usable_bus(const char *bus_guid, GError **error)
{
    if (users == 0) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED,
                            "Access control is not initialised");
        return FALSE;
    }
    if (bus != NULL && g_dbus_connection_is_closed(bus))
        drop_bus();
    // The caller is on another bus than ours: after a bus restart ours is the
    // stale one; if a fresh one does not match either, the caller is.
    if (bus != NULL && bus_guid != NULL &&
        g_strcmp0(bus_guid, g_dbus_connection_get_guid(bus)) != 0)
        drop_bus();
    g_autoptr(GError) local = NULL;
    if (bus == NULL && !open_bus(&local)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                    "Cannot connect to the system bus for access checks: %s", local->message);
        return FALSE;
    }
    if (bus_guid != NULL && g_strcmp0(bus_guid, g_dbus_connection_get_guid(bus)) != 0) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                            "Cannot check access: the caller is not on the system bus");
        return FALSE;
    }
    return TRUE;
}

gboolean valid_request(const char *sender, const char *action, GError **error)
{
    if (sender == NULL || !g_dbus_is_unique_name(sender)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                    "Cannot check access: \"%s\" is not a unique bus name",
                    sender ? sender : "(none)");
        return FALSE;
    }
    if (action == NULL || action[0] == '\0' || !g_str_is_ascii(action)) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                            "Cannot check access: invalid action name");
        return FALSE;
    }
    return TRUE;
}

gboolean cached_uid(const char *sender, guint32 *uid)
{
    gpointer value = NULL;
    if (uids == NULL || !g_hash_table_lookup_extended(uids, sender, NULL, &value))
        return FALSE;
    *uid = GPOINTER_TO_UINT(value);
    return TRUE;
}

// Only an answer from the connection in use now describes its bus.
void remember_uid(GDBusConnection *asked, const char *sender, guint32 uid)
{
    if (asked != bus || uids == NULL)
        return;
    if (g_hash_table_size(uids) >= UID_CACHE_LIMIT)
        g_hash_table_remove_all(uids);
    g_hash_table_insert(uids, g_strdup(sender), GUINT_TO_POINTER(uid));
}

// The superuser, and the user this process runs as, need no question.
gboolean needs_no_question(guint32 uid)
{
    return uid == 0 || uid == (guint32)getuid();
}

// Looked up at each check: a user added after our start counts at once.
gboolean granted_to_daemon(guint32 uid, const char *action_id)
{
    gboolean listed = FALSE;
    for (const char *action : DAEMON_ACTIONS)
        listed = listed || g_strcmp0(action, action_id) == 0;
    if (!listed)
        return FALSE;
    struct passwd entry;
    struct passwd *found = NULL;
    char buffer[4096];
    if (getpwnam_r(daemon_user != NULL ? daemon_user : DAEMON_USER, &entry, buffer, sizeof(buffer),
                   &found) != 0 ||
        found == NULL)
        return FALSE;
    return found->pw_uid == uid;
}

gboolean closed_under_us(GDBusConnection *asked, const GError *error)
{
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
           g_dbus_connection_is_closed(asked);
}

// Counts what it builds: each one is sent.
GVariant *uid_question(const char *sender)
{
    uid_questions++;
    return g_variant_new("(s)", sender);
}

// Parameters of CheckAuthorization for sender and action_id.
GVariant *polkit_question(const char *sender, const char *action_id, DrelCheckFlags flags)
{
    GVariantBuilder subject;
    g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&subject, "{sv}", "name", g_variant_new_string(sender));
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
    // Interaction only when the caller asked for it: otherwise polkit would
    // wait on an agent the caller never meant to involve.
    guint32 polkit_flags =
        (flags & DREL_CHECK_FLAGS_ALLOW_INTERACTION) != 0 ? POLKIT_ALLOW_USER_INTERACTION : 0;
    return g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject, action_id, &details,
                         polkit_flags, "");
}

guint polkit_timeout_ms(DrelCheckFlags flags)
{
    return (flags & DREL_CHECK_FLAGS_ALLOW_INTERACTION) != 0 ? INTERACTIVE_TIMEOUT_MS
                                                             : call_timeout_ms;
}

void uid_failed(GError **error, const char *sender)
{
    if (error != NULL && *error != NULL)
        g_dbus_error_strip_remote_error(*error);
    g_prefix_error(error, "Cannot identify the caller %s: ", sender);
}

void polkit_failed(GError **error, const char *sender, const char *action_id)
{
    if (error != NULL && *error != NULL)
        g_dbus_error_strip_remote_error(*error);
    g_prefix_error(error, "Cannot ask polkit about %s for %s: ", action_id, sender);
}

gboolean polkit_allowed(GVariant *reply)
{
    gboolean authorized = FALSE;
    g_variant_get(reply, "((bb@a{ss}))", &authorized, NULL, NULL);
    return authorized;
}

// One synchronous attempt; *closed tells whether it failed on a connection
// that closed under it.
gboolean check_once(const char *sender, const char *action_id, gboolean *closed, GError **error)
{
    *closed = FALSE;
    if (!usable_bus(NULL, error))
        return FALSE;
    g_autoptr(GDBusConnection) asked = G_DBUS_CONNECTION(g_object_ref(bus));
    guint32 uid = 0;
    if (!cached_uid(sender, &uid)) {
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            asked, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixUser", uid_question(sender), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, (gint)call_timeout_ms, NULL, error);
        if (reply == NULL) {
            *closed = closed_under_us(asked, error != NULL ? *error : NULL);
            uid_failed(error, sender);
            return FALSE;
        }
        g_variant_get(reply, "(u)", &uid);
        remember_uid(asked, sender, uid);
    }
    if (needs_no_question(uid))
        return TRUE;
    if (granted_to_daemon(uid, action_id))
        return TRUE;

    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        asked, POLKIT_NAME, POLKIT_PATH, POLKIT_INTERFACE, "CheckAuthorization",
        polkit_question(sender, action_id, DREL_CHECK_FLAGS_NONE), G_VARIANT_TYPE("((bba{ss}))"),
        G_DBUS_CALL_FLAGS_NONE, (gint)call_timeout_ms, NULL, error);
    if (reply == NULL) {
        *closed = closed_under_us(asked, error != NULL ? *error : NULL);
        polkit_failed(error, sender, action_id);
        return FALSE;
    }
    return polkit_allowed(reply);
}

// What an asynchronous check carries from step to step.
struct Check {
    gchar *sender;
    gchar *action_id;
    gchar *bus_guid;
    DrelCheckFlags flags;
    gboolean retried;
    GDBusConnection *asked; // the connection of the question in flight
};

void check_free(gpointer data)
{
    auto *check = static_cast<Check *>(data);
    g_free(check->sender);
    g_free(check->action_id);
    g_free(check->bus_guid);
    g_clear_object(&check->asked);
    g_free(check);
}

void start_check(GTask *task);

// A question that failed because its connection closed is asked once more,
// on a fresh connection, before the caller is denied.
gboolean retry_if_closed(GTask *task, const GError *error)
{
    auto *check = static_cast<Check *>(g_task_get_task_data(task));
    if (check->retried || users == 0 || g_cancellable_is_cancelled(g_task_get_cancellable(task)) ||
        !closed_under_us(check->asked, error))
        return FALSE;
    check->retried = TRUE;
    if (bus == check->asked)
        drop_bus();
    start_check(task);
    return TRUE;
}

void on_polkit_answer(GObject *, GAsyncResult *result, gpointer user_data)
{
    auto *task = static_cast<GTask *>(user_data);
    auto *check = static_cast<Check *>(g_task_get_task_data(task));
    GError *error = NULL;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(check->asked, result, &error);
    if (reply != NULL) {
        g_task_return_boolean(task, polkit_allowed(reply));
    } else if (retry_if_closed(task, error)) {
        g_error_free(error);
        return;
    } else {
        polkit_failed(&error, check->sender, check->action_id);
        g_task_return_error(task, error);
    }
    g_object_unref(task);
}

void decide_for_uid(GTask *task, guint32 uid)
{
    auto *check = static_cast<Check *>(g_task_get_task_data(task));
    if (needs_no_question(uid) || granted_to_daemon(uid, check->action_id)) {
        g_task_return_boolean(task, TRUE);
        g_object_unref(task);
        return;
    }
    g_dbus_connection_call(check->asked, POLKIT_NAME, POLKIT_PATH, POLKIT_INTERFACE,
                           "CheckAuthorization",
                           polkit_question(check->sender, check->action_id, check->flags),
                           G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE,
                           (gint)polkit_timeout_ms(check->flags), g_task_get_cancellable(task),
                           on_polkit_answer, task);
}

void on_uid_answer(GObject *, GAsyncResult *result, gpointer user_data)
{
    auto *task = static_cast<GTask *>(user_data);
    auto *check = static_cast<Check *>(g_task_get_task_data(task));
    GError *error = NULL;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(check->asked, result, &error);
    if (reply != NULL) {
        guint32 uid = 0;
        g_variant_get(reply, "(u)", &uid);
        remember_uid(check->asked, check->sender, uid);
        decide_for_uid(task, uid);
        return;
    }
    if (retry_if_closed(task, error)) {
        g_error_free(error);
        return;
    }
    uid_failed(&error, check->sender);
    g_task_return_error(task, error);
    g_object_unref(task);
}

// Takes over the caller's reference to task.
void start_check(GTask *task)
{
    auto *check = static_cast<Check *>(g_task_get_task_data(task));
    GError *error = NULL;
    if (!usable_bus(check->bus_guid, &error)) {
        g_task_return_error(task, error);
        g_object_unref(task);
        return;
    }
    g_set_object(&check->asked, bus);
    guint32 uid = 0;
    if (cached_uid(check->sender, &uid)) {
        decide_for_uid(task, uid);
        return;
    }
    g_dbus_connection_call(check->asked, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionUnixUser",
                           uid_question(check->sender), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, (gint)call_timeout_ms,
                           g_task_get_cancellable(task), on_uid_answer, task);
}

} // namespace

DREL_EXPORT gboolean drel_init(GError **error)
{
    if (users > 0) {
        users++;
        return TRUE;
    }
    bus_context = g_main_context_new();
    users = 1;
    if (!usable_bus(NULL, error)) {
        users = 0;
        g_clear_pointer(&bus_context, g_main_context_unref);
        return FALSE;
    }
    return TRUE;
}

DREL_EXPORT gboolean drel_check_auth(const char *sender, const char *action, GError **error)
{
    if (users == 0) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED,
                            "Access control is not initialised");
        return FALSE;
    }
    if (!valid_request(sender, action, error))
        return FALSE;

    // polkit action ids are lower case.
    g_autofree gchar *action_id = g_ascii_strdown(action, -1);
    gboolean closed = FALSE;
    g_autoptr(GError) first = NULL;
    gboolean allowed = check_once(sender, action_id, &closed, &first);
    if (!closed) {
        if (first != NULL)
            g_propagate_error(error, g_steal_pointer(&first));
        return allowed;
    }
    return check_once(sender, action_id, &closed, error);
}

DREL_EXPORT void drel_check_auth_async(const char *sender, const char *bus_guid, const char *action,
                                       DrelCheckFlags flags, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data)
{
    GTask *task = g_task_new(NULL, cancellable, callback, user_data);
    g_task_set_source_tag(task, (gpointer)drel_check_auth_async);
    GError *error = NULL;
    if (users == 0) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED,
                                "Access control is not initialised");
        g_object_unref(task);
        return;
    }
    if (!valid_request(sender, action, &error)) {
        g_task_return_error(task, error);
        g_object_unref(task);
        return;
    }
    auto *check = g_new0(Check, 1);
    check->sender = g_strdup(sender);
    check->action_id = g_ascii_strdown(action, -1);
    check->bus_guid = g_strdup(bus_guid);
    check->flags = flags;
    g_task_set_task_data(task, check, check_free);
    start_check(task);
}

DREL_EXPORT gboolean drel_check_auth_finish(GAsyncResult *result, GError **error)
{
    g_return_val_if_fail(g_task_is_valid(result, NULL), FALSE);
    return g_task_propagate_boolean(G_TASK(result), error);
}

DREL_EXPORT void drel_release(void)
{
    // More releases than inits are tolerated: a caller tears down what never came up.
    if (users == 0)
        return;
    if (--users > 0)
        return;
    if (bus != NULL)
        g_dbus_connection_close_sync(bus, NULL, NULL);
    drop_bus();
    g_clear_pointer(&bus_context, g_main_context_unref);
}

void drel_set_call_timeout(guint timeout_ms)
{
    call_timeout_ms = timeout_ms > 0 ? timeout_ms : CALL_TIMEOUT_MS;
}

void drel_set_daemon_user(const char *name)
{
    g_free(daemon_user);
    daemon_user = g_strdup(name);
}

guint drel_uid_questions(void)
{
    return uid_questions;
}
