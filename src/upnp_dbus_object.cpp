/*
 * Serves D-Bus objects from constant descriptors: their tables supply the interfaces, properties,
 * methods, reply texts and policies, and the code here supplies the behaviour. A call arrives
 * through a vtable made for its object index, is matched to an interface, passes the access check
 * and is run and answered; a read prefers a pending write to the manager's stored value. Changes
 * travel the other way, from a manager's list of ids to signals for the properties that follow
 * them. The arrays served and states, both indexed by object, hold what callbacks without user
 * data need, so a descriptor must be entered with serve before a handler runs.
 */
#include "upnp_dbus_object.h"

#include <cstring>

#include "upnp_limits.h"
#include "upnp_log.h"
#include "upnp_manager.h"

namespace
{

// At most this much of a caller's text is repeated in a refusal: a name is far
// shorter, and a long one would only make the reply outgrow the bus's limit.
constexpr gsize ECHO_LIMIT = 256;

const char PROPERTIES_INTERFACE[] = "org.freedesktop.DBus.Properties";

// The descriptor serving each index, set when its vtable or change callback
// is first handed out.
const UpnpDbusObject *served[UPNP_DBUS_OBJECT_COUNT];

// Handlers know only their index and find their descriptor here. The assertion holds because each
// function that hands out a vtable or callback calls serve first.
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
    // The interface table ends with an entry whose name is NULL, so it needs no count. The pointer
    // returned is the table's own entry, which owner_of relies on to compare by address.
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

// The FALSE result lets run_write use this call directly as the outcome of a failed write, while
// get_property ignores it and returns NULL.
gboolean unknown_property(const char *words, const char *property_name, GError **error)
{
    log_at(G_LOG_LEVEL_WARNING, words, property_name);
    set_named_error(error, G_DBUS_ERROR_UNKNOWN_PROPERTY, "Unrecognized property name '%s'",
                    property_name);
    return FALSE;
}

GVariant *pending_value(const UpnpDbusPending *pending)
{
    // Two levels can be empty: a property without a pending cell has no cell address, and a cell
    // without a waiting write holds NULL. Either way the caller falls back to the stored value.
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
    // Sinking takes over a floating reference, so the string variant is released on return. The
    // byte string is built from a copy of the text and does not depend on it.
    g_autoptr(GVariant) text = g_variant_ref_sink(value);
    return g_variant_new_bytestring(g_variant_get_string(text, NULL));
}

GVariant *missing_value(const UpnpDbusObject *object, const char *property_name, GError **error)
{
    // With missing_only_when_asked set, nothing is logged or reported if the caller passed no
    // error location or has an error there already; the read then just yields NULL.
    if (object->missing_only_when_asked && (error == NULL || *error != NULL))
        return NULL;
    // A missing_level of 0 means that the object reports the missing value to the caller without
    // logging it.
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
    // A value written but not yet applied hides the manager's value, so a client reads back its
    // own write. A pending FALSE counts as a value too, since the test is on the variant pointer
    // and not on its content.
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
    // Only the first 256 bytes are repaired and shown, so even if all of them are invalid the
    // shown text is 768 bytes plus "...". Cutting after the repair could split a character again.
    gsize length = strlen(text);
    g_autofree gchar *valid = g_utf8_make_valid(text, (gssize)MIN(length, ECHO_LIMIT));
    g_autofree gchar *shown = g_strconcat(valid, length > ECHO_LIMIT ? "..." : "", NULL);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s: %s", refusal, shown);
    return FALSE;
}

// Takes ownership of cell, which must come from GLib's allocator because g_free releases it here,
// in discarding and after applying. The property must have a cell address; kinds other than NONE
// are expected to supply one.
void replace_pending(const UpnpDbusPending *pending, gpointer cell)
{
    g_free(*pending->cell);
    *pending->cell = cell;
}

gboolean write_boolean(const UpnpDbusObject *object, const UpnpDbusPending *pending,
                       GVariant *value, GError **error)
{
    // A refusal comes before the old cell is touched, so a wrongly typed write leaves an earlier
    // pending value as it was.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        return refuse_wrong_type(object, value, error);
    auto *cell = g_new(gboolean, 1);
    *cell = g_variant_get_boolean(value);
    replace_pending(pending, cell);
    return TRUE;
}

gboolean write_text(const UpnpDbusObject *object, const UpnpDbusPending *pending, GVariant *value,
                    GError **error)
{
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING))
        return refuse_wrong_type(object, value, error);
    // The text before the first NUL; an array not ending with NUL reads as "".
    g_autofree gchar *text = g_variant_dup_bytestring(value, NULL);
    // The limit is inclusive and counts bytes, not characters: with max_bytes 4, two letters of
    // two bytes each just fit. The refused text is still freed by its autofree variable.
    if (strlen(text) > pending->max_bytes)
        return refuse_text(error, pending->refusal, text);
    replace_pending(pending, g_steal_pointer(&text));
    return TRUE;
}

