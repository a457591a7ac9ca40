#include "upnp_dbus_object.h"

#include <cstring>

#include "upnp_limits.h"
#include "upnp_log.h"

namespace
{

// At most this much of a caller's text is repeated in a refusal: a name is far
// shorter, and a long one would only make the reply outgrow the bus's limit.
constexpr gsize ECHO_LIMIT = 256;

const char PROPERTIES_INTERFACE[] = "org.freedesktop.DBus.Properties";

// The descriptor serving each index, set when its vtable or change callback
// is first handed out.
const UpnpDbusObject *served[UPNP_DBUS_OBJECT_COUNT];

const UpnpDbusObject *object_at(UpnpDbusObjectIndex index)
{
    g_assert(index < UPNP_DBUS_OBJECT_COUNT && served[index] != NULL);
    return served[index];
}

void log_at(int level, const char *words, const char *what)
{
    g_log(NULL, (GLogLevelFlags)level, "%s[UPnP] %s: %s", UPNP_LOG_PREFIX, words, what);
}

// The descriptors' reply texts carry one "%s" for a name; they are constant
// data of this program, never outside input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void set_named_error(GError **error, GDBusError code, const char *format, const char *name)
{
    g_set_error(error, G_DBUS_ERROR, code, format, name);
}
#pragma GCC diagnostic pop

const UpnpDbusInterface *find_interface(const UpnpDbusObject *object, const char *interface_name)
{
    for (const UpnpDbusInterface *i = object->interfaces; i->name != NULL; i++) {
        if (g_strcmp0(i->name, interface_name) == 0)
            return i;
    }
    return NULL;
}

// A read's or write's target: the object's own path and one of its interfaces
// (GDBus only dispatches those, so this catches direct calls).
const UpnpDbusInterface *property_target(const UpnpDbusObject *object, const char *object_path,
                                         const char *interface_name, GError **error)
{
    if (g_strcmp0(object_path, object->path) != 0) {
        g_log(NULL, (GLogLevelFlags)object->refusal_level, "%s[UPnP] %s object path: %s",
              UPNP_LOG_PREFIX, object->property_refusal_word, object_path);
        set_named_error(error, G_DBUS_ERROR_UNKNOWN_OBJECT, "Invalid object path '%s'",
                        object_path);
        return NULL;
    }
    const UpnpDbusInterface *interface = find_interface(object, interface_name);
    if (interface == NULL) {
        g_log(NULL, (GLogLevelFlags)object->refusal_level, "%s[UPnP] %s interface name: %s",
              UPNP_LOG_PREFIX, object->property_refusal_word, interface_name);
        set_named_error(error, G_DBUS_ERROR_UNKNOWN_INTERFACE, "Invalid interface name '%s'",
                        interface_name);
    }
    return interface;
}

gboolean unknown_property(const char *words, const char *property_name, GError **error)
{
    log_at(G_LOG_LEVEL_WARNING, words, property_name);
    set_named_error(error, G_DBUS_ERROR_UNKNOWN_PROPERTY, "Unrecognized property name '%s'",
                    property_name);
    return FALSE;
}

GVariant *pending_value(const UpnpDbusPending *pending)
{
    gpointer cell = pending->cell != NULL ? *pending->cell : NULL;
    if (cell == NULL)
        return NULL;
    switch (pending->kind) {
    case UPNP_DBUS_PENDING_BOOLEAN:
        return g_variant_new_boolean(*static_cast<gboolean *>(cell));
    case UPNP_DBUS_PENDING_TEXT:
        return g_variant_new_bytestring(static_cast<const char *>(cell));
    case UPNP_DBUS_PENDING_PORT:
        // Declared "i", read as the manager's ports are: uint32.
        return g_variant_new_uint32((guint32) * static_cast<gint32 *>(cell));
    case UPNP_DBUS_PENDING_NONE:
        break;
    }
    return NULL;
}

// The manager's value as Get answers it: a text declared "ay" as a byte string.
GVariant *stored_value(const UpnpDbusProperty *property)
{
    GVariant *value = property->read();
    if (value == NULL || g_strcmp0(property->signature, "ay") != 0 ||
        !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        return value;
    g_autoptr(GVariant) text = g_variant_ref_sink(value);
    return g_variant_new_bytestring(g_variant_get_string(text, NULL));
}

GVariant *missing_value(const UpnpDbusObject *object, const char *property_name, GError **error)
{
    if (object->missing_only_when_asked && (error == NULL || *error != NULL))
        return NULL;
    if (object->missing_level != 0)
        g_log(NULL, (GLogLevelFlags)object->missing_level,
              "%s[UPnP] Failed to retrieve value for %s", UPNP_LOG_PREFIX, property_name);
    set_named_error(error, G_DBUS_ERROR_FAILED, object->missing_reply, property_name);
    return NULL;
}

GVariant *get_property(UpnpDbusObjectIndex index, const char *object_path,
                       const char *interface_name, const char *property_name, GError **error)
{
    const UpnpDbusObject *object = object_at(index);
    const UpnpDbusInterface *interface =
        property_target(object, object_path, interface_name, error);
    if (interface == NULL)
        return NULL;
    const UpnpDbusProperty *property = upnp_dbus_object_find_property(interface, property_name);
    if (property == NULL) {
        unknown_property(interface->unknown_get_words, property_name, error);
        return NULL;
    }
    GVariant *value = pending_value(&property->pending);
    if (value == NULL)
        value = stored_value(property);
    return value != NULL ? value : missing_value(object, property_name, error);
}

gboolean refuse_wrong_type(const UpnpDbusObject *object, GVariant *value, GError **error)
{
    return upnp_dbus_common_refuse_format(error, object->wrong_type_error, "source", value);
}

// Sets the InvalidArgs refusal "<refusal>: <the caller's text>". The text may
// be any bytes of any length; a D-Bus error message must be UTF-8, and invalid
// bytes grow threefold as U+FFFD.
gboolean refuse_text(GError **error, const char *refusal, const char *text)
{
    gsize length = strlen(text);
    g_autofree gchar *valid = g_utf8_make_valid(text, (gssize)MIN(length, ECHO_LIMIT));
    g_autofree gchar *shown = g_strconcat(valid, length > ECHO_LIMIT ? "..." : "", NULL);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s: %s", refusal, shown);
    return FALSE;
}

void replace_pending(const UpnpDbusPending *pending, gpointer cell)
{
    g_free(*pending->cell);
    *pending->cell = cell;
}

// One written value, checked by the property's rule and kept pending.
gboolean write_pending(const UpnpDbusObject *object, const UpnpDbusPending *pending,
                       GVariant *value, GError **error)
{
    switch (pending->kind) {
    case UPNP_DBUS_PENDING_BOOLEAN: {
        if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            return refuse_wrong_type(object, value, error);
        auto *cell = g_new(gboolean, 1);
        *cell = g_variant_get_boolean(value);
        replace_pending(pending, cell);
        return TRUE;
    }
    case UPNP_DBUS_PENDING_TEXT: {
        if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING))
            return refuse_wrong_type(object, value, error);
        // The text before the first NUL; an array not ending with NUL reads as "".
        g_autofree gchar *text = g_variant_dup_bytestring(value, NULL);
        if (strlen(text) > pending->max_bytes)
            return refuse_text(error, pending->refusal, text);
        replace_pending(pending, g_steal_pointer(&text));
        return TRUE;
    }
    case UPNP_DBUS_PENDING_PORT: {
        if (!g_variant_is_of_type(value, G_VARIANT_TYPE_INT32))
            return refuse_wrong_type(object, value, error);
        gint32 port = g_variant_get_int32(value);
        if (!upnp_port_in_range(port)) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s: %u", pending->refusal,
                        (guint)port);
            return FALSE;
        }
        auto *cell = g_new(gint32, 1);
        *cell = port;
        replace_pending(pending, cell);
        return TRUE;
    }
    case UPNP_DBUS_PENDING_NONE:
        break;
    }
    return FALSE;
}

