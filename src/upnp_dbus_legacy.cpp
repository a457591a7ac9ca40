/*
 * Offers two settings as bus properties whose writes are held back until the client calls Sync. A
 * Set passes the shared legacy code and its access check, then lands in a pending cell; Get
 * answers from that cell first and from the manager otherwise. Sync hands the cells to the
 * manager, whose change callback sends PropertiesChanged with the values then in force.
 * LEGACY_OBJECT ties these handlers to the shared code, and the record made by set-up must outlive
 * the registration. Teardown runs one last Sync before it clears the cells.
 */
#include "upnp_dbus_legacy.h"

#include <gio/gio.h>

#include "upnp_dbus_common.h"
#include "upnp_dbus_legacy_shared.h"
#include "upnp_limits.h"
#include "upnp_log.h"
#include "upnp_manager.h"

namespace
{

constexpr const char *BUS_NAME = "com.tesk.UPnP.Legacy";
constexpr const char *OBJECT_PATH = "/com/tesk/UPnP/Legacy";
constexpr const char *INTERFACE_NAME = "com.tesk.Configuration.Legacy";

const char INTROSPECTION[] = R"xml(
<node>
  <!-- Written values wait until Sync hands them to the service, in one go. -->
  <interface name="com.tesk.Configuration.Legacy">
    <annotation name="org.gtk.GDBus.DocString" value="The UPnP settings as properties for older clients; use com.tesk.UPnP instead. Writes wait for Sync, so Get returns a written value before it applies, and no signal tells of it until then."/>
    <annotation name="org.freedesktop.DBus.Deprecated" value="true"/>
    <method name="Sync">
      <annotation name="org.gtk.GDBus.DocString" value="Applies the values written since the last Sync; values the service refuses are dropped without an error; values the settings file cannot take stay written, and the error names them."/>
    </method>
    <property name="FriendlyName" type="ay" access="readwrite">
      <annotation name="org.gtk.GDBus.DocString" value="The friendly name as a zero-terminated byte string; PropertiesChanged carries it as a string (s) once applied."/>
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
    </property>
    <property name="Enabled" type="b" access="readwrite">
      <annotation name="org.gtk.GDBus.DocString" value="Whether the UPnP service is enabled; PropertiesChanged tells of it once applied."/>
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
    </property>
  </interface>
</node>
)xml";

UpnpDbusLegacyRecord *_dbus_legacy = NULL;
UpnpDbusReadyCallback ready_callback = NULL;
// NULL means that nothing is written, which a plain gboolean could not tell from a written FALSE.
// The pending values are owned here and outlive a lost connection; a successful Sync or teardown
// clears them.
gboolean *pending_enabled = NULL;
char *pending_friendlyname = NULL;

// Defined below with the handlers it names.
extern const UpnpDbusLegacyObject LEGACY_OBJECT;

// Returns FALSE so that the write handler can return its result directly; the read handler ignores
// it and returns NULL.
gboolean unknown_property(const char *property_name, GError **error)
{
    UPNP_LOG_WARNING("%s[UPnP] Unrecognized property name: %s", property_name);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY,
                "Unrecognized property name '%s'", property_name);
    return FALSE;
}

// The write of one property, once its Set has passed the access check (the
// method handler takes Properties.Set: the vtable has no set_property).
gboolean dbus_legacy_handle_set_property(const char *property_name, GVariant *value, GError **error)
{
    // The length limit is applied at the write, so the client hears of a long name at once. What
    // the manager itself refuses shows up no earlier than Sync, and then without an error.
    if (g_strcmp0(property_name, "FriendlyName") == 0)
        return upnp_dbus_legacy_write_text(&LEGACY_OBJECT, &pending_friendlyname, value,
                                           UPNP_FRIENDLYNAME_MAX_BYTES, "Friendlyname is too long",
                                           error);
    if (g_strcmp0(property_name, "Enabled") == 0)
        return upnp_dbus_legacy_write_boolean(&LEGACY_OBJECT, &pending_enabled, value, error);
    return unknown_property(property_name, error);
}

GVariant *read_friendlyname(const char *property_name, GError **error)
{
    // A written name wins over the one in force, so a client reads back its own write before Sync.
    const char *name =
        pending_friendlyname != NULL ? pending_friendlyname : upnp_manager_get_friendlyname();
    // The byte string carries its terminating zero: "tv" goes out as the three bytes 0x74 0x76
    // 0x00.
    if (name != NULL)
        return g_variant_new_bytestring(name);
    UPNP_LOG_WARNING("%s[UPnP] Failed to retrieve value for %s", property_name);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "Failed to retrieve '%s'", property_name);
    return NULL;
}