gboolean write_port(const UpnpDbusObject *object, const UpnpDbusPending *pending, GVariant *value,
                    GError **error)
{
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_INT32))
        return refuse_wrong_type(object, value, error);
    gint32 port = g_variant_get_int32(value);
    // The range is checked on the signed value, before the conversion to unsigned that
    // pending_value makes when the port is read back.
    if (!upnp_port_in_range(port)) {
        // The port is printed as unsigned, so a refused -1 appears as 4294967295 in the reply.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s: %u", pending->refusal,
                    (guint)port);
        return FALSE;
    }
    auto *cell = g_new(gint32, 1);
    *cell = port;
    replace_pending(pending, cell);
    return TRUE;
}

// One written value, checked by the property's rule and kept pending.
gboolean write_pending(const UpnpDbusObject *object, const UpnpDbusPending *pending,
                       GVariant *value, GError **error)
{
    switch (pending->kind) {
    case UPNP_DBUS_PENDING_BOOLEAN:
        return write_boolean(object, pending, value, error);
    case UPNP_DBUS_PENDING_TEXT:
        return write_text(object, pending, value, error);
    case UPNP_DBUS_PENDING_PORT:
        return write_port(object, pending, value, error);
    case UPNP_DBUS_PENDING_NONE:
        break;
    }
    // Reached only for a kind without a pending cell. It sets no error, so callers must rule that
    // kind out first, as run_write does.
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
    // The two names are borrowed from parameters, whereas value is a reference owned here.
    g_variant_get(parameters, "(&s&sv)", &interface_name, &property_name, &value);
    // The lookup is repeated after the access check because only the descriptor and the parameters
    // are handed on. A NULL interface is accepted and ends as an unknown property.
    const UpnpDbusProperty *property =
        upnp_dbus_object_find_property(find_interface(object, interface_name), property_name);
    g_autoptr(GError) error = NULL;
    // A property that exists but has no pending kind is read-only here and gets the same answer as
    // an unknown name. Both branches set error when they fail, which the reply below depends on.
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
    // A wrong target is refused before an access check is started. An unknown property name is not
    // noticed until run_write.
    if (property_target(object, object_path, interface_name, &error) == NULL) {
        g_dbus_method_invocation_return_gerror(invocation, error);
        return;
    }
    // For a property "Foo" the action's last part is "SetFoo", and write_action_prefix supplies
    // the part before the dot.
    g_autofree gchar *action = g_strconcat("Set", property_name, NULL);
    upnp_dbus_common_check_auth_async(invocation, sender, object->write_action_prefix, action,
                                      parameters, run_write, (gpointer)object, object->index);
}

// The object that serves interface (the checks hand only the interface on).
const UpnpDbusObject *owner_of(const UpnpDbusInterface *interface)
{
    // Two objects may use the same interface name, so the match is by the entry's address and not
    // by name alone. The search succeeds because handle_method_call took the interface from a
    // served descriptor.
    for (const UpnpDbusObject *object : served) {
        if (object != NULL && find_interface(object, interface->name) == interface)
            return object;
    }
    g_assert_not_reached();
}

