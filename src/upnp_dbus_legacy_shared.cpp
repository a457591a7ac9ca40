/*
 * Takes a legacy object's D-Bus calls from arrival to reply and its record from connection to
 * release, reading what differs between objects from the descriptor. A call is matched against
 * path and interface, then waits for the access check, and run_write or run_member answers it once
 * granted. A write only replaces a pending heap value; the apply functions later hand that value
 * to a setter, and upnp_dbus_legacy_settled decides whether it is cleared. The lifecycle steps
 * share the caller's record, and at the end unregister must run before release, which frees it.
 */
#include "upnp_dbus_legacy_shared.h"

#include <cstring>

namespace
{

// At most this much of a caller's text is repeated in a refusal: a name is far
// shorter, and a long one would only make the reply outgrow the bus's limit.
constexpr gsize ECHO_LIMIT = 256;

// Sets the InvalidArgs refusal "<refusal>: <the caller's text>". The text may
// be any bytes of any length; a D-Bus error message must be UTF-8, and invalid
// bytes grow threefold as U+FFFD.
void refuse_text(GError **error, const char *refusal, const char *text)
{
    // Of 300 bytes the reply shows the first 256 and "..."; a text of exactly 256 is shown whole.
    // The cut counts bytes and may split a character, so it has to come before the repair, which
    // turns the broken piece into U+FFFD.
    gsize length = strlen(text);
    g_autofree gchar *valid = g_utf8_make_valid(text, (gssize)MIN(length, ECHO_LIMIT));
    g_autofree gchar *shown = g_strconcat(valid, length > ECHO_LIMIT ? "..." : "", NULL);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s: %s", refusal, shown);
}

// A granted write of (interface, property, value), answered as GDBus answers
// a set_property handler: an empty reply, or the write's error.
void run_write(GDBusMethodInvocation *invocation, const char *, const char *, GVariant *parameters,
               gpointer user_data)
{
    auto *object = static_cast<const UpnpDbusLegacyObject *>(user_data);
    const char *property_name = NULL;
    g_autoptr(GVariant) value = NULL;
    // The interface name is skipped because check_write has already matched it. property_name
    // points into parameters and must not be freed; value is a new reference that the autoptr
    // drops.
    g_variant_get(parameters, "(&s&sv)", NULL, &property_name, &value);
    g_autoptr(GError) error = NULL;
    // The write must set error whenever it returns FALSE, because that error is the whole reply.
    // Returning it leaves ownership here, so the autoptr still frees it.
    if (!object->write(property_name, value, &error)) {
        g_dbus_method_invocation_return_gerror(invocation, error);
        return;
    }
    g_dbus_method_invocation_return_value(invocation, NULL);
}

// A granted call of one of the object's members.
void run_member(GDBusMethodInvocation *invocation, const char *, const char *method_name,
                GVariant *parameters, gpointer user_data)
{
    auto *object = static_cast<const UpnpDbusLegacyObject *>(user_data);
    // An invocation takes exactly one reply, so the refusal below is sent only when no member took
    // the call.
    if (upnp_dbus_common_run_member(object->members, method_name, parameters, invocation))
        return;
    UPNP_LOG_ERROR("%s[UPnP] Unknown method: %s", method_name);
    g_dbus_method_invocation_return_error_literal(
        invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, object->unknown_method_reply);
}

// A write of (interface, property, value): the object's own path and
// interface first, then the right "<bus name>.Set<Property>".
void check_write(const UpnpDbusLegacyObject *object, GDBusMethodInvocation *invocation,
                 const char *sender, const char *object_path, GVariant *parameters)
{
    const char *interface_name = NULL;
    const char *property_name = NULL;
    g_variant_get(parameters, "(&s&sv)", &interface_name, &property_name, NULL);
    g_autoptr(GError) error = NULL;
    // A write for a foreign path or interface is answered here at once and never reaches the
    // access check.
    if (!upnp_dbus_legacy_target_ok(object, object_path, interface_name, &error)) {
        g_dbus_method_invocation_return_gerror(invocation, error);
        return;
    }
    // A write of "Foo" is checked as "SetFoo". Whether the object can write such a property is
    // left to object->write, after the grant.
    g_autofree gchar *action = g_strconcat("Set", property_name, NULL);
    upnp_dbus_common_check_auth_async(invocation, sender, object->bus_name, action, parameters,
                                      run_write, (gpointer)object, object->index);
}

} // namespace

