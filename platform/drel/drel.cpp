#include "drel.h"
#include "drel_private.h"

#include "bus_open.h"
#include "sync_wait.h"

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

// At most this many checks of one user wait for polkit, asked or not: a
// flood of one user (of any number of connections) costs the others nothing
// but their turn.
constexpr guint USER_CHECKS_LIMIT = 16;
// Questions out at once on one connection: the bus refuses every call of a
// connection with 128 replies pending (its default), and the questions given
// up below take the rest.
constexpr guint QUESTIONS_OUT_LIMIT = 96;
// Questions given up without an answer keep their slot at the bus until the
// connection that asked goes; with this many, new questions take a fresh one.
constexpr guint ABANDONED_LIMIT = 32;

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
guint connections_opened = 0;

guint user_checks_limit = USER_CHECKS_LIMIT;
guint questions_out_limit = QUESTIONS_OUT_LIMIT;
guint abandoned_limit = ABANDONED_LIMIT;

// The checks of one user that wait for polkit.
struct UserQueue {
    guint32 uid;
    GQueue waiting; // GTask *, not yet asked, oldest first
    guint asked;    // questions out for this user
    gboolean in_turns;
};

// uid -> UserQueue *, owned; a user with nothing waiting or asked has none.
GHashTable *user_queues = NULL;
// The users with checks waiting, in the order they are served: the head asks
// one question and goes to the back.
GQueue turns = G_QUEUE_INIT;
guint questions_out = 0;
// Questions on `bus` given up without an answer.
guint abandoned = 0;
guint question_serial = 0;
// Unique name -> the checks waiting for its uid (a GPtrArray of GTask *, owned
// by the question in flight), for `bus` only.
GHashTable *uid_lookups = NULL;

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
    g_clear_pointer(&uid_lookups, g_hash_table_unref);
    abandoned = 0;
    platform_bus_drain(bus_context);
}

void drop_waiting_of(const char *sender);

// A name that left the bus is never seen again there.
void on_name_owner_changed(GDBusConnection *connection, const gchar *, const gchar *, const gchar *,
                           const gchar *, GVariant *parameters, gpointer)
{
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
        return;
    const char *name = NULL;
    const char *new_owner = NULL;
    g_variant_get(parameters, "(&s&s&s)", &name, NULL, &new_owner);
    if (connection != bus || uids == NULL || new_owner[0] != '\0')
        return;
    drop_waiting_of(name);
    g_hash_table_remove(uids, name);
}

// A private connection: synchronous calls on it need no main loop of the
// caller's, and it goes with the last user instead of staying cached.
gboolean open_bus(GError **error)
{
    bus = platform_system_bus_open_within(bus_context, call_timeout_ms, error);
    if (bus == NULL)
        return FALSE;
    connections_opened++;
    uids = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    uid_lookups = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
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

// Parameters of CheckAuthorization for sender and action_id; cancellation_id
// names the question for CancelCheckAuthorization ("": it cannot be cancelled).
GVariant *polkit_question(const char *sender, const char *action_id, DrelCheckFlags flags,
                          const char *cancellation_id)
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
                         polkit_flags, cancellation_id);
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

// What an asynchronous check carries from step to step.
struct Check {
    gchar *sender;
    gchar *action_id;
    gchar *bus_guid;
    DrelCheckFlags flags;
    // The synchronous check's question goes out without a cancellation id, as
    // it always has, so polkit cannot be told to forget it.
    gboolean withdrawable;
    gboolean retried;
    GDBusConnection *asked; // the connection of the question in flight
    // While the check waits its user's turn: the queue it waits in, and the
    // handler that takes it out when it is cancelled.
    UserQueue *user;
    gulong cancelled_handler;
    // While its question is out: the user it counts for, and the id polkit
    // knows it by.
    UserQueue *asking;
    gchar *cancellation_id;
};

void check_free(gpointer data)
{
    auto *check = static_cast<Check *>(data);
    g_free(check->sender);
    g_free(check->action_id);
    g_free(check->bus_guid);
    g_free(check->cancellation_id);
    g_clear_object(&check->asked);
    g_free(check);
}