// A granted write of (interface, property, value), answered as GDBus answers
// a set_property handler: an empty reply, or the write's error.
void run_write(GDBusMethodInvocation *invocation, const char *, const char *, GVariant *parameters,
               gpointer user_data)
{
    auto *object = static_cast<const UpnpDbusObject *>(user_data);
    const char *interface_name = NULL;
    const char *property_name = NULL;
    g_autoptr(GVariant) value = NULL;
    g_variant_get(parameters, "(&s&sv)", &interface_name, &property_name, &value);
    const UpnpDbusProperty *property =
        upnp_dbus_object_find_property(find_interface(object, interface_name), property_name);
    g_autoptr(GError) error = NULL;
    gboolean written = property != NULL && property->pending.kind != UPNP_DBUS_PENDING_NONE
                           ? write_pending(object, &property->pending, value, &error)
                           : unknown_property(object->unknown_set_words, property_name, &error);
    if (written)
        g_dbus_method_invocation_return_value(invocation, NULL);
    else
        g_dbus_method_invocation_return_gerror(invocation, error);
}

// A write of (interface, property, value): the object's own path and
// interface first, then "<prefix>.Set<Property>".
void check_write(const UpnpDbusObject *object, GDBusMethodInvocation *invocation,
                 const char *sender, const char *object_path, GVariant *parameters)
{
    const char *interface_name = NULL;
    const char *property_name = NULL;
    g_variant_get(parameters, "(&s&sv)", &interface_name, &property_name, NULL);
    g_autoptr(GError) error = NULL;
    if (property_target(object, object_path, interface_name, &error) == NULL) {
        g_dbus_method_invocation_return_gerror(invocation, error);
        return;
    }
    g_autofree gchar *action = g_strconcat("Set", property_name, NULL);
    upnp_dbus_common_check_auth_async(invocation, sender, object->write_action_prefix, action,
                                      parameters, run_write, (gpointer)object, object->index);
}