// The path is compared first, so a request with both wrong is answered as an unknown object, not
// as an unknown interface.
gboolean upnp_dbus_legacy_target_ok(const UpnpDbusLegacyObject *object, const char *object_path,
                                    const char *interface_name, GError **error)
{
    if (g_strcmp0(object_path, object->object_path) != 0) {
        g_log(NULL, (GLogLevelFlags)object->refusal_level, "%s[UPnP] %s object path: %s",
              UPNP_LOG_PREFIX, object->property_refusal_word, object_path);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "Invalid object path '%s'",
                    object_path);
        return FALSE;
    }
    if (g_strcmp0(interface_name, object->interface_name) != 0) {
        g_log(NULL, (GLogLevelFlags)object->refusal_level, "%s[UPnP] %s interface name: %s",
              UPNP_LOG_PREFIX, object->property_refusal_word, interface_name);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE,
                    "Invalid interface name '%s'", interface_name);
        return FALSE;
    }
    return TRUE;
}

gboolean upnp_dbus_legacy_wrong_type(const UpnpDbusLegacyObject *object, GVariant *value,
                                     GError **error)
{
    return upnp_dbus_common_refuse_format(error, object->wrong_type_error, "source", value);
}

gboolean upnp_dbus_legacy_write_boolean(const UpnpDbusLegacyObject *object, gboolean **pending,
                                        GVariant *value, GError **error)
{
    // The type is checked before anything is allocated or freed, so a refused write leaves an
    // earlier pending value in place.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        return upnp_dbus_legacy_wrong_type(object, value, error);
    gboolean *cell = g_new(gboolean, 1);
    *cell = g_variant_get_boolean(value);
    // A second write before the value is applied replaces the first. On the first write *pending
    // is NULL, which g_free accepts.
    g_free(*pending);
    *pending = cell;
    return TRUE;
}

gboolean upnp_dbus_legacy_write_text(const UpnpDbusLegacyObject *object, gchar **pending,
                                     GVariant *value, gsize max_bytes, const char *refusal,
                                     GError **error)
{
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING))
        return upnp_dbus_legacy_wrong_type(object, value, error);
    // The text before the first NUL; an array not ending with NUL reads as "".
    g_autofree gchar *text = g_variant_dup_bytestring(value, NULL);
    // The limit is inclusive and leaves out the closing NUL: with max_bytes 4, "abcd" is kept and
    // "abcde" refused. An empty text passes as well.
    if (strlen(text) > max_bytes) {
        refuse_text(error, refusal, text);
        return FALSE;
    }
    // Stealing the pointer empties the autofree variable, so the text now kept as pending is not
    // freed on return.
    g_free(*pending);
    *pending = g_steal_pointer(&text);
    return TRUE;
}

void upnp_dbus_legacy_handle_method_call(const UpnpDbusLegacyObject *object, const char *sender,
                                         const char *object_path, const char *interface_name,
                                         const char *method_name, GVariant *parameters,
                                         GDBusMethodInvocation *invocation)
{
    // This test has to come first: a property write carries the Properties interface's name, which
    // the comparison with the object's own interface below would refuse.
    if (g_strcmp0(interface_name, "org.freedesktop.DBus.Properties") == 0 &&
        g_strcmp0(method_name, "Set") == 0) {
        check_write(object, invocation, sender, object_path, parameters);
        return;
    }
    if (g_strcmp0(object_path, object->object_path) != 0) {
        g_log(NULL, (GLogLevelFlags)object->refusal_level, "%s[UPnP] Unrecognized object path: %s",
              UPNP_LOG_PREFIX, object_path);
        g_dbus_method_invocation_return_error_literal(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "Unrecognized object path");
        return;
    }
    if (g_strcmp0(interface_name, object->interface_name) != 0) {
        g_log(NULL, (GLogLevelFlags)object->refusal_level,
              "%s[UPnP] Unrecognized interface name: %s", UPNP_LOG_PREFIX, interface_name);
        g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR,
                                                      G_DBUS_ERROR_UNKNOWN_INTERFACE,
                                                      "Unrecognized interface name");
        return;
    }
    // The reply is not sent here: run_member gives it once access is granted, with the descriptor
    // as its user data, so the descriptor must still exist then.
    upnp_dbus_common_check_auth_async(invocation, sender, object->bus_name, method_name, parameters,
                                      run_member, (gpointer)object, object->index);
}

gboolean upnp_dbus_legacy_own_name(const UpnpDbusLegacyObject *object,
                                   UpnpDbusConnectedHandler connected,
                                   UpnpDbusDisconnectedHandler disconnected)
{
    // The handler is in place before the connection is started, so a loss right after the start
    // already finds it.
    upnp_dbus_common_set_disconnected_handler(disconnected, object->index);
    if (upnp_dbus_common_own_name(connected, NULL, object->bus_name, object->index))
        return TRUE;
    UPNP_LOG_ERROR("%s[UPnP] Failed to setup dbus legacy");
    return FALSE;
}

