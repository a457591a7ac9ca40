#include "drel.h"
#include "drel_private.h"

#include "bus_open.h"

#include <gio/gio.h>

#include <unistd.h>

#define DREL_EXPORT __attribute__((visibility("default")))

namespace
{

// Each check blocks the caller's main loop: a hung polkit may cost it this
// long, twice at most (the bus, then polkit), and then the caller is denied.
// polkit with JavaScript rules on a slow device answers well within it.
constexpr guint kCallTimeoutMs = 5000;

constexpr const char *kPolkitName = "org.freedesktop.PolicyKit1";
constexpr const char *kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char *kPolkitInterface = "org.freedesktop.PolicyKit1.Authority";

guint users = 0;
GDBusConnection *bus = nullptr;
// The connection's own context: it is opened there, and the connection sends
// its last events there, so the caller's main loop never runs for us.
GMainContext *bus_context = nullptr;
guint call_timeout_ms = kCallTimeoutMs;

// A private connection: synchronous calls on it need no main loop of the
// caller's, and it goes with the last user instead of staying cached.
GDBusConnection *open_system_bus(GError **error)
{
    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
    if (address == nullptr)
        return nullptr;
    g_main_context_push_thread_default(bus_context);
    GDBusConnection *conn = platform_bus_open_within(bus_context, address, call_timeout_ms, error);
    g_main_context_pop_thread_default(bus_context);
    return conn;
}

// Runs what the closed connection left on its context (its "closed" event holds
// a reference to it), then drops the context.
void drop_bus_context()
{
    for (int i = 0; i < 100 && g_main_context_pending(bus_context); i++)
        g_main_context_iteration(bus_context, FALSE);
    g_clear_pointer(&bus_context, g_main_context_unref);
}

bool sender_uid(const char *sender, guint32 *uid, GError **error)
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, (gint)call_timeout_ms, nullptr, error);
    if (reply == nullptr) {
        if (error != nullptr && *error != nullptr)
            g_dbus_error_strip_remote_error(*error);
        g_prefix_error(error, "Cannot identify the caller %s: ", sender);
        return false;
    }
    g_variant_get(reply, "(u)", uid);
    return true;
}

gboolean ask_polkit(const char *sender, const char *action_id, GError **error)
{
    GVariantBuilder subject;
    g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&subject, "{sv}", "name", g_variant_new_string(sender));
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));

    // No user interaction: the host cannot wait for an authentication agent.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, kPolkitName, kPolkitPath, kPolkitInterface, "CheckAuthorization",
        g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject, action_id, &details,
                      (guint32)0, ""),
        G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, (gint)call_timeout_ms, nullptr,
        error);
    if (reply == nullptr) {
        if (error != nullptr && *error != nullptr)
            g_dbus_error_strip_remote_error(*error);
        g_prefix_error(error, "Cannot ask polkit about %s for %s: ", action_id, sender);
        return FALSE;
    }
    gboolean authorized = FALSE;
    g_variant_get(reply, "((bb@a{ss}))", &authorized, nullptr, nullptr);
    return authorized;
}

} // namespace

DREL_EXPORT gboolean drel_init(GError **error)
{
    if (users > 0) {
        users++;
        return TRUE;
    }
    g_autoptr(GError) local = nullptr;
    bus_context = g_main_context_new();
    bus = open_system_bus(&local);
    if (bus == nullptr) {
        drop_bus_context();
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                    "Cannot connect to the system bus for access checks: %s", local->message);
        return FALSE;
    }
    users = 1;
    return TRUE;
}

DREL_EXPORT gboolean drel_check_auth(const char *sender, const char *action, GError **error)
{
    if (users == 0) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED,
                            "Access control is not initialised");
        return FALSE;
    }
    if (sender == nullptr || !g_dbus_is_unique_name(sender)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                    "Cannot check access: \"%s\" is not a unique bus name",
                    sender ? sender : "(none)");
        return FALSE;
    }
    if (action == nullptr || action[0] == '\0' || !g_str_is_ascii(action)) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                            "Cannot check access: invalid action name");
        return FALSE;
    }

    guint32 uid = 0;
    if (!sender_uid(sender, &uid, error))
        return FALSE;
    // The superuser, and the user this process runs as, need no question.
    if (uid == 0 || uid == (guint32)getuid())
        return TRUE;

    // polkit action ids are lower case.
    g_autofree gchar *action_id = g_ascii_strdown(action, -1);
    return ask_polkit(sender, action_id, error);
}

DREL_EXPORT void drel_release(void)
{
    // More releases than inits are tolerated: a caller tears down what never came up.
    if (users == 0)
        return;
    if (--users > 0)
        return;
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_clear_object(&bus);
    drop_bus_context();
}

void drel_set_call_timeout(guint timeout_ms)
{
    call_timeout_ms = timeout_ms > 0 ? timeout_ms : kCallTimeoutMs;
}