const UpnpDbusMethod *find_method(const UpnpDbusInterface *interface, const char *method_name)
{
    // An interface may have no method table at all; otherwise the table ends at a NULL name.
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
    // The method is looked up again because the access check also lets through names outside the
    // table, under the action that action_of made for them. Those get their refusal here.
    const UpnpDbusMethod *method = find_method(interface, method_name);
    if (method == NULL) {
        log_at(UPNP_LOG_LEVEL_ERROR, object->unknown_method_words, method_name);
        g_dbus_method_invocation_return_error_literal(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, object->unknown_method_reply);
        return;
    }
    g_autoptr(GError) error = NULL;
    // A run that returns FALSE must set error, since both failure branches read it. With a
    // refusal_prefix, the error's code is sent under the G_DBUS_ERROR domain, so it is read as a
    // GDBusError whatever domain it had.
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
    // With a first action "a.b.Sync" and a call of "Foo", the last dot is at offset 3, so "%.*s"
    // keeps "a.b" and the result is "a.b.Foo". Without a first action, or without a dot in it, the
    // interface name serves as prefix.
    const char *first = interface->methods != NULL ? interface->methods[0].action : NULL;
    const char *dot = first != NULL ? strrchr(first, '.') : NULL;
    if (dot == NULL)
        return g_strdup_printf("%s.%s", interface->name, method_name);
    return g_strdup_printf("%.*s.%s", (int)(dot - first), first, method_name);
}

void handle_method_call(UpnpDbusObjectIndex index, const char *sender, const char *object_path,
                        const char *interface_name, const char *method_name, GVariant *parameters,
                        GDBusMethodInvocation *invocation)
{
    const UpnpDbusObject *object = object_at(index);
    // Property writes must be caught before the interface lookup, because the Properties interface
    // is not in the object's table. An object without a write_action_prefix takes no writes: its
    // Set falls through and is refused as an unrecognized interface.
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
    // The layer below names an action by its two halves.
    g_autofree gchar *action = action_of(interface, method_name);
    // Splitting at the last dot turns "a.b.Sync" into "a.b" and "Sync". The dot is used unchecked,
    // so each action in a method table must contain one; the names action_of builds itself do.
    const char *dot = strrchr(action, '.');
    g_autofree gchar *prefix = g_strndup(action, (gsize)(dot - action));
    // The interface travels as user data because run_method needs its method table; run_method
    // gets back to the object through owner_of.
    upnp_dbus_common_check_auth_async(invocation, sender, prefix, dot + 1, parameters, run_method,
                                      (gpointer)interface, index);
}

// The index is part of the function itself, so the object is known without user data;
// register_interface passes NULL for it.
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

// With no set_property function, GDBus passes Properties.Set to method_call, where the write can
// wait for its access check instead of having to be answered on the spot.
template <UpnpDbusObjectIndex I>
constexpr GDBusInterfaceVTable vtable_with_properties = {
    method_call<I>, property_get<I>, NULL, {NULL}};
template <UpnpDbusObjectIndex I>
constexpr GDBusInterfaceVTable vtable_methods_only = {method_call<I>, NULL, NULL, {NULL}};

// This table, like the other tables below with one entry per object, is indexed by
// UpnpDbusObjectIndex. The entries must follow the enum's order, and a new object needs a line in
// each of them.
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
    // The follow masks have 32 bits, so an id outside 0 to 31 gets the empty mask. The loop is
    // then skipped and the id ends in the warning for unknown ids.
    guint32 bit = id >= 0 && id < 32 ? UPNP_DBUS_FOLLOWS(id) : 0;
    const UpnpDbusProperty *rows = interface->properties;
    gboolean followed = FALSE;
    for (guint i = 0; bit != 0 && rows != NULL && rows[i].name != NULL; i++) {
        if ((rows[i].follows & bit) == 0)
            continue;
        followed = TRUE;
        // If row 2 follows ids 3 and 5 and both are in the list, id 3 sends the signal and sets
        // bit 2 (value 4), and id 5 finds the bit and sends nothing. The row still counts as
        // followed, so there is no warning. The mask limits an interface to 32 properties.
        if ((*sent & (1u << i)) != 0)
            continue;
        *sent |= 1u << i;
        // The signal carries the manager's value even while a write is pending, unlike the answer
        // to a read. A row without a value stays marked as sent and is not tried again for this
        // list.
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
        // One manager's ids mean nothing in the other's table, so interfaces backed by another
        // store are passed over.
        if (i->store != store)
            continue;
        // Started afresh for each interface, because the bits are row numbers within that
        // interface's own table.
        guint32 sent = 0; // rows already announced for this list
        for (GList *l = changed_ids; l != NULL; l = l->next)
            announce_id(object, i, GPOINTER_TO_INT(l->data), &sent);
    }
}