// The object that serves interface (the checks hand only the interface on).
const UpnpDbusObject *owner_of(const UpnpDbusInterface *interface)
{
    for (const UpnpDbusObject *object : served) {
        if (object != NULL && find_interface(object, interface->name) == interface)
            return object;
    }
    g_assert_not_reached();
}

const UpnpDbusMethod *find_method(const UpnpDbusInterface *interface, const char *method_name)
{
    for (const UpnpDbusMethod *m = interface->methods; m != NULL && m->name != NULL; m++) {
        if (g_strcmp0(m->name, method_name) == 0)
            return m;
    }
    return NULL;
}

// A granted call: the method's body, then its one reply.
void run_method(GDBusMethodInvocation *invocation, const char *, const char *method_name,
                GVariant *parameters, gpointer user_data)
{
    auto *interface = static_cast<const UpnpDbusInterface *>(user_data);
    const UpnpDbusObject *object = owner_of(interface);
    const UpnpDbusMethod *method = find_method(interface, method_name);
    if (method == NULL) {
        log_at(UPNP_LOG_LEVEL_ERROR, object->unknown_method_words, method_name);
        g_dbus_method_invocation_return_error_literal(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, object->unknown_method_reply);
        return;
    }
    g_autoptr(GError) error = NULL;
    if (method->run(parameters, &error))
        g_dbus_method_invocation_return_value(invocation, NULL);
    else if (object->refusal_prefix == NULL)
        g_dbus_method_invocation_return_gerror(invocation, error);
    else
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, error->code, "%s%s",
                                              object->refusal_prefix, error->message);
}

// The action a call is checked as: the method's own, or for a name not in
// the table (only a direct call brings one) the interface's first action's
// prefix with that name.
gchar *action_of(const UpnpDbusInterface *interface, const char *method_name)
{
    const UpnpDbusMethod *method = find_method(interface, method_name);
    if (method != NULL)
        return g_strdup(method->action);
    const char *first = interface->methods[0].action;
    const char *dot = strrchr(first, '.');
    return g_strdup_printf("%.*s.%s", (int)(dot - first), first, method_name);
}

