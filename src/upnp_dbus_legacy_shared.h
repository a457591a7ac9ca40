#pragma once

// Pieces both legacy configuration objects use the same way.

#include <gio/gio.h>

#include <cstring>

#include "upnp_dbus_common.h"
#include "upnp_types.h"

// At most this much of a caller's text is repeated in a refusal: a name is far
// shorter, and a long one would only make the reply outgrow the bus's limit.
constexpr gsize UPNP_DBUS_LEGACY_ECHO_LIMIT = 256;

// Sets an InvalidArgs refusal whose format's one %s shows the caller's text.
// The text may be any bytes of any length; a D-Bus error message must be UTF-8,
// and invalid bytes grow threefold as U+FFFD.
inline void upnp_dbus_legacy_refuse_text(GError **error, const char *format, const char *text)
{
    gsize length = strlen(text);
    g_autofree gchar *valid =
        g_utf8_make_valid(text, (gssize)MIN(length, UPNP_DBUS_LEGACY_ECHO_LIMIT));
    g_autofree gchar *shown =
        g_strconcat(valid, length > UPNP_DBUS_LEGACY_ECHO_LIMIT ? "..." : "", NULL);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, format, shown);
}

// Writing a setting needs the right "<bus name>.Set<Property>".
inline gboolean upnp_dbus_legacy_write_allowed(const char *sender, const char *bus_name,
                                               const char *property_name, GError **error)
{
    g_autofree gchar *action = g_strconcat("Set", property_name, NULL);
    if (upnp_dbus_common_check_auth(sender, bus_name, action))
        return TRUE;
    g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "Operation not allowed");
    return FALSE;
}

// A legacy object whose connection was lost: the registration went with it,
// the pending values stay, and the connected handler runs again on the next
// connection. The caller has taken its change callback off the manager.
template <typename Record>
inline void upnp_dbus_legacy_went_down(Record *record, UpnpDbusReadyCallback ready_callback)
{
    record->registration_id = 0;
    g_clear_pointer(&record->node_info, g_dbus_node_info_unref);
    if (ready_callback != NULL)
        ready_callback(FALSE);
}