// A manager's callback receives only the list of ids, so both the object and the store are fixed
// in the function. Each pair has its own address, which is what registering and unregistering go
// by.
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
    // Storing the same descriptor again changes nothing, so each entry point may call this without
    // checking. Only the pointer is kept, so the descriptor must live as long as the handlers can
    // run.
    g_assert(object->index < UPNP_DBUS_OBJECT_COUNT);
    served[object->index] = object;
}

// What the layer keeps of an object from its set-up to its teardown.
struct ObjectState {
    // Decides whether teardown has anything to do and, for objects that refuse a second set-up,
    // whether a new one may start.
    gboolean set_up;
    // Gave up after an interface could not be registered; stays down until
    // torn down.
    gboolean dropped;
    // Kept across lost connections, so the frame is told of each loss and each return; only
    // teardown clears it.
    UpnpDbusReadyCallback ready;
    GPtrArray *node_infos; // GDBusNodeInfo *, one per parsed introspection text
    GArray *registrations; // guint, oldest first
};

// Static storage starts zeroed: each object begins not set up, with no callback and no arrays, and
// teardown brings it back to that.
ObjectState states[UPNP_DBUS_OBJECT_COUNT];

void tell(ObjectState *state, gboolean ready)
{
    if (state->ready != NULL)
        state->ready(ready);
}

// Each interface that has properties announces its manager's changes.
void watch(const UpnpDbusObject *object, gboolean on)
{
    for (const UpnpDbusInterface *i = object->interfaces; i->name != NULL; i++) {
        if (i->store == UPNP_DBUS_STORE_NONE)
            continue;
        // The same object and store give the same function pointer each time, so the unregister
        // call names exactly the callback that was registered.
        UpnpPropertyChangedCallback callback = upnp_dbus_object_change_callback(object, i->store);
        if (i->store == UPNP_DBUS_STORE_UPNP && on)
            upnp_manager_register_property_changed_callback(callback);
        else if (i->store == UPNP_DBUS_STORE_UPNP)
            upnp_manager_unregister_property_changed_callback(callback);
        else if (on)
            upnp_manager_nat_register_property_changed_callback(callback);
        else
            upnp_manager_nat_unregister_property_changed_callback(callback);
    }
}

// unregister: FALSE after a lost connection, which took the registrations
// with it.
void drop_registrations(const UpnpDbusObject *object, ObjectState *state, gboolean unregister)
{
    GArray *ids = state->registrations;
    // Runs from the newest registration to the oldest. Counting from the length down to 1 and
    // reading at i - 1 keeps the unsigned index from wrapping; a missing array counts as empty.
    for (guint i = ids != NULL ? ids->len : 0; unregister && i > 0; i--) {
        if (!upnp_dbus_common_unregister_object(g_array_index(ids, guint, i - 1), object->index) &&
            object->unregister_failure_words != NULL)
            UPNP_LOG_ERROR("%s[UPnP] %s", object->unregister_failure_words);
    }
    // The parsed data goes only after the interfaces registered from it are gone. Both pointers
    // become NULL, so a second call does nothing and the next connection starts with new arrays.
    g_clear_pointer(&state->registrations, g_array_unref);
    g_clear_pointer(&state->node_infos, g_ptr_array_unref);
}