void upnp_dbus_legacy_connected(const UpnpDbusLegacyObject *object, UpnpDbusLegacyRecord *record,
                                const char *bus_name, UpnpDbusReadyCallback ready_callback)
{
    if (g_strcmp0(bus_name, object->bus_name) != 0) {
        UPNP_LOG_WARNING("%s[UPnP] Unknown interface name: %s", bus_name);
        return;
    }
    g_assert(record != NULL);

    g_autoptr(GError) error = NULL;
    // The record owns the parsed data from here on, also when registration fails below; going down
    // or unregistering releases it.
    record->node_info = g_dbus_node_info_new_for_xml(object->introspection, &error);
    if (record->node_info == NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Introspection data is null: %s", error->message);
        return;
    }
    // Only the first interface of the introspection text is registered, so the text must describe
    // at least one. The record travels as user data and has to outlive the registration.
    record->registration_id =
        upnp_dbus_common_register_object(object->object_path, record->node_info->interfaces[0],
                                         object->vtable, record, NULL, object->index);
    if (record->registration_id == 0) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to register legacy object");
        return;
    }
    // Watching starts only after a successful registration, so no change is announced for an
    // object that is not on the bus.
    object->watch(object->changed);
    if (ready_callback != NULL)
        ready_callback(TRUE);
}

void upnp_dbus_legacy_went_down(const UpnpDbusLegacyObject *object, UpnpDbusLegacyRecord *record,
                                UpnpDbusReadyCallback ready_callback)
{
    object->unwatch(object->changed);
    // The zero keeps a later upnp_dbus_legacy_unregister from unregistering an id that went with
    // the lost connection.
    record->registration_id = 0;
    g_clear_pointer(&record->node_info, g_dbus_node_info_unref);
    if (ready_callback != NULL)
        ready_callback(FALSE);
}

void upnp_dbus_legacy_unregister(const UpnpDbusLegacyObject *object, UpnpDbusLegacyRecord *record)
{
    object->unwatch(object->changed);
    if (record->registration_id != 0 &&
        !upnp_dbus_common_unregister_object(record->registration_id, object->index))
        UPNP_LOG_ERROR("%s[UPnP] Failed to unregister upnp dbus object");
    record->registration_id = 0;
    g_clear_pointer(&record->node_info, g_dbus_node_info_unref);
}

void upnp_dbus_legacy_release(const UpnpDbusLegacyObject *object, UpnpDbusLegacyRecord **record,
                              UpnpDbusReadyCallback *ready_callback)
{
    // The frame is told before the connection ends, and the record is freed last because it was
    // the registration's user data.
    upnp_dbus_common_report_torn_down(ready_callback);
    upnp_dbus_common_teardown(object->index);
    g_clear_pointer(record, g_free);
}

gboolean upnp_dbus_legacy_settled(gboolean taken, GError **failure, GError **failures)
{
    // Taking the error over empties *failure and frees it on each path out. A setter that returns
    // FALSE without an error has refused the value for good, so that counts as settled.
    g_autoptr(GError) cause = g_steal_pointer(failure);
    if (taken || cause == NULL)
        return TRUE;
    if (*failures == NULL) {
        *failures = g_error_new_literal(G_DBUS_ERROR, G_DBUS_ERROR_FAILED, cause->message);
        return FALSE;
    }
    // Failures "a" and then "b" are answered as one error reading "a; b". The old message is an
    // input of the join, so it is freed only afterwards.
    gchar *joined = g_strconcat((*failures)->message, "; ", cause->message, NULL);
    g_free((*failures)->message);
    (*failures)->message = joined;
    return FALSE;
}

void upnp_dbus_legacy_apply_boolean(gboolean **pending,
                                    gboolean (*set)(gboolean value, GError **error),
                                    GError **failures)
{
    // The value must be pending, since **pending is read unchecked. After a failure the cell is
    // kept for another try.
    GError *failure = NULL;
    gboolean taken = set(**pending, &failure);
    if (upnp_dbus_legacy_settled(taken, &failure, failures))
        g_clear_pointer(pending, g_free);
}

void upnp_dbus_legacy_apply_text(gchar **pending,
                                 gboolean (*set)(const char *value, GError **error),
                                 GError **failures)
{
    GError *failure = NULL;
    gboolean taken = set(*pending, &failure);
    if (upnp_dbus_legacy_settled(taken, &failure, failures))
        g_clear_pointer(pending, g_free);
}
