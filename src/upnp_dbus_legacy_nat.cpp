/*
 * Offers the NAT traversal settings as bus properties whose writes are held in pending cells until
 * Sync applies them in a fixed order. A Set passes the shared legacy code and its access check
 * before it fills a cell; Get prefers the cell to the manager's value. The manager's change
 * callback turns each changed id into a PropertiesChanged signal with the value in force.
 * NAT_LEGACY_OBJECT gives the shared code these handlers, and the record made by set-up must be
 * there whenever they run. Teardown discards unsynced writes, and a failed set-up leaves its
 * record in place.
 */
#include "upnp_dbus_legacy_nat.h"

#include <gio/gio.h>

#include "upnp_dbus_common.h"
#include "upnp_dbus_legacy_shared.h"
#include "upnp_limits.h"
#include "upnp_log.h"
#include "upnp_manager.h"

namespace
{

constexpr const char *BUS_NAME = "com.tesk.UPnP.NATTraversal.Legacy";
constexpr const char *OBJECT_PATH = "/com/tesk/UPnP/NATTraversal/Legacy";
constexpr const char *INTERFACE_NAME = "com.tesk.Configuration.Legacy";
// Four groups of up to three digits and three dots make 4 * 3 + 3 = 15 characters, the longest
// dotted IPv4 text. This bounds the length alone; whether the text is an address is left to the
// manager at Sync.
constexpr gsize ADDRESS_MAX_BYTES = 15; // longer texts are refused

// MaxPort and MinPort are declared "i", so writes must carry an int32; reads
// and signals carry them as uint32.
const char INTROSPECTION[] = R"xml(
<node>
  <!-- Written values wait until Sync hands them to the service, in one go. -->
  <interface name="com.tesk.Configuration.Legacy">
    <annotation name="org.gtk.GDBus.DocString" value="The NAT traversal settings as properties for older clients; use com.tesk.UPnP.NATTraversal instead. Writes wait for Sync, so Get returns a written value before it applies, and no signal tells of it until then."/>
    <annotation name="org.freedesktop.DBus.Deprecated" value="true"/>
    <method name="Sync">
      <annotation name="org.gtk.GDBus.DocString" value="Applies the values written since the last Sync; values the service refuses are dropped without an error; values the settings file cannot take stay written, and the error names them."/>
    </method>
    <property name="Router" type="ay" access="readwrite">
      <annotation name="org.gtk.GDBus.DocString" value="The router's IPv4 address as a zero-terminated byte string; PropertiesChanged carries it as a string (s) once applied."/>
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
    </property>
    <property name="Enabled" type="b" access="readwrite">
      <annotation name="org.gtk.GDBus.DocString" value="Whether NAT traversal is enabled; PropertiesChanged tells of it once applied."/>
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
    </property>
    <property name="Active" type="b" access="readwrite">
      <annotation name="org.gtk.GDBus.DocString" value="Whether NAT traversal is active; PropertiesChanged tells of it once applied."/>
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
    </property>
    <property name="ExternalIPAddress" type="ay" access="readwrite">
      <annotation name="org.gtk.GDBus.DocString" value="The external IPv4 address as a zero-terminated byte string; PropertiesChanged carries it as a string (s) once applied."/>
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
    </property>
    <property name="MaxPort" type="i" access="readwrite">
      <annotation name="org.gtk.GDBus.DocString" value="The highest port to map, 1 to 65535; written as int32, read and signalled as uint32 (u)."/>
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
    </property>
    <property name="MinPort" type="i" access="readwrite">
      <annotation name="org.gtk.GDBus.DocString" value="The lowest port to map, 1 to 65535; written as int32, read and signalled as uint32 (u)."/>
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
    </property>
  </interface>
</node>
)xml";

UpnpDbusLegacyRecord *_dbus_nat_legacy = NULL;
UpnpDbusReadyCallback ready_callback = NULL;
// In all six cells NULL means that nothing is written, so a written FALSE stays distinct from no
// write. Each cell is a heap block owned here. A new one must also be added to dbus_nat_sync, to
// the read handler and to discard_pending.
gboolean *pending_enabled = NULL;
gboolean *pending_active = NULL;
char *pending_router = NULL;
char *pending_external_ip_address = NULL;
gint32 *pending_maxport = NULL;
gint32 *pending_minport = NULL;