gboolean register_interface(const UpnpDbusObject *object, ObjectState *state,
                            const UpnpDbusInterface *interface)
{
    g_autoptr(GError) error = NULL;
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(interface->introspection, &error);
    if (node == NULL) {
        UPNP_LOG_ERROR("%s[UPnP] %s%s%s", object->parse_failure_words,
                       object->parse_failure_separator, error->message);
        return FALSE;
    }
    if (state->node_infos == NULL)
        state->node_infos = g_ptr_array_new_with_free_func((GDestroyNotify)g_dbus_node_info_unref);
    // The array owns the node from here, so the failures below need no cleanup of their own:
    // drop_registrations frees it later. info only points into the node.
    g_ptr_array_add(state->node_infos, node);
    GDBusInterfaceInfo *info = g_dbus_node_info_lookup_interface(node, interface->name);
    if (info == NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Interface '%s' missing from node info", interface->name);
        return FALSE;
    }
    // An id of 0 means that registration failed, so it is not stored and the list holds only ids
    // that can be unregistered.
    guint id = upnp_dbus_common_register_object(object->path, info, upnp_dbus_object_vtable(object),
                                                NULL, NULL, object->index);
    if (id == 0) {
        UPNP_LOG_ERROR("%s[UPnP] %s", object->register_failure_words);
        return FALSE;
    }
    if (state->registrations == NULL)
        state->registrations = g_array_new(FALSE, FALSE, sizeof(guint));
    g_array_append_val(state->registrations, id);
    return TRUE;
}

// Registers the interfaces before the name is owned, then announces the
// manager's changes and tells the frame.
void on_connected(const UpnpDbusObject *object, const char *bus_name)
{
    ObjectState *state = &states[object->index];
    // After giving up, a new connection must not bring the object back; only a new set-up clears
    // this flag.
    if (state->dropped)
        return;
    if (object->checks_bus_name && g_strcmp0(bus_name, object->bus_name) != 0) {
        UPNP_LOG_WARNING("%s[UPnP] Unknown interface name: %s", bus_name);
        return;
    }
    gboolean registered = TRUE;
    for (const UpnpDbusInterface *i = object->interfaces; i->name != NULL; i++) {
        if (register_interface(object, state, i))
            continue;
        // SILENT stops at the first failure: interfaces registered before it stay, no changes are
        // watched and the frame is not told.
        if (object->register_failure == UPNP_DBUS_REGISTER_FAILURE_SILENT)
            return;
        // DROP takes back what this round has registered, so the object is not left on the bus
        // with some of its interfaces. The frame is not told here either.
        if (object->register_failure == UPNP_DBUS_REGISTER_FAILURE_DROP) {
            drop_registrations(object, state, TRUE);
            state->dropped = TRUE;
            return;
        }
        // The remaining policy goes on with the other interfaces. They are served and watched, but
        // the frame gets FALSE at the end.
        registered = FALSE;
    }
    // Watching starts after the registrations, so signals are sent only once the interfaces have
    // had their turn, and before the frame hears that the object is ready.
    watch(object, TRUE);
    tell(state, registered);
}

void on_failure(const UpnpDbusObject *object)
{
    UPNP_LOG_ERROR("%s[UPnP] %s", object->failure_words);
    tell(&states[object->index], FALSE);
}

// The connection went with everything on it; on_connected runs again on the
// next one.
void on_disconnected(const UpnpDbusObject *object)
{
    ObjectState *state = &states[object->index];
    // A dropped object has no registrations and watches nothing, so there is nothing to undo.
    if (state->dropped)
        return;
    // Watching stops while there is no connection to carry the signals; on_connected starts it
    // again.
    watch(object, FALSE);
    drop_registrations(object, state, FALSE);
    tell(state, FALSE);
}

template <UpnpDbusObjectIndex I> void connected(const char *bus_name)
{
    on_connected(object_at(I), bus_name);
}

template <UpnpDbusObjectIndex I> void failed(void)
{
    on_failure(object_at(I));
}

template <UpnpDbusObjectIndex I> void disconnected(void)
{
    on_disconnected(object_at(I));
}

const UpnpDbusConnectedHandler CONNECTED[UPNP_DBUS_OBJECT_COUNT] = {
    connected<UPNP_DBUS_OBJECT_PUBLIC>,
    connected<UPNP_DBUS_OBJECT_INTERNAL>,
    connected<UPNP_DBUS_OBJECT_LEGACY>,
    connected<UPNP_DBUS_OBJECT_LEGACY_NAT>,
};
const UpnpDbusFailureHandler FAILED[UPNP_DBUS_OBJECT_COUNT] = {
    failed<UPNP_DBUS_OBJECT_PUBLIC>,
    failed<UPNP_DBUS_OBJECT_INTERNAL>,
    failed<UPNP_DBUS_OBJECT_LEGACY>,
    failed<UPNP_DBUS_OBJECT_LEGACY_NAT>,
};
const UpnpDbusDisconnectedHandler DISCONNECTED[UPNP_DBUS_OBJECT_COUNT] = {
    disconnected<UPNP_DBUS_OBJECT_PUBLIC>,
    disconnected<UPNP_DBUS_OBJECT_INTERNAL>,
    disconnected<UPNP_DBUS_OBJECT_LEGACY>,
    disconnected<UPNP_DBUS_OBJECT_LEGACY_NAT>,
};