Check *check_of(GTask *task)
{
    return static_cast<Check *>(g_task_get_task_data(task));
}

// Ends the check with error and drops the caller's reference to task.
void fail_check(GTask *task, GError *error)
{
    g_task_return_error(task, error);
    g_object_unref(task);
}

UserQueue *user_queue_for(guint32 uid)
{
    if (user_queues == NULL)
        user_queues = g_hash_table_new_full(g_direct_hash, g_direct_equal, NULL, g_free);
    auto *user = static_cast<UserQueue *>(g_hash_table_lookup(user_queues, GUINT_TO_POINTER(uid)));
    if (user != NULL)
        return user;
    user = g_new0(UserQueue, 1);
    user->uid = uid;
    g_queue_init(&user->waiting);
    g_hash_table_insert(user_queues, GUINT_TO_POINTER(uid), user);
    return user;
}

// A user with nothing waiting and nothing asked takes no memory.
void forget_user_if_idle(UserQueue *user)
{
    if (user == NULL || user->asked > 0 || !g_queue_is_empty(&user->waiting))
        return;
    if (user->in_turns)
        g_queue_remove(&turns, user);
    g_hash_table_remove(user_queues, GUINT_TO_POINTER(user->uid));
}

// Takes task out of its user's queue; it no longer waits for its turn.
void leave_queue(GTask *task)
{
    Check *check = check_of(task);
    UserQueue *user = check->user;
    check->user = NULL;
    g_queue_remove(&user->waiting, task);
    if (g_queue_is_empty(&user->waiting) && user->in_turns) {
        g_queue_remove(&turns, user);
        user->in_turns = FALSE;
    }
    forget_user_if_idle(user);
}

// Runs inside g_cancellable_cancel(), where the handler cannot be
// disconnected; the cancellable never fires again.
void on_waiting_cancelled(GCancellable *, gpointer data)
{
    auto *task = static_cast<GTask *>(data);
    check_of(task)->cancelled_handler = 0;
    leave_queue(task);
    fail_check(task, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED,
                                         "The access check was cancelled"));
}

void stop_watching_cancel(GTask *task)
{
    Check *check = check_of(task);
    if (check->cancelled_handler == 0)
        return;
    g_cancellable_disconnect(g_task_get_cancellable(task), check->cancelled_handler);
    check->cancelled_handler = 0;
}

void drop_waiting_of(const char *sender)
{
    guint32 uid = 0;
    if (user_queues == NULL || !cached_uid(sender, &uid))
        return;
    auto *user = static_cast<UserQueue *>(g_hash_table_lookup(user_queues, GUINT_TO_POINTER(uid)));
    if (user == NULL)
        return;
    // Collected first: ending a check may start others.
    GPtrArray *gone = g_ptr_array_new();
    for (GList *l = user->waiting.head; l != NULL; l = l->next) {
        if (g_strcmp0(check_of(static_cast<GTask *>(l->data))->sender, sender) == 0)
            g_ptr_array_add(gone, l->data);
    }
    for (guint i = 0; i < gone->len; i++) {
        auto *task = static_cast<GTask *>(g_ptr_array_index(gone, i));
        stop_watching_cancel(task);
        leave_queue(task);
        fail_check(task, g_error_new(DREL_ERROR, DREL_ERROR_CALLER_GONE,
                                     "The caller %s left the bus", sender));
    }
    g_ptr_array_free(gone, TRUE);
}

void start_check(GTask *task);
void pump_questions(void);

// A question that failed because its connection closed is asked once more,
// on a fresh connection, before the caller is denied.
gboolean retry_if_closed(GTask *task, const GError *error)
{
    Check *check = check_of(task);
    if (check->retried || users == 0 || g_cancellable_is_cancelled(g_task_get_cancellable(task)) ||
        !closed_under_us(check->asked, error))
        return FALSE;
    check->retried = TRUE;
    if (bus == check->asked)
        drop_bus();
    start_check(task);
    return TRUE;
}