// Defined below with the handlers it names.
extern const UpnpDbusLegacyObject NAT_LEGACY_OBJECT;

// Checks one port by itself. How MinPort and MaxPort relate is not looked at here, so a client may
// write them in either order; the manager compares them during Sync.
gboolean write_port(gint32 **pending, GVariant *value, const char *refusal, GError **error)
{
    // Signed, to match the declared "i": a client that sends back the uint32 it got from Get is
    // refused.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_INT32))
        return upnp_dbus_legacy_wrong_type(&NAT_LEGACY_OBJECT, value, error);
    gint32 port = g_variant_get_int32(value);
    // Both refusals return before the cell is touched, so a bad write leaves an earlier good one
    // pending.
    if (!upnp_port_in_range(port)) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s: %u", refusal, (guint)port);
        return FALSE;
    }
    gint32 *cell = g_new(gint32, 1);
    *cell = port;
    // Frees the value of an earlier write, so the last write before Sync counts; on the first
    // write this is NULL, which g_free accepts.
    g_free(*pending);
    *pending = cell;
    return TRUE;
}

// The write of one property, once its Set has passed the access check (the
// method handler takes Properties.Set: the vtable has no set_property).
gboolean dbus_nat_handle_set_property(const char *property_name, GVariant *value, GError **error)
{
    // Each branch names its own cell and refusal text. The booleans and texts go through the
    // shared writers, which get the descriptor for this object's error codes.
    if (g_strcmp0(property_name, "Enabled") == 0)
        return upnp_dbus_legacy_write_boolean(&NAT_LEGACY_OBJECT, &pending_enabled, value, error);
    if (g_strcmp0(property_name, "Router") == 0)
        return upnp_dbus_legacy_write_text(&NAT_LEGACY_OBJECT, &pending_router, value,
                                           ADDRESS_MAX_BYTES, "Invalid router", error);
    if (g_strcmp0(property_name, "ExternalIPAddress") == 0)
        return upnp_dbus_legacy_write_text(&NAT_LEGACY_OBJECT, &pending_external_ip_address, value,
                                           ADDRESS_MAX_BYTES, "Invalid ExternalIPAddress", error);
    if (g_strcmp0(property_name, "Active") == 0)
        return upnp_dbus_legacy_write_boolean(&NAT_LEGACY_OBJECT, &pending_active, value, error);
    if (g_strcmp0(property_name, "MaxPort") == 0)
        return write_port(&pending_maxport, value, "Invalid maxport number", error);
    if (g_strcmp0(property_name, "MinPort") == 0)
        return write_port(&pending_minport, value, "Invalid minport number", error);

    UPNP_LOG_WARNING("%s[UPnP] Unhandled set property name: %s", property_name);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY,
                "Unrecognized property name '%s'", property_name);
    return FALSE;
}

// The getter is called only when nothing is pending.
GVariant *read_boolean(const gboolean *pending, gboolean (*getter)(void))
{
    return g_variant_new_boolean(pending != NULL ? *pending : getter());
}

GVariant *read_port(const gint32 *pending, guint (*getter)(void))
{
    // The cast cannot change the number, because write_port lets nothing into the cell that failed
    // the range check.
    return g_variant_new_uint32(pending != NULL ? (guint32)*pending : getter());
}

// GetAll passes no error location; such a read simply leaves the value out.
GVariant *read_address(const char *pending, const char *(*getter)(void), const char *property_name,
                       GError **error)
{
    const char *text = pending != NULL ? pending : getter();
    if (text != NULL)
        return g_variant_new_bytestring(text);
    // An error that is already set must not be overwritten by g_set_error. The log line sits
    // inside the test too, so a GetAll that leaves out an unknown address logs nothing.
    if (error != NULL && *error == NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to retrieve value for %s", property_name);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "Internal error for fetching '%s'",
                    property_name);
    }
    return NULL;
}