GVariant *dbus_legacy_handle_get_property(GDBusConnection *, const gchar *,
                                          const gchar *object_path, const gchar *interface_name,
                                          const gchar *property_name, GError **error, gpointer)
{
    // Set-up makes the record before it connects, and teardown unregisters the object before it
    // releases the record.
    g_assert(_dbus_legacy != NULL);

    if (!upnp_dbus_legacy_target_ok(&LEGACY_OBJECT, object_path, interface_name, error))
        return NULL;
    if (g_strcmp0(property_name, "FriendlyName") == 0)
        return read_friendlyname(property_name, error);
    if (g_strcmp0(property_name, "Enabled") == 0) {
        gboolean enabled = pending_enabled != NULL ? *pending_enabled : upnp_manager_get_enabled();
        return g_variant_new_boolean(enabled);
    }
    unknown_property(property_name, error);
    return NULL;
}

// Disabling comes before a rename, and a rename before enabling, so the
// service never runs under a name it was not meant to have. Values the manager
// refuses are dropped; values the settings file cannot take stay pending, and
// the answer names them.
gboolean dbus_legacy_sync(GVariant *, GError **error)
{
    // Collects the failures of all steps; one failing step does not keep the later ones from being
    // tried.
    GError *failures = NULL;
    // The state in force picks the order. Enabled, with FALSE and a new name written: the service
    // is disabled, then renamed. Disabled, with TRUE and a new name written: it is renamed, then
    // enabled. A written value equal to the state in force matches neither inner test and is
    // cleared further down.
    if (upnp_manager_get_enabled()) {
        if (pending_enabled != NULL && !*pending_enabled)
            upnp_dbus_legacy_apply_boolean(&pending_enabled, upnp_manager_set_enabled, &failures);
        if (pending_friendlyname != NULL)
            upnp_dbus_legacy_apply_text(&pending_friendlyname, upnp_manager_set_friendlyname,
                                        &failures);
    } else {
        if (pending_friendlyname != NULL)
            upnp_dbus_legacy_apply_text(&pending_friendlyname, upnp_manager_set_friendlyname,
                                        &failures);
        if (pending_enabled != NULL && *pending_enabled)
            upnp_dbus_legacy_apply_boolean(&pending_enabled, upnp_manager_set_enabled, &failures);
    }
    // A written value that is already in force needs no call.
    if (pending_enabled != NULL && *pending_enabled == upnp_manager_get_enabled())
        g_clear_pointer(&pending_enabled, g_free);
    // TRUE also covers values the manager refused, since those are dropped without being added to
    // failures.
    if (failures == NULL)
        return TRUE;
    // Hands the collected error to the caller, so failures must not be freed here; with no error
    // location it is freed by the call.
    g_propagate_error(error, failures);
    return FALSE;
}

// Set is not listed here: writes reach dbus_legacy_handle_set_property through the descriptor's
// write member.
const UpnpDbusMember MEMBERS[] = {
    {"Sync", dbus_legacy_sync},
    {NULL, NULL},
};

void dbus_legacy_handle_method_call(GDBusConnection *, const gchar *sender,
                                    const gchar *object_path, const gchar *interface_name,
                                    const gchar *method_name, GVariant *parameters,
                                    GDBusMethodInvocation *invocation, gpointer)
{
    g_assert(_dbus_legacy != NULL);
    upnp_dbus_legacy_handle_method_call(&LEGACY_OBJECT, sender, object_path, interface_name,
                                        method_name, parameters, invocation);
}

// With no set_property, GDBus passes Properties.Set to the method handler, which is where the
// access check sits. A setter named here would receive writes without passing through it.
const GDBusInterfaceVTable DBUS_LEGACY_VTABLE = {
    dbus_legacy_handle_method_call,
    dbus_legacy_handle_get_property,
    NULL,
    {NULL},
};

// The changed property that one id stands for, with the manager's value;
// FALSE when this id sends nothing.
gboolean changed_entry(int id, const char **property_name, GVariant **value)
{
    if (id == UPNP_PROPERTY_ENABLED) {
        *property_name = "Enabled";
        *value = g_variant_new_boolean(upnp_manager_get_enabled());
        return TRUE;
    }
    if (id == UPNP_PROPERTY_FRIENDLYNAME) {
        // Read from the manager and not from the pending cell, because the signal tells of applied
        // values.
        const char *name = upnp_manager_get_friendlyname();
        if (name == NULL)
            return FALSE;
        // A string here, although Get answers with a byte string.
        *property_name = "FriendlyName";
        *value = g_variant_new_string(name);
        return TRUE;
    }
    UPNP_LOG_WARNING("%s[UPnP] Unhandled property id: %d", id);
    return FALSE;
}