// polkit is told to forget a question nobody waits for; the bus keeps its
// slot until polkit answers or the connection goes, so enough of them move
// new questions to a fresh connection.
void give_up_question(Check *check)
{
    if (check->cancellation_id[0] != '\0')
        g_dbus_connection_call(check->asked, POLKIT_NAME, POLKIT_PATH, POLKIT_INTERFACE,
                               "CancelCheckAuthorization",
                               g_variant_new("(s)", check->cancellation_id), NULL,
                               G_DBUS_CALL_FLAGS_NONE, -1, NULL, NULL, NULL);
    if (check->asked != bus || ++abandoned < abandoned_limit)
        return;
    // Only closing the connection makes the bus forget them. The questions
    // still out on it are asked again on the fresh one (retry_if_closed);
    // the withdrawals go out first.
    g_dbus_connection_flush_sync(bus, NULL, NULL);
    g_dbus_connection_close_sync(bus, NULL, NULL);
    drop_bus();
}

gboolean given_up(const GError *error)
{
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

void release_slot(Check *check)
{
    UserQueue *user = check->asking;
    check->asking = NULL;
    user->asked--;
    questions_out--;
    forget_user_if_idle(user);
}

void on_polkit_answer(GObject *, GAsyncResult *result, gpointer user_data)
{
    auto *task = static_cast<GTask *>(user_data);
    Check *check = check_of(task);
    GError *error = NULL;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(check->asked, result, &error);
    release_slot(check);
    if (reply != NULL) {
        g_task_return_boolean(task, polkit_allowed(reply));
        g_object_unref(task);
    } else if (retry_if_closed(task, error)) {
        g_error_free(error);
    } else {
        if (given_up(error))
            give_up_question(check);
        polkit_failed(&error, check->sender, check->action_id);
        fail_check(task, error);
    }
    pump_questions();
}

void ask_polkit(GTask *task, guint32 uid)
{
    Check *check = check_of(task);
    UserQueue *user = user_queue_for(uid);
    GError *error = NULL;
    // The connection may have been renewed while the check waited.
    if (!usable_bus(check->bus_guid, &error)) {
        forget_user_if_idle(user);
        fail_check(task, error);
        return;
    }
    g_set_object(&check->asked, bus);
    check->asking = user;
    user->asked++;
    questions_out++;
    g_free(check->cancellation_id);
    check->cancellation_id = !check->withdrawable
                                 ? g_strdup("")
                                 : g_strdup_printf("drel-%d-%u", (int)getpid(), ++question_serial);
    // Answered where the check was made, whoever's answer freed the slot.
    g_main_context_push_thread_default(g_task_get_context(task));
    g_dbus_connection_call(
        check->asked, POLKIT_NAME, POLKIT_PATH, POLKIT_INTERFACE, "CheckAuthorization",
        polkit_question(check->sender, check->action_id, check->flags, check->cancellation_id),
        G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE,
        (gint)polkit_timeout_ms(check->flags), g_task_get_cancellable(task), on_polkit_answer,
        task);
    g_main_context_pop_thread_default(g_task_get_context(task));
}

// Asks the next question of each waiting user in turn while there is room.
void pump_questions(void)
{
    while (questions_out < questions_out_limit && !g_queue_is_empty(&turns)) {
        auto *user = static_cast<UserQueue *>(g_queue_pop_head(&turns));
        user->in_turns = FALSE;
        auto *task = static_cast<GTask *>(g_queue_pop_head(&user->waiting));
        if (!g_queue_is_empty(&user->waiting)) {
            g_queue_push_tail(&turns, user);
            user->in_turns = TRUE;
        }
        stop_watching_cancel(task);
        check_of(task)->user = NULL;
        ask_polkit(task, user->uid);
    }
}

// Waits for its user's turn, unless the user already has as many checks
// waiting as one user may.
void wait_for_polkit(GTask *task, guint32 uid)
{
    Check *check = check_of(task);
    GCancellable *cancellable = g_task_get_cancellable(task);
    if (g_cancellable_is_cancelled(cancellable)) {
        fail_check(task, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED,
                                             "The access check was cancelled"));
        return;
    }
    UserQueue *user = user_queue_for(uid);
    if (g_queue_get_length(&user->waiting) + user->asked >= user_checks_limit) {
        forget_user_if_idle(user);
        fail_check(task, g_error_new(DREL_ERROR, DREL_ERROR_BUSY,
                                     "Too many access checks waiting for uid %u", uid));
        return;
    }
    check->user = user;
    g_queue_push_tail(&user->waiting, task);
    if (!user->in_turns) {
        g_queue_push_tail(&turns, user);
        user->in_turns = TRUE;
    }
    if (cancellable != NULL)
        check->cancelled_handler =
            g_cancellable_connect(cancellable, G_CALLBACK(on_waiting_cancelled), task, NULL);
    pump_questions();
}

