#include "upnp_dbus_legacy_nat.h"

#include <gio/gio.h>

#include "upnp_dbus_common.h"
#include "upnp_dbus_object.h"
#include "upnp_dbus_settings.h"
#include "upnp_limits.h"
#include "upnp_log.h"
#include "upnp_manager.h"

namespace
{

constexpr const char *BUS_NAME = "com.tesk.UPnP.NATTraversal.Legacy";
constexpr const char *OBJECT_PATH = "/com/tesk/UPnP/NATTraversal/Legacy";
constexpr const char *INTERFACE_NAME = "com.tesk.Configuration.Legacy";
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

gboolean *pending_enabled = NULL;
gboolean *pending_active = NULL;
char *pending_router = NULL;
char *pending_external_ip_address = NULL;
gint32 *pending_maxport = NULL;
gint32 *pending_minport = NULL;

// Defined below with the rows that name the pending values.
extern const UpnpDbusObject OBJECT;

void apply_port(gint32 **pending, gboolean (*set)(guint port, GError **error), GError **failures)
{
    GError *failure = NULL;
    gboolean taken = set((guint) * *pending, &failure);
    if (upnp_dbus_object_settled(taken, &failure, failures))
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
    gboolean enabled_now = upnp_manager_nat_get_enabled();
    // Its outcome shows again in the last step, which sets the same value.
    if (pending_enabled != NULL && !*pending_enabled && enabled_now)
        upnp_manager_nat_set_enabled(FALSE, NULL);
    if (pending_router != NULL)
        upnp_dbus_object_apply_text(&pending_router, upnp_manager_nat_set_router, &failures);
    if (pending_active != NULL)
        upnp_dbus_object_apply_boolean(&pending_active, upnp_manager_nat_set_active, &failures);
    if (pending_external_ip_address != NULL)
        upnp_dbus_object_apply_text(&pending_external_ip_address,
                                    upnp_manager_nat_set_externalipaddress, &failures);
    if (pending_minport != NULL)
        apply_port(&pending_minport, upnp_manager_nat_set_minport, &failures);
    if (pending_maxport != NULL)
        apply_port(&pending_maxport, upnp_manager_nat_set_maxport, &failures);
    if (pending_enabled != NULL)
        upnp_dbus_object_apply_boolean(&pending_enabled, upnp_manager_nat_set_enabled, &failures);
    if (failures == NULL)
        return TRUE;
    g_propagate_error(error, failures);
    return FALSE;
}

// At teardown: unlike the UPnP object's, values not yet synced are dropped.
void drop_pending(void)
{
    upnp_dbus_object_discard_pending(&OBJECT);
}

const UpnpDbusMethod METHODS[] = {
    {.name = "Sync", .run = dbus_nat_sync, .action = "com.tesk.UPnP.NATTraversal.Legacy.Sync"},
    {},
};

GVariant *read_maxport(void)
{
    return g_variant_new_uint32(upnp_manager_nat_get_maxport());
}

GVariant *read_minport(void)
{
    return g_variant_new_uint32(upnp_manager_nat_get_minport());
}

const UpnpDbusProperty PROPERTIES[] = {
    {.name = "Router",
     .signature = "ay",
     .read = upnp_dbus_read_router,
     .follows = UPNP_DBUS_FOLLOWS(UPNP_NAT_PROPERTY_ROUTER),
     .pending = {.kind = UPNP_DBUS_PENDING_TEXT,
                 .cell = upnp_dbus_pending_cell(&pending_router),
                 .max_bytes = ADDRESS_MAX_BYTES,
                 .refusal = "Invalid router"}},
    {.name = "Enabled",
     .signature = "b",
     .read = upnp_dbus_read_nat_enabled,
     .follows = UPNP_DBUS_FOLLOWS(UPNP_NAT_PROPERTY_ENABLED),
     .pending = {.kind = UPNP_DBUS_PENDING_BOOLEAN,
                 .cell = upnp_dbus_pending_cell(&pending_enabled)}},
    {.name = "Active",
     .signature = "b",
     .read = upnp_dbus_read_nat_active,
     .follows = UPNP_DBUS_FOLLOWS(UPNP_NAT_PROPERTY_ACTIVE),
     .pending = {.kind = UPNP_DBUS_PENDING_BOOLEAN,
                 .cell = upnp_dbus_pending_cell(&pending_active)}},
    {.name = "ExternalIPAddress",
     .signature = "ay",
     .read = upnp_dbus_read_external_ip_address,
     .follows = UPNP_DBUS_FOLLOWS(UPNP_NAT_PROPERTY_EXTERNAL_IP_ADDRESS),
     .pending = {.kind = UPNP_DBUS_PENDING_TEXT,
                 .cell = upnp_dbus_pending_cell(&pending_external_ip_address),
                 .max_bytes = ADDRESS_MAX_BYTES,
                 .refusal = "Invalid ExternalIPAddress"}},
    {.name = "MaxPort",
     .signature = "i",
     .read = read_maxport,
     .follows = UPNP_DBUS_FOLLOWS(UPNP_NAT_PROPERTY_MAXPORT),
     .pending = {.kind = UPNP_DBUS_PENDING_PORT,
                 .cell = upnp_dbus_pending_cell(&pending_maxport),
                 .refusal = "Invalid maxport number"}},
    {.name = "MinPort",
     .signature = "i",
     .read = read_minport,
     .follows = UPNP_DBUS_FOLLOWS(UPNP_NAT_PROPERTY_MINPORT),
     .pending = {.kind = UPNP_DBUS_PENDING_PORT,
                 .cell = upnp_dbus_pending_cell(&pending_minport),
                 .refusal = "Invalid minport number"}},
    {},
};

const UpnpDbusInterface INTERFACES[] = {
    {.name = INTERFACE_NAME,
     .introspection = INTROSPECTION,
     .properties = PROPERTIES,
     .methods = METHODS,
     .store = UPNP_DBUS_STORE_NAT,
     .unknown_get_words = "Unhandled get property name",
     .unknown_id_words = "Unhandled property",
     .emit_failure_words = "properties changed for legacy",
     .emit_failure_names_id = TRUE},
    {},
};

const UpnpDbusObject OBJECT = {
    .index = UPNP_DBUS_OBJECT_LEGACY_NAT,
    .bus_name = BUS_NAME,
    .path = OBJECT_PATH,
    .interfaces = INTERFACES,
    .refusal_level = UPNP_LOG_LEVEL_ERROR,
    .property_refusal_word = "Unrecognized",
    .missing_reply = "Internal error for fetching '%s'",
    .missing_level = UPNP_LOG_LEVEL_ERROR,
    .missing_only_when_asked = TRUE,
    .unknown_method_words = "Unknown method",
    .unknown_method_reply = "Unhandled method call",
    .write_action_prefix = BUS_NAME,
    .wrong_type_error = G_DBUS_ERROR_INVALID_ARGS,
    .unknown_set_words = "Unhandled set property name",
    .setup_failed_words = "Failed to setup dbus legacy",
    .setup_again = UPNP_DBUS_SETUP_AGAIN,
    .failed_setup_stays = TRUE,
    .checks_bus_name = TRUE,
    .parse_failure_words = "Introspection data is null",
    .parse_failure_separator = ": ",
    .register_failure_words = "Failed to register legacy object",
    .register_failure = UPNP_DBUS_REGISTER_FAILURE_SILENT,
    .unregister_failure_words = "Failed to unregister upnp dbus object",
    .settle_pending = drop_pending,
    .reports_teardown = TRUE,
};

} // namespace

gboolean upnp_dbus_legacy_nat_setup(UpnpDbusReadyCallback callback)
{
    return upnp_dbus_object_setup(&OBJECT, callback);
}

void upnp_dbus_legacy_nat_teardown(void)
{
    upnp_dbus_object_teardown(&OBJECT);
}

const UpnpDbusObject *upnp_dbus_legacy_nat_descriptor(void)
{
    return &OBJECT;
}