// Sends one signal for each id that yields a value; the ids are stored in the list's data pointers
// themselves, so there is nothing to free per entry.
void legacy_property_changed_cb(GList *changed_ids)
{
    for (GList *l = changed_ids; l != NULL; l = l->next) {
        const char *property_name = NULL;
        GVariant *value = NULL;
        if (!changed_entry(GPOINTER_TO_INT(l->data), &property_name, &value))
            continue;
        // The call consumes value even when it fails, so the error branch must not release it.
        if (!upnp_dbus_common_emit_properties_changed(OBJECT_PATH, INTERFACE_NAME, property_name,
                                                      value, UPNP_DBUS_OBJECT_LEGACY))
            UPNP_LOG_ERROR("%s[UPnP] Failed to emit properties changed for legacy");
    }
}

// The level, wording and error codes of refusals are set per object: a value of the wrong type
// gets Failed here but InvalidArgs from the NAT object, and clients can see the difference.
const UpnpDbusLegacyObject LEGACY_OBJECT = {
    .bus_name = BUS_NAME,
    .object_path = OBJECT_PATH,
    .interface_name = INTERFACE_NAME,
    .index = UPNP_DBUS_OBJECT_LEGACY,
    .refusal_level = G_LOG_LEVEL_WARNING,
    .property_refusal_word = "Invalid",
    .wrong_type_error = G_DBUS_ERROR_FAILED,
    .unknown_method_reply = "Unknown method call",
    .members = MEMBERS,
    .write = dbus_legacy_handle_set_property,
    .introspection = INTROSPECTION,
    .vtable = &DBUS_LEGACY_VTABLE,
    .watch = upnp_manager_register_property_changed_callback,
    .unwatch = upnp_manager_unregister_property_changed_callback,
    .changed = legacy_property_changed_cb,
};

// The handler type carries no user data, so this wrapper supplies the descriptor, the record and
// the callback. The callback is looked up when the handler runs, by which time set-up has stored
// it.
void dbus_legacy_on_connected(const char *bus_name)
{
    upnp_dbus_legacy_connected(&LEGACY_OBJECT, _dbus_legacy, bus_name, ready_callback);
}

void dbus_legacy_on_disconnected(void)
{
    upnp_dbus_legacy_went_down(&LEGACY_OBJECT, _dbus_legacy, ready_callback);
}

} // namespace

gboolean upnp_dbus_legacy_setup(UpnpDbusReadyCallback callback)
{
    // One set-up per teardown: a second one while the record exists trips the assertion.
    g_assert(_dbus_legacy == NULL);
    _dbus_legacy = g_new0(UpnpDbusLegacyRecord, 1);
    if (!upnp_dbus_legacy_own_name(&LEGACY_OBJECT, dbus_legacy_on_connected,
                                   dbus_legacy_on_disconnected)) {
        // Cleared so that set-up can be tried again after a failure without tripping the assertion
        // above.
        g_clear_pointer(&_dbus_legacy, g_free);
        return FALSE;
    }
    ready_callback = callback;
    return TRUE;
}

void upnp_dbus_legacy_teardown(void)
{
    if (_dbus_legacy == NULL)
        return;

    upnp_dbus_legacy_unregister(&LEGACY_OBJECT, _dbus_legacy);
    // What was written and not yet synced is not lost, unless the file cannot take it.
    g_autoptr(GError) failures = NULL;
    // Sync does not look at its parameters, so NULL will do. It returns FALSE only after handing
    // over an error, so failures is set when its message is read.
    if (!dbus_legacy_sync(NULL, &failures))
        UPNP_LOG_ERROR("%s[UPnP] Written legacy values lost at exit: %s", failures->message);
    // What is left could not be stored. The cells outlive the record, so without this a later
    // set-up would start with old writes still pending.
    g_clear_pointer(&pending_enabled, g_free);
    g_clear_pointer(&pending_friendlyname, g_free);
    // Comes last because the steps above still use the record. The next set-up relies on
    // _dbus_legacy being NULL again.
    upnp_dbus_legacy_release(&LEGACY_OBJECT, &_dbus_legacy, &ready_callback);
}