void decide_for_uid(GTask *task, guint32 uid)
{
    auto *check = static_cast<Check *>(g_task_get_task_data(task));
    if (needs_no_question(uid) || granted_to_daemon(uid, check->action_id)) {
        g_task_return_boolean(task, TRUE);
        g_object_unref(task);
        return;
    }
    wait_for_polkit(task, uid);
}

gboolean caller_gone(const GError *error)
{
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// Every check that waited for this answer goes on with it.
void on_uid_answer(GObject *source, GAsyncResult *result, gpointer user_data)
{
    auto *waiting = static_cast<GPtrArray *>(user_data);
    auto *asked = G_DBUS_CONNECTION(source);
    const char *sender = check_of(static_cast<GTask *>(g_ptr_array_index(waiting, 0)))->sender;
    if (asked == bus && uid_lookups != NULL && g_hash_table_lookup(uid_lookups, sender) == waiting)
        g_hash_table_remove(uid_lookups, sender);

    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(asked, result, &error);
    guint32 uid = 0;
    if (reply != NULL) {
        g_variant_get(reply, "(u)", &uid);
        remember_uid(asked, sender, uid);
    }
    for (guint i = 0; i < waiting->len; i++) {
        auto *task = static_cast<GTask *>(g_ptr_array_index(waiting, i));
        if (reply != NULL) {
            decide_for_uid(task, uid);
        } else if (!retry_if_closed(task, error)) {
            GError *failure = caller_gone(error) ? g_error_new(DREL_ERROR, DREL_ERROR_CALLER_GONE,
                                                               "The caller %s left the bus",
                                                               check_of(task)->sender)
                                                 : g_error_copy(error);
            if (!caller_gone(error))
                uid_failed(&failure, check_of(task)->sender);
            fail_check(task, failure);
        }
    }
    g_ptr_array_unref(waiting);
}

// Takes over the caller's reference to task.
void start_check(GTask *task)
{
    Check *check = check_of(task);
    GError *error = NULL;
    if (!usable_bus(check->bus_guid, &error)) {
        fail_check(task, error);
        return;
    }
    g_set_object(&check->asked, bus);
    guint32 uid = 0;
    if (cached_uid(check->sender, &uid)) {
        decide_for_uid(task, uid);
        return;
    }
    // One question for the calls of a caller that come before its answer,
    // when the answer comes in their context.
    auto *waiting = static_cast<GPtrArray *>(g_hash_table_lookup(uid_lookups, check->sender));
    GMainContext *context = g_task_get_context(task);
    if (waiting != NULL &&
        g_task_get_context(static_cast<GTask *>(g_ptr_array_index(waiting, 0))) == context) {
        g_ptr_array_add(waiting, task);
        return;
    }
    gboolean shared = waiting == NULL;
    waiting = g_ptr_array_new();
    g_ptr_array_add(waiting, task);
    if (shared)
        g_hash_table_insert(uid_lookups, g_strdup(check->sender), waiting);
    g_main_context_push_thread_default(context);
    g_dbus_connection_call(
        check->asked, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixUser", uid_question(check->sender), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, (gint)call_timeout_ms, NULL, on_uid_answer, waiting);
    g_main_context_pop_thread_default(context);
}

// A synchronous check that waits its user's turn behind questions answered
// in another context (the caller's main loop, which does not run now) would
// wait for ever: it is given up after this many calls' time.
constexpr guint SYNC_LIMIT_CALLS = 3;

gboolean cancel_sync_check(gpointer cancellable)
{
    g_cancellable_cancel(G_CANCELLABLE(cancellable));
    return G_SOURCE_REMOVE;
}

// At the last release nobody is left to ask for the checks still waiting.
void end_waiting_checks(void)
{
    while (!g_queue_is_empty(&turns)) {
        auto *user = static_cast<UserQueue *>(g_queue_peek_head(&turns));
        auto *task = static_cast<GTask *>(g_queue_peek_head(&user->waiting));
        stop_watching_cancel(task);
        leave_queue(task);
        fail_check(task, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED,
                                             "Access control is not initialised"));
    }
}

void check_async(const char *sender, const char *bus_guid, const char *action, DrelCheckFlags flags,
                 gboolean withdrawable, GCancellable *cancellable, GAsyncReadyCallback callback,
                 gpointer user_data)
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
    check->withdrawable = withdrawable;
    g_task_set_task_data(task, check, check_free);
    start_check(task);
}

} // namespace