// FALSE: the object is up, and this set-up is answered without connecting.
gboolean may_set_up(const UpnpDbusObject *object, gboolean *answer)
{
    const ObjectState *state = &states[object->index];
    if (!state->set_up || object->setup_again == UPNP_DBUS_SETUP_AGAIN)
        return TRUE;
    g_assert(object->setup_again == UPNP_DBUS_SETUP_ALREADY_UP);
    // An object that gave up is not up, although set_up is still TRUE, so it may be set up again
    // without a teardown in between.
    if (state->dropped)
        return TRUE;
    UPNP_LOG_ERROR("%s[UPnP] %s", object->already_up_words);
    *answer = TRUE;
    return FALSE;
}

// Reads that show the managers' stored values alone: no pending cells, no
// byte strings made from text.
gboolean reads_follow_stores(const UpnpDbusObject *object)
{
    gboolean any = FALSE;
    for (const UpnpDbusInterface *i = object->interfaces; i->name != NULL; i++) {
        for (const UpnpDbusProperty *p = i->properties; p != NULL && p->name != NULL; p++) {
            // One such property is enough to rule out the whole object. A pending write changes
            // what a read returns without any change in the manager's store, so the store's state
            // alone would not tell whether an earlier answer still holds.
            if (i->store == UPNP_DBUS_STORE_NONE || p->pending.kind != UPNP_DBUS_PENDING_NONE ||
                strcmp(p->signature, "ay") == 0)
                return FALSE;
            any = TRUE;
        }
    }
    // An object without properties has no reads to keep and also answers FALSE.
    return any;
}

} // namespace

gboolean upnp_dbus_object_setup(const UpnpDbusObject *object, UpnpDbusReadyCallback ready_callback)
{
    serve(object);
    gboolean answer = FALSE;
    // An object that is already up answers TRUE here, and the new ready_callback is not stored:
    // the one given first stays in force.
    if (!may_set_up(object, &answer))
        return answer;
    ObjectState *state = &states[object->index];
    state->set_up = TRUE;
    state->dropped = FALSE;
    UpnpDbusObjectIndex index = object->index;
    // The handlers must be in place before upnp_dbus_common_own_name starts the connection they
    // react to.
    upnp_dbus_common_set_disconnected_handler(DISCONNECTED[index], index);
    upnp_dbus_common_keep_reads(
        reads_follow_stores(object) ? upnp_manager_settings_generation : NULL, index);
    // Without failure_words there is nothing to log for a failed connection, so no handler is
    // given and the frame is not told of it.
    UpnpDbusFailureHandler failure = object->failure_words != NULL ? FAILED[index] : NULL;
    if (!upnp_dbus_common_own_name(CONNECTED[index], failure, object->bus_name, index)) {
        UPNP_LOG_ERROR("%s[UPnP] %s", object->setup_failed_words);
        // With failed_setup_stays the object still counts as set up, and a later teardown runs in
        // full. Otherwise teardown finds it unset and at most logs a warning.
        state->set_up = object->failed_setup_stays;
        return FALSE;
    }
    // A set-up whose connection could not be started has returned above, so its callback is not
    // kept.
    state->ready = ready_callback;
    return TRUE;
}