void handle_method_call(UpnpDbusObjectIndex index, const char *sender, const char *object_path,
                        const char *interface_name, const char *method_name, GVariant *parameters,
                        GDBusMethodInvocation *invocation)
{
    const UpnpDbusObject *object = object_at(index);
    if (object->write_action_prefix != NULL &&
        g_strcmp0(interface_name, PROPERTIES_INTERFACE) == 0 &&
        g_strcmp0(method_name, "Set") == 0) {
        check_write(object, invocation, sender, object_path, parameters);
        return;
    }
    if (g_strcmp0(object_path, object->path) != 0) {
        log_at(object->refusal_level, "Unrecognized object path", object_path);
        g_dbus_method_invocation_return_error_literal(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "Unrecognized object path");
        return;
    }
    const UpnpDbusInterface *interface = find_interface(object, interface_name);
    if (interface == NULL) {
        log_at(object->refusal_level, "Unrecognized interface name", interface_name);
        g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR,
                                                      G_DBUS_ERROR_UNKNOWN_INTERFACE,
                                                      "Unrecognized interface name");
        return;
    }
    g_autofree gchar *action = action_of(interface, method_name);
    const char *dot = strrchr(action, '.');
    *const_cast<char *>(dot) = '\0';
    upnp_dbus_common_check_auth_async(invocation, sender, action, dot + 1, parameters, run_method,
                                      (gpointer)interface, index);
}

template <UpnpDbusObjectIndex I>
void method_call(GDBusConnection *, const gchar *sender, const gchar *object_path,
                 const gchar *interface_name, const gchar *method_name, GVariant *parameters,
                 GDBusMethodInvocation *invocation, gpointer)
{
    handle_method_call(I, sender, object_path, interface_name, method_name, parameters, invocation);
}

template <UpnpDbusObjectIndex I>
GVariant *property_get(GDBusConnection *, const gchar *, const gchar *object_path,
                       const gchar *interface_name, const gchar *property_name, GError **error,
                       gpointer)
{
    return get_property(I, object_path, interface_name, property_name, error);
}

template <UpnpDbusObjectIndex I>
constexpr GDBusInterfaceVTable vtable_with_properties = {
    method_call<I>, property_get<I>, NULL, {NULL}};
template <UpnpDbusObjectIndex I>
constexpr GDBusInterfaceVTable vtable_methods_only = {method_call<I>, NULL, NULL, {NULL}};

const GDBusInterfaceVTable *const WITH_PROPERTIES[UPNP_DBUS_OBJECT_COUNT] = {
    &vtable_with_properties<UPNP_DBUS_OBJECT_PUBLIC>,
    &vtable_with_properties<UPNP_DBUS_OBJECT_INTERNAL>,
    &vtable_with_properties<UPNP_DBUS_OBJECT_LEGACY>,
    &vtable_with_properties<UPNP_DBUS_OBJECT_LEGACY_NAT>,
};
const GDBusInterfaceVTable *const METHODS_ONLY[UPNP_DBUS_OBJECT_COUNT] = {
    &vtable_methods_only<UPNP_DBUS_OBJECT_PUBLIC>,
    &vtable_methods_only<UPNP_DBUS_OBJECT_INTERNAL>,
    &vtable_methods_only<UPNP_DBUS_OBJECT_LEGACY>,
    &vtable_methods_only<UPNP_DBUS_OBJECT_LEGACY_NAT>,
};