GVariant *dbus_nat_handle_get_property(GDBusConnection *, const gchar *, const gchar *object_path,
                                       const gchar *interface_name, const gchar *property_name,
                                       GError **error, gpointer)
{
    g_assert(_dbus_nat_legacy != NULL);

    // On a wrong path or interface the check has filled in error, so returning NULL is enough.
    if (!upnp_dbus_legacy_target_ok(&NAT_LEGACY_OBJECT, object_path, interface_name, error))
        return NULL;
    if (g_strcmp0(property_name, "Enabled") == 0)
        return read_boolean(pending_enabled, upnp_manager_nat_get_enabled);
    if (g_strcmp0(property_name, "Active") == 0)
        return read_boolean(pending_active, upnp_manager_nat_get_active);
    if (g_strcmp0(property_name, "Router") == 0)
        return read_address(pending_router, upnp_manager_nat_get_router, property_name, error);
    if (g_strcmp0(property_name, "ExternalIPAddress") == 0)
        return read_address(pending_external_ip_address, upnp_manager_nat_get_externalIPaddress,
                            property_name, error);
    if (g_strcmp0(property_name, "MaxPort") == 0)
        return read_port(pending_maxport, upnp_manager_nat_get_maxport);
    if (g_strcmp0(property_name, "MinPort") == 0)
        return read_port(pending_minport, upnp_manager_nat_get_minport);

    UPNP_LOG_WARNING("%s[UPnP] Unhandled get property name: %s", property_name);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY,
                "Unrecognized property name '%s'", property_name);
    return NULL;
}

// The cells are not part of the record, so releasing the record does not free them. A cell left
// out here would carry its write over into the next set-up.
void discard_pending(void)
{
    g_clear_pointer(&pending_enabled, g_free);
    g_clear_pointer(&pending_active, g_free);
    g_clear_pointer(&pending_router, g_free);
    g_clear_pointer(&pending_external_ip_address, g_free);
    g_clear_pointer(&pending_maxport, g_free);
    g_clear_pointer(&pending_minport, g_free);
}

void apply_port(gint32 **pending, gboolean (*set)(guint port, GError **error), GError **failures)
{
    GError *failure = NULL;
    // The cell was range-checked when it was written, so the cast to unsigned keeps its value.
    gboolean taken = set((guint) * *pending, &failure);
    // The cell is cleared when the outcome is final, that is, taken or refused by the manager.
    // When the settings file could not take the port the cell stays, and the next Sync tries it
    // again.
    if (upnp_dbus_legacy_settled(taken, &failure, failures))
        g_clear_pointer(pending, g_free);
}

// Disabling comes before every other change and enabling after all of them,
// so NAT traversal never runs with half-applied settings. MinPort goes first;
// the manager checks each port against the other one in force at that moment.
// Values the manager refuses are dropped; values the settings file cannot take
// stay pending, and the answer names them.
gboolean dbus_nat_sync(GVariant *, GError **error)
{
    GError *failures = NULL;
    // Read once, before any step changes it. With FALSE written and TRUE in force, the early call
    // disables and its error is not collected; the cell stays, and the last step sets FALSE again,
    // records the outcome and clears the cell. With TRUE written the early call is skipped.
    gboolean enabled_now = upnp_manager_nat_get_enabled();
    // Its outcome shows again in the last step, which sets the same value.
    if (pending_enabled != NULL && !*pending_enabled && enabled_now)
        upnp_manager_nat_set_enabled(FALSE, NULL);
    // From here on each step runs whether or not an earlier one failed, and their failures gather
    // in one error.
    if (pending_router != NULL)
        upnp_dbus_legacy_apply_text(&pending_router, upnp_manager_nat_set_router, &failures);
    if (pending_active != NULL)
        upnp_dbus_legacy_apply_boolean(&pending_active, upnp_manager_nat_set_active, &failures);
    if (pending_external_ip_address != NULL)
        upnp_dbus_legacy_apply_text(&pending_external_ip_address,
                                    upnp_manager_nat_set_externalipaddress, &failures);
    // With 1000 to 2000 in force and 3000 to 4000 written, the manager first sees 3000 against the
    // 2000 still in force, then 4000 against whichever minimum holds after that. The two written
    // values are not compared with each other beforehand.
    if (pending_minport != NULL)
        apply_port(&pending_minport, upnp_manager_nat_set_minport, &failures);
    if (pending_maxport != NULL)
        apply_port(&pending_maxport, upnp_manager_nat_set_maxport, &failures);
    // Runs for TRUE and FALSE alike, even when the value is already in force, since this call is
    // what settles the cell.
    if (pending_enabled != NULL)
        upnp_dbus_legacy_apply_boolean(&pending_enabled, upnp_manager_nat_set_enabled, &failures);
    // Values the manager refused are not among the failures, so TRUE does not mean that each
    // written value took effect.
    if (failures == NULL)
        return TRUE;
    // Ownership of the error moves to the caller; nothing is freed here.
    g_propagate_error(error, failures);
    return FALSE;
}