DREL_EXPORT GQuark drel_error_quark(void)
{
    return g_quark_from_static_string("drel-error-quark");
}

DREL_EXPORT gboolean drel_init(GError **)
{
    if (users > 0) {
        users++;
        return TRUE;
    }
    // The connection is opened by the first check that needs the bus, not
    // here: a host's start then waits for no handshake of ours, and a host
    // whose callers only read keeps one connection less.
    bus_context = g_main_context_new();
    users = 1;
    return TRUE;
}

DREL_EXPORT gboolean drel_check_auth(const char *sender, const char *action, GError **error)
{
    // Only this context runs while waiting: the caller's main loop dispatches
    // nothing until the check is decided.
    g_autoptr(GMainContext) context = g_main_context_new();
    g_main_context_push_thread_default(context);
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    PlatformSyncWait wait = {drel_check_auth_finish, FALSE, FALSE, NULL};
    check_async(sender, NULL, action, DREL_CHECK_FLAGS_NONE, FALSE, cancellable,
                platform_sync_wait_done, &wait);
    GSource *limit = g_timeout_source_new(SYNC_LIMIT_CALLS * call_timeout_ms);
    g_source_set_callback(limit, cancel_sync_check, cancellable, NULL);
    g_source_attach(limit, context);
    platform_sync_wait_finish(context, &wait);
    g_source_destroy(limit);
    g_source_unref(limit);
    // Asked about now, a caller that is not on the bus cannot be identified.
    if (g_error_matches(wait.error, DREL_ERROR, DREL_ERROR_CALLER_GONE))
        g_prefix_error(&wait.error, "Cannot identify the caller %s: ", sender);
    if (wait.error != NULL)
        g_propagate_error(error, wait.error);
    return wait.result;
}

DREL_EXPORT void drel_check_auth_async(const char *sender, const char *bus_guid, const char *action,
                                       DrelCheckFlags flags, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data)
{
    check_async(sender, bus_guid, action, flags, TRUE, cancellable, callback, user_data);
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
    end_waiting_checks();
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

void drel_set_limits(guint per_user, guint questions_out_at_once, guint abandoned_at_most)
{
    user_checks_limit = per_user > 0 ? per_user : USER_CHECKS_LIMIT;
    questions_out_limit = questions_out_at_once > 0 ? questions_out_at_once : QUESTIONS_OUT_LIMIT;
    abandoned_limit = abandoned_at_most > 0 ? abandoned_at_most : ABANDONED_LIMIT;
}

guint drel_connections_opened(void)
{
    return connections_opened;
}
