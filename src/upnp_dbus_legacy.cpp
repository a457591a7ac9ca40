#include "upnp_dbus_legacy.h"

#include <gio/gio.h>

#include "upnp_dbus_common.h"
#include "upnp_dbus_object.h"
#include "upnp_dbus_settings.h"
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

gboolean *pending_enabled = NULL;
char *pending_friendlyname = NULL;

// Disabling comes before a rename, and a rename before enabling, so the
// service never runs under a name it was not meant to have. Values the manager
// refuses are dropped; values the settings file cannot take stay pending, and
// the answer names them.
gboolean dbus_legacy_sync(GVariant *, GError **error)
{
    GError *failures = NULL;
    if (upnp_manager_get_enabled()) {
        if (pending_enabled != NULL && !*pending_enabled)
            upnp_dbus_object_apply_boolean(&pending_enabled, upnp_manager_set_enabled, &failures);
        if (pending_friendlyname != NULL)
            upnp_dbus_object_apply_text(&pending_friendlyname, upnp_manager_set_friendlyname,
                                        &failures);
    } else {
        if (pending_friendlyname != NULL)
            upnp_dbus_object_apply_text(&pending_friendlyname, upnp_manager_set_friendlyname,
                                        &failures);
        if (pending_enabled != NULL && *pending_enabled)
            upnp_dbus_object_apply_boolean(&pending_enabled, upnp_manager_set_enabled, &failures);
    }
    // A written value that is already in force needs no call.
    if (pending_enabled != NULL && *pending_enabled == upnp_manager_get_enabled())
        g_clear_pointer(&pending_enabled, g_free);
    if (failures == NULL)
        return TRUE;
    g_propagate_error(error, failures);
    return FALSE;
}

// Defined below with the rows that name the pending values.
extern const UpnpDbusObject OBJECT;

// At teardown: what was written and not yet synced is not lost, unless the
// file cannot take it.
void apply_pending(void)
{
    g_autoptr(GError) failures = NULL;
    if (!dbus_legacy_sync(NULL, &failures))
        UPNP_LOG_ERROR("%s[UPnP] Written legacy values lost at exit: %s", failures->message);
    upnp_dbus_object_discard_pending(&OBJECT);
}

const UpnpDbusMethod METHODS[] = {
    {.name = "Sync", .run = dbus_legacy_sync, .action = "com.tesk.UPnP.Legacy.Sync"},
    {},
};

const UpnpDbusProperty PROPERTIES[] = {
    {.name = "FriendlyName",
     .signature = "ay",
     .read = upnp_dbus_read_friendlyname,
     .follows = UPNP_DBUS_FOLLOWS(UPNP_PROPERTY_FRIENDLYNAME),
     .pending = {.kind = UPNP_DBUS_PENDING_TEXT,
                 .cell = upnp_dbus_pending_cell(&pending_friendlyname),
                 .max_bytes = UPNP_FRIENDLYNAME_MAX_BYTES,
                 .refusal = "Friendlyname is too long"}},
    {.name = "Enabled",
     .signature = "b",
     .read = upnp_dbus_read_enabled,
     .follows = UPNP_DBUS_FOLLOWS(UPNP_PROPERTY_ENABLED),
     .pending = {.kind = UPNP_DBUS_PENDING_BOOLEAN,
                 .cell = upnp_dbus_pending_cell(&pending_enabled)}},
    {},
};

const UpnpDbusInterface INTERFACES[] = {
    {.name = INTERFACE_NAME,
     .introspection = INTROSPECTION,
     .properties = PROPERTIES,
     .methods = METHODS,
     .store = UPNP_DBUS_STORE_UPNP,
     .unknown_get_words = "Unrecognized property name",
     .unknown_id_words = "Unhandled property id",
     .emit_failure_words = "properties changed for legacy"},
    {},
};

const UpnpDbusObject OBJECT = {
    .index = UPNP_DBUS_OBJECT_LEGACY,
    .bus_name = BUS_NAME,
    .path = OBJECT_PATH,
    .interfaces = INTERFACES,
    .refusal_level = G_LOG_LEVEL_WARNING,
    .property_refusal_word = "Invalid",
    .missing_reply = "Failed to retrieve '%s'",
    .missing_level = G_LOG_LEVEL_WARNING,
    .unknown_method_words = "Unknown method",
    .unknown_method_reply = "Unknown method call",
    .write_action_prefix = BUS_NAME,
    .wrong_type_error = G_DBUS_ERROR_FAILED,
    .unknown_set_words = "Unrecognized property name",
    .setup_failed_words = "Failed to setup dbus legacy",
    .checks_bus_name = TRUE,
    .parse_failure_words = "Introspection data is null",
    .parse_failure_separator = ": ",
    .register_failure_words = "Failed to register legacy object",
    .register_failure = UPNP_DBUS_REGISTER_FAILURE_SILENT,
    .unregister_failure_words = "Failed to unregister upnp dbus object",
    .settle_pending = apply_pending,
    .reports_teardown = TRUE,
};

} // namespace

gboolean upnp_dbus_legacy_setup(UpnpDbusReadyCallback callback)
{
    return upnp_dbus_object_setup(&OBJECT, callback);
}

void upnp_dbus_legacy_teardown(void)
{
    upnp_dbus_object_teardown(&OBJECT);
}

const UpnpDbusObject *upnp_dbus_legacy_descriptor(void)
{
    return &OBJECT;
}