// Sync is the one method of the interface; property writes come in through the descriptor's write
// member instead.
const UpnpDbusMember MEMBERS[] = {
    {"Sync", dbus_nat_sync},
    {NULL, NULL},
};

void dbus_nat_handle_method_call(GDBusConnection *, const gchar *sender, const gchar *object_path,
                                 const gchar *interface_name, const gchar *method_name,
                                 GVariant *parameters, GDBusMethodInvocation *invocation, gpointer)
{
    // Holds because set-up makes the record before connecting and teardown unregisters before it
    // releases the record.
    g_assert(_dbus_nat_legacy != NULL);
    upnp_dbus_legacy_handle_method_call(&NAT_LEGACY_OBJECT, sender, object_path, interface_name,
                                        method_name, parameters, invocation);
}

// The missing set_property sends Properties.Set to the method handler and so through the access
// check. Reads keep their own handler, which the common layer calls in the order of each caller's
// calls.
const GDBusInterfaceVTable DBUS_NAT_VTABLE = {
    dbus_nat_handle_method_call,
    dbus_nat_handle_get_property,
    NULL,
    {NULL},
};

// A text setting as a string (not the byte string Get answers with); NULL
// when the manager holds no text.
GVariant *string_or_null(const char *text)
{
    // The new value is floating and is consumed when the signal is built. NULL makes changed_entry
    // return FALSE, so a missing text sends no signal.
    return text != NULL ? g_variant_new_string(text) : NULL;
}

// The changed property that one id stands for, with the manager's value;
// FALSE when this id sends nothing.
gboolean changed_entry(guint id, const char **property_name, GVariant **value)
{
    // Values come from the manager's getters and not from the pending cells: the signal reports
    // what was applied, while Get may still show a newer write.
    switch (id) {
    case UPNP_NAT_PROPERTY_ENABLED:
        *property_name = "Enabled";
        *value = g_variant_new_boolean(upnp_manager_nat_get_enabled());
        break;
    case UPNP_NAT_PROPERTY_ACTIVE:
        *property_name = "Active";
        *value = g_variant_new_boolean(upnp_manager_nat_get_active());
        break;
    case UPNP_NAT_PROPERTY_ROUTER:
        *property_name = "Router";
        *value = string_or_null(upnp_manager_nat_get_router());
        break;
    case UPNP_NAT_PROPERTY_EXTERNAL_IP_ADDRESS:
        *property_name = "ExternalIPAddress";
        *value = string_or_null(upnp_manager_nat_get_externalIPaddress());
        break;
    case UPNP_NAT_PROPERTY_MAXPORT:
        *property_name = "MaxPort";
        *value = g_variant_new_uint32(upnp_manager_nat_get_maxport());
        break;
    case UPNP_NAT_PROPERTY_MINPORT:
        *property_name = "MinPort";
        *value = g_variant_new_uint32(upnp_manager_nat_get_minport());
        break;
    default:
        UPNP_LOG_WARNING("%s[UPnP] Unhandled property: %d", (int)id);
        // Returns before the test below, with neither output set.
        return FALSE;
    }
    // The two address cases can get here with the name set but no value, so the caller must use
    // neither output after FALSE.
    return *value != NULL;
}

