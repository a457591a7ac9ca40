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

// Property writes reach the method handler (the vtable has no set_property)
// so that their access check need not hold up the main loop; GDBus has
// already refused unknown, read-only and wrongly typed properties by then.
inline gboolean upnp_dbus_legacy_is_property_write(const char *interface_name,
                                                   const char *method_name)
{
    return g_strcmp0(interface_name, "org.freedesktop.DBus.Properties") == 0 &&
           g_strcmp0(method_name, "Set") == 0;
}

typedef gboolean (*UpnpDbusLegacyTargetCheck)(const char *object_path, const char *interface_name,
                                              GError **error);

// A write of (interface, property, value) in parameters: the object's own
// path and interface first, then the right "<bus name>.Set<Property>"; the
// write itself runs in write once that is granted.
inline void upnp_dbus_legacy_check_write(GDBusMethodInvocation *invocation, const char *sender,
                                         const char *object_path, GVariant *parameters,
                                         UpnpDbusLegacyTargetCheck target_ok, const char *bus_name,
                                         UpnpDbusAuthorizedHandler write, UpnpDbusObjectIndex index)
{
    const char *interface_name = NULL;
    const char *property_name = NULL;
    g_variant_get(parameters, "(&s&sv)", &interface_name, &property_name, NULL);
    g_autoptr(GError) error = NULL;
    if (!target_ok(object_path, interface_name, &error)) {
        g_dbus_method_invocation_return_gerror(invocation, error);
        return;
    }
    g_autofree gchar *action = g_strconcat("Set", property_name, NULL);
    upnp_dbus_common_check_auth_async(invocation, sender, bus_name, action, parameters, write,
                                      index);
}

typedef gboolean (*UpnpDbusLegacyWrite)(const char *property_name, GVariant *value, GError **error);

// Answers a granted write of (interface, property, value) as GDBus answers a
// set_property handler: an empty reply, or the handler's error.
inline void upnp_dbus_legacy_answer_write(GDBusMethodInvocation *invocation, GVariant *parameters,
                                          UpnpDbusLegacyWrite write)
{
    const char *property_name = NULL;
    g_autoptr(GVariant) value = NULL;
    g_variant_get(parameters, "(&s&sv)", NULL, &property_name, &value);
    g_autoptr(GError) error = NULL;
    if (!write(property_name, value, &error)) {
        g_dbus_method_invocation_return_gerror(invocation, error);
        return;
    }
    g_dbus_method_invocation_return_value(invocation, NULL);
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