void upnp_dbus_object_teardown(const UpnpDbusObject *object)
{
    serve(object);
    ObjectState *state = &states[object->index];
    if (!state->set_up) {
        if (object->teardown_unset_words != NULL)
            UPNP_LOG_WARNING("%s[UPnP] %s", object->teardown_unset_words);
        return;
    }
    // Watching ends before the interfaces go, so a change made while pending values are settled
    // finds no callback of this object.
    watch(object, FALSE);
    drop_registrations(object, state, TRUE);
    // Off the bus first, so that settling sends no signal.
    if (object->settle_pending != NULL)
        object->settle_pending();
    // FALSE once; the callback is forgotten before it runs.
    UpnpDbusReadyCallback ready = state->ready;
    // Cleared even when the object does not report its teardown, so nothing that runs later can
    // tell the frame through this state.
    state->ready = NULL;
    if (object->reports_teardown && ready != NULL)
        ready(FALSE);
    upnp_dbus_common_teardown(object->index);
    state->set_up = FALSE;
    state->dropped = FALSE;
}

const GDBusInterfaceVTable *upnp_dbus_object_vtable(const UpnpDbusObject *object)
{
    serve(object);
    for (const UpnpDbusInterface *i = object->interfaces; i->name != NULL; i++) {
        // One interface with properties is enough: the same vtable is then used for all of the
        // object's interfaces, including those with methods only.
        if (i->properties != NULL)
            return WITH_PROPERTIES[object->index];
    }
    return METHODS_ONLY[object->index];
}

UpnpPropertyChangedCallback upnp_dbus_object_change_callback(const UpnpDbusObject *object,
                                                             UpnpDbusStore store)
{
    serve(object);
    // An interface with no store has no manager to register with, so asking for its callback is a
    // programming error. watch skips such interfaces beforehand.
    g_assert(store == UPNP_DBUS_STORE_UPNP || store == UPNP_DBUS_STORE_NAT);
    if (store == UPNP_DBUS_STORE_UPNP)
        return CHANGED<UPNP_DBUS_STORE_UPNP>[object->index];
    return CHANGED<UPNP_DBUS_STORE_NAT>[object->index];
}

const UpnpDbusProperty *upnp_dbus_object_find_property(const UpnpDbusInterface *interface,
                                                       const char *property_name)
{
    // A NULL interface or a missing property table simply finds nothing, which spares run_write a
    // check of its own lookup.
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
            // One g_free fits each kind of cell, since booleans, ports and texts are all single
            // GLib allocations. g_clear_pointer also resets the cell, so reads return to the
            // stored value.
            if (p->pending.cell != NULL)
                g_clear_pointer(p->pending.cell, g_free);
        }
    }
}

gboolean upnp_dbus_object_settled(gboolean taken, GError **failure, GError **failures)
{
    g_autoptr(GError) cause = g_steal_pointer(failure);
    // FALSE without an error means that the value was refused for good: trying again would not
    // help, so it counts as done with. Only a failure with an error keeps the value pending.
    if (taken || cause == NULL)
        return TRUE;
    if (*failures == NULL) {
        *failures = g_error_new_literal(G_DBUS_ERROR, G_DBUS_ERROR_FAILED, cause->message);
        return FALSE;
    }
    // The first failure creates the error and later ones extend its text, so "a", "b" and "c"
    // become "a; b; c" under the one code FAILED. The old message is read by the join and must be
    // freed after it.
    gchar *joined = g_strconcat((*failures)->message, "; ", cause->message, NULL);
    g_free((*failures)->message);
    (*failures)->message = joined;
    return FALSE;
}

void upnp_dbus_object_apply_boolean(gboolean **pending,
                                    gboolean (*set)(gboolean value, GError **error),
                                    GError **failures)
{
    GError *failure = NULL;
    // Call this only while a value is pending, because **pending is read without a check. The
    // setter gets a copy of the boolean, so clearing the cell afterwards cannot affect it.
    gboolean taken = set(**pending, &failure);
    if (upnp_dbus_object_settled(taken, &failure, failures))
        g_clear_pointer(pending, g_free);
}

void upnp_dbus_object_apply_text(gchar **pending,
                                 gboolean (*set)(const char *value, GError **error),
                                 GError **failures)
{
    GError *failure = NULL;
    // The setter sees the pending string itself, which is freed below once settled, so it must
    // copy whatever it wants to keep. After a failure the string stays for the next attempt.
    gboolean taken = set(*pending, &failure);
    if (upnp_dbus_object_settled(taken, &failure, failures))
        g_clear_pointer(pending, g_free);
}