// The list belongs to the caller. Each id gives at most one signal, so a change of both ports goes
// out as two signals.
void legacy_nat_property_changed_cb(GList *changed_ids)
{
    for (GList *l = changed_ids; l != NULL; l = l->next) {
        guint id = GPOINTER_TO_UINT(l->data);
        const char *property_name = NULL;
        GVariant *value = NULL;
        // Skips this id alone; the rest of the list is still sent.
        if (!changed_entry(id, &property_name, &value))
            continue;
        // Consumes value whether or not sending works, so there is nothing to release on failure.
        if (!upnp_dbus_common_emit_properties_changed(OBJECT_PATH, INTERFACE_NAME, property_name,
                                                      value, UPNP_DBUS_OBJECT_LEGACY_NAT))
            UPNP_LOG_ERROR("%s[UPnP] Failed to emit properties changed for legacy, %d", (int)id);
    }
}

// Must come after the handlers it points to, while they use it through the extern declaration
// above. Refusals are logged as errors here, and a value of the wrong type gets InvalidArgs; the
// UPnP legacy object logs warnings and answers Failed, so the two descriptors are not
// interchangeable.
const UpnpDbusLegacyObject NAT_LEGACY_OBJECT = {
    .bus_name = BUS_NAME,
    .object_path = OBJECT_PATH,
    .interface_name = INTERFACE_NAME,
    .index = UPNP_DBUS_OBJECT_LEGACY_NAT,
    .refusal_level = UPNP_LOG_LEVEL_ERROR,
    .property_refusal_word = "Unrecognized",
    .wrong_type_error = G_DBUS_ERROR_INVALID_ARGS,
    .unknown_method_reply = "Unhandled method call",
    .members = MEMBERS,
    .write = dbus_nat_handle_set_property,
    .introspection = INTROSPECTION,
    .vtable = &DBUS_NAT_VTABLE,
    .watch = upnp_manager_nat_register_property_changed_callback,
    .unwatch = upnp_manager_nat_unregister_property_changed_callback,
    .changed = legacy_nat_property_changed_cb,
};

// Fills in what the plain handler type cannot carry: the descriptor, the record and the ready
// callback. The last two are read when the handler runs, so set-up may store the callback after
// own_name returns.
void dbus_nat_legacy_on_connected(const char *bus_name)
{
    upnp_dbus_legacy_connected(&NAT_LEGACY_OBJECT, _dbus_nat_legacy, bus_name, ready_callback);
}

// Needs the record as well: a reconnect runs the connected handler again with the same one.
void dbus_nat_legacy_on_disconnected(void)
{
    upnp_dbus_legacy_went_down(&NAT_LEGACY_OBJECT, _dbus_nat_legacy, ready_callback);
}

} // namespace

gboolean upnp_dbus_legacy_nat_setup(UpnpDbusReadyCallback callback)
{
    // A failed set-up keeps its record for teardown; a second set-up reuses it.
    if (_dbus_nat_legacy == NULL)
        _dbus_nat_legacy = g_new0(UpnpDbusLegacyRecord, 1);
    if (!upnp_dbus_legacy_own_name(&NAT_LEGACY_OBJECT, dbus_nat_legacy_on_connected,
                                   dbus_nat_legacy_on_disconnected))
        return FALSE;
    // Stored only on success, so a failed set-up reports through its return value. The connected
    // handler runs later on the main loop and finds the callback in place.
    ready_callback = callback;
    return TRUE;
}

void upnp_dbus_legacy_nat_teardown(void)
{
    // Makes a teardown without a set-up, or a second one in a row, do nothing.
    if (_dbus_nat_legacy == NULL)
        return;

    upnp_dbus_legacy_unregister(&NAT_LEGACY_OBJECT, _dbus_nat_legacy);
    // Unlike the UPnP object, values not yet synced are dropped.
    discard_pending();
    // Last, because it takes the addresses of the record and the callback, and unregistering above
    // still needs the record.
    upnp_dbus_legacy_release(&NAT_LEGACY_OBJECT, &_dbus_nat_legacy, &ready_callback);
}