// The properties of the interface that follow id; FALSE when none does.
void announce_id(const UpnpDbusObject *object, const UpnpDbusInterface *interface, int id,
                 guint32 *sent)
{
    guint32 bit = id >= 0 && id < 32 ? UPNP_DBUS_FOLLOWS(id) : 0;
    const UpnpDbusProperty *rows = interface->properties;
    gboolean followed = FALSE;
    for (guint i = 0; bit != 0 && rows != NULL && rows[i].name != NULL; i++) {
        if ((rows[i].follows & bit) == 0)
            continue;
        followed = TRUE;
        if ((*sent & (1u << i)) != 0)
            continue;
        *sent |= 1u << i;
        GVariant *value = rows[i].read();
        if (value == NULL) {
            if (interface->missing_value_words != NULL)
                UPNP_LOG_WARNING("%s[UPnP] %s: %d", interface->missing_value_words, id);
            continue;
        }
        if (upnp_dbus_common_emit_properties_changed(object->path, interface->name, rows[i].name,
                                                     value, object->index))
            continue;
        if (interface->emit_failure_names_id)
            UPNP_LOG_ERROR("%s[UPnP] Failed to emit %s, %d", interface->emit_failure_words, id);
        else
            UPNP_LOG_ERROR("%s[UPnP] Failed to emit %s", interface->emit_failure_words);
    }
    if (!followed)
        UPNP_LOG_WARNING("%s[UPnP] %s: %d", interface->unknown_id_words, id);
}

void announce(const UpnpDbusObject *object, UpnpDbusStore store, GList *changed_ids)
{
    for (const UpnpDbusInterface *i = object->interfaces; i->name != NULL; i++) {
        if (i->store != store)
            continue;
        guint32 sent = 0; // rows already announced for this list
        for (GList *l = changed_ids; l != NULL; l = l->next)
            announce_id(object, i, GPOINTER_TO_INT(l->data), &sent);
    }
}

template <UpnpDbusObjectIndex I, UpnpDbusStore S> void changed(GList *changed_ids)
{
    announce(object_at(I), S, changed_ids);
}

template <UpnpDbusStore S>
constexpr UpnpPropertyChangedCallback CHANGED[UPNP_DBUS_OBJECT_COUNT] = {
    changed<UPNP_DBUS_OBJECT_PUBLIC, S>,
    changed<UPNP_DBUS_OBJECT_INTERNAL, S>,
    changed<UPNP_DBUS_OBJECT_LEGACY, S>,
    changed<UPNP_DBUS_OBJECT_LEGACY_NAT, S>,
};

void serve(const UpnpDbusObject *object)
{
    g_assert(object->index < UPNP_DBUS_OBJECT_COUNT);
    served[object->index] = object;
}

} // namespace

const GDBusInterfaceVTable *upnp_dbus_object_vtable(const UpnpDbusObject *object)
{
    serve(object);
    for (const UpnpDbusInterface *i = object->interfaces; i->name != NULL; i++) {
        if (i->properties != NULL)
            return WITH_PROPERTIES[object->index];
    }
    return METHODS_ONLY[object->index];
}

UpnpPropertyChangedCallback upnp_dbus_object_change_callback(const UpnpDbusObject *object,
                                                             UpnpDbusStore store)
{
    serve(object);
    g_assert(store == UPNP_DBUS_STORE_UPNP || store == UPNP_DBUS_STORE_NAT);
    if (store == UPNP_DBUS_STORE_UPNP)
        return CHANGED<UPNP_DBUS_STORE_UPNP>[object->index];
    return CHANGED<UPNP_DBUS_STORE_NAT>[object->index];
}

const UpnpDbusProperty *upnp_dbus_object_find_property(const UpnpDbusInterface *interface,
                                                       const char *property_name)
{
    for (const UpnpDbusProperty *p = interface != NULL ? interface->properties : NULL;
         p != NULL && p->name != NULL; p++) {
        if (g_strcmp0(p->name, property_name) == 0)
            return p;
    }
    return NULL;
}

void upnp_dbus_object_discard_pending(const UpnpDbusObject *object)
{
    for (const UpnpDbusInterface *i = object->interfaces; i->name != NULL; i++) {
        for (const UpnpDbusProperty *p = i->properties; p != NULL && p->name != NULL; p++) {
            if (p->pending.cell != NULL)
                g_clear_pointer(p->pending.cell, g_free);
        }
    }
}
