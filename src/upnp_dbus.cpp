#include "upnp_dbus.h"

#include <gio/gio.h>

#include "upnp_dbus_common.h"
#include "upnp_dbus_object.h"
#include "upnp_dbus_settings.h"
#include "upnp_log.h"
#include "upnp_manager.h"

namespace
{

constexpr const char *BUS_NAME = "com.tesk.UPnP";
constexpr const char *OBJECT_PATH = "/com/tesk/UPnP";
constexpr const char *UPNP_INTERFACE = "com.tesk.UPnP";
constexpr const char *NAT_INTERFACE = "com.tesk.UPnP.NATTraversal";

const char UPNP_INTROSPECTION[] = R"xml(
<node name="/com/tesk/UPnP">
  <!-- The UPnP service: on or off, and the name it announces. -->
  <interface name="com.tesk.UPnP">
    <annotation name="org.gtk.GDBus.DocString" value="The device's UPnP service: whether it runs and the friendly name it announces."/>
    <method name="Enable">
      <annotation name="org.gtk.GDBus.DocString" value="Enables the UPnP service and starts it."/>
    </method>
    <method name="Disable">
      <annotation name="org.gtk.GDBus.DocString" value="Disables the UPnP service and stops it."/>
    </method>
    <method name="SetFriendlyName">
      <annotation name="org.gtk.GDBus.DocString" value="Sets the friendly name the service announces; a name it refuses gives InvalidArgs."/>
      <arg name="friendlyname" type="s" direction="in"/>
    </method>
    <property name="Enabled" type="b" access="read">
      <annotation name="org.gtk.GDBus.DocString" value="Whether the UPnP service is enabled."/>
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="true"/>
    </property>
    <property name="FriendlyName" type="s" access="read">
      <annotation name="org.gtk.GDBus.DocString" value="The name the UPnP service announces on the network."/>
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="true"/>
    </property>
  </interface>
</node>
)xml";

const char NAT_INTROSPECTION[] = R"xml(
<node name="/com/tesk/UPnP">
  <!-- NAT traversal: the wanted settings, and the state the daemon reports
       (Active, ExternalIPAddress). PortRange is (minport, maxport). -->
  <interface name="com.tesk.UPnP.NATTraversal">
    <annotation name="org.gtk.GDBus.DocString" value="NAT traversal of the UPnP service: the wanted settings and the state the UPnP daemon reports."/>
    <method name="Enable">
      <annotation name="org.gtk.GDBus.DocString" value="Enables NAT traversal; an enabled UPnP service is restarted to apply it."/>
    </method>
    <method name="Disable">
      <annotation name="org.gtk.GDBus.DocString" value="Disables NAT traversal; an enabled UPnP service is restarted to apply it."/>
    </method>
    <method name="SetRouter">
      <annotation name="org.gtk.GDBus.DocString" value="Sets the router's IPv4 address in dotted form, or the empty text for none."/>
      <arg name="router" type="s" direction="in"/>
    </method>
    <method name="SetPortRange">
      <annotation name="org.gtk.GDBus.DocString" value="Sets the lowest and highest port to map, each 1 to 65535, minport not above maxport."/>
      <arg name="minport" type="u" direction="in"/>
      <arg name="maxport" type="u" direction="in"/>
    </method>
    <property name="Enabled" type="b" access="read">
      <annotation name="org.gtk.GDBus.DocString" value="Whether NAT traversal is enabled."/>
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="true"/>
    </property>
    <property name="Active" type="b" access="read">
      <annotation name="org.gtk.GDBus.DocString" value="Whether NAT traversal is active, as the UPnP daemon reports it."/>
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="true"/>
    </property>
    <property name="ExternalIPAddress" type="s" access="read">
      <annotation name="org.gtk.GDBus.DocString" value="The external IPv4 address the UPnP daemon reports, or the empty text."/>
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="true"/>
    </property>
    <property name="Router" type="s" access="read">
      <annotation name="org.gtk.GDBus.DocString" value="The router's IPv4 address, or the empty text."/>
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="true"/>
    </property>
    <property name="PortRange" type="(uu)" access="read">
      <annotation name="org.gtk.GDBus.DocString" value="The lowest and highest port to map, as (minport, maxport)."/>
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="true"/>
    </property>
  </interface>
</node>
)xml";

void refuse(GError **error, const char *message)
{
    g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, message);
}

// The manager's answer to one member: FALSE with *failure set is a change the
// file could not take, FALSE alone a refusal of the value.
gboolean accepted(gboolean taken, GError **failure, const char *refusal, GError **error)
{
    if (taken)
        return TRUE;
    if (*failure != NULL)
        return upnp_dbus_common_refuse_store(error, *failure);
    refuse(error, refusal);
    return FALSE;
}

gboolean upnp_disable(GVariant *, GError **error)
{
    g_autoptr(GError) failure = NULL;
    return accepted(upnp_manager_set_enabled(FALSE, &failure), &failure, "Invalid 'enabled' value",
                    error);
}

gboolean upnp_enable(GVariant *, GError **error)
{
    g_autoptr(GError) failure = NULL;
    return accepted(upnp_manager_set_enabled(TRUE, &failure), &failure, "Invalid 'enabled' value",
                    error);
}

gboolean upnp_set_friendlyname(GVariant *parameters, GError **error)
{
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)")))
        return upnp_dbus_common_refuse_format(error, G_DBUS_ERROR_INVALID_ARGS, "FriendlyName",
                                              parameters);
    const char *name = NULL;
    g_variant_get(parameters, "(&s)", &name);
    g_autoptr(GError) failure = NULL;
    return accepted(upnp_manager_set_friendlyname(name, &failure), &failure,
                    "Invalid 'friendlyname' value", error);
}

gboolean nat_disable(GVariant *, GError **error)
{
    g_autoptr(GError) failure = NULL;
    return accepted(upnp_manager_nat_set_enabled(FALSE, &failure), &failure,
                    "Invalid 'enabled' value", error);
}

gboolean nat_enable(GVariant *, GError **error)
{
    g_autoptr(GError) failure = NULL;
    return accepted(upnp_manager_nat_set_enabled(TRUE, &failure), &failure,
                    "Invalid 'enabled' value", error);
}

gboolean nat_set_router(GVariant *parameters, GError **error)
{
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)")))
        return upnp_dbus_common_refuse_format(error, G_DBUS_ERROR_INVALID_ARGS, "Router",
                                              parameters);
    const char *router = NULL;
    g_variant_get(parameters, "(&s)", &router);
    g_autoptr(GError) failure = NULL;
    return accepted(upnp_manager_nat_set_router(router, &failure), &failure,
                    "Invalid 'router' value", error);
}

gboolean nat_set_portrange(GVariant *parameters, GError **error)
{
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)")))
        return upnp_dbus_common_refuse_format(error, G_DBUS_ERROR_INVALID_ARGS, "PortRange",
                                              parameters);
    guint32 min_port = 0;
    guint32 max_port = 0;
    g_variant_get(parameters, "(uu)", &min_port, &max_port);
    g_autoptr(GError) failure = NULL;
    return accepted(upnp_manager_nat_set_portrange(min_port, max_port, &failure), &failure,
                    "Invalid 'portrange' value", error);
}

GVariant *read_portrange(void)
{
    guint min_port = 0;
    guint max_port = 0;
    upnp_manager_nat_get_portrange(&min_port, &max_port);
    return g_variant_new("(uu)", min_port, max_port);
}

const UpnpDbusMethod UPNP_METHODS[] = {
    {.name = "Disable", .run = upnp_disable, .action = "com.tesk.UPnP.Disable"},
    {.name = "Enable", .run = upnp_enable, .action = "com.tesk.UPnP.Enable"},
    {.name = "SetFriendlyName",
     .run = upnp_set_friendlyname,
     .action = "com.tesk.UPnP.SetFriendlyName"},
    {},
};

const UpnpDbusProperty UPNP_PROPERTIES[] = {
    {.name = "Enabled",
     .signature = "b",
     .read = upnp_dbus_read_enabled,
     .follows = UPNP_DBUS_FOLLOWS(UPNP_PROPERTY_ENABLED)},
    {.name = "FriendlyName",
     .signature = "s",
     .read = upnp_dbus_read_friendlyname,
     .follows = UPNP_DBUS_FOLLOWS(UPNP_PROPERTY_FRIENDLYNAME)},
    {},
};

const UpnpDbusMethod NAT_METHODS[] = {
    {.name = "Disable", .run = nat_disable, .action = "com.tesk.UPnP.NATTraversal.Disable"},
    {.name = "Enable", .run = nat_enable, .action = "com.tesk.UPnP.NATTraversal.Enable"},
    {.name = "SetRouter", .run = nat_set_router, .action = "com.tesk.UPnP.NATTraversal.SetRouter"},
    {.name = "SetPortRange",
     .run = nat_set_portrange,
     .action = "com.tesk.UPnP.NATTraversal.SetPortRange"},
    {},
};

// Both port ids are the one PortRange.
const UpnpDbusProperty NAT_PROPERTIES[] = {
    {.name = "Enabled",
     .signature = "b",
     .read = upnp_dbus_read_nat_enabled,
     .follows = UPNP_DBUS_FOLLOWS(UPNP_NAT_PROPERTY_ENABLED)},
    {.name = "Active",
     .signature = "b",
     .read = upnp_dbus_read_nat_active,
     .follows = UPNP_DBUS_FOLLOWS(UPNP_NAT_PROPERTY_ACTIVE)},
    {.name = "ExternalIPAddress",
     .signature = "s",
     .read = upnp_dbus_read_external_ip_address,
     .follows = UPNP_DBUS_FOLLOWS(UPNP_NAT_PROPERTY_EXTERNAL_IP_ADDRESS)},
    {.name = "Router",
     .signature = "s",
     .read = upnp_dbus_read_router,
     .follows = UPNP_DBUS_FOLLOWS(UPNP_NAT_PROPERTY_ROUTER)},
    {.name = "PortRange",
     .signature = "(uu)",
     .read = read_portrange,
     .follows = UPNP_DBUS_FOLLOWS(UPNP_NAT_PROPERTY_MINPORT) |
                UPNP_DBUS_FOLLOWS(UPNP_NAT_PROPERTY_MAXPORT)},
    {},
};

const UpnpDbusInterface INTERFACES[] = {
    {.name = UPNP_INTERFACE,
     .introspection = UPNP_INTROSPECTION,
     .properties = UPNP_PROPERTIES,
     .methods = UPNP_METHODS,
     .store = UPNP_DBUS_STORE_UPNP,
     .unknown_get_words = "Unhandled property name",
     .unknown_id_words = "Unhandled property id",
     .missing_value_words = "Property changed but no value found",
     .emit_failure_words = "properties changed"},
    {.name = NAT_INTERFACE,
     .introspection = NAT_INTROSPECTION,
     .properties = NAT_PROPERTIES,
     .methods = NAT_METHODS,
     .store = UPNP_DBUS_STORE_NAT,
     .unknown_get_words = "Unhandled get property name",
     .unknown_id_words = "Unhandled NAT property id",
     .missing_value_words = "NAT property changed but no value found",
     .emit_failure_words = "NAT properties changed"},
    {},
};

const UpnpDbusObject OBJECT = {
    .index = UPNP_DBUS_OBJECT_PUBLIC,
    .bus_name = BUS_NAME,
    .path = OBJECT_PATH,
    .interfaces = INTERFACES,
    .refusal_level = UPNP_LOG_LEVEL_ERROR,
    .property_refusal_word = "Unrecognized",
    .missing_reply = "Failed to get '%s' value",
    .unknown_method_words = "Unknown method",
    .unknown_method_reply = "Unhandled method call",
    .refusal_prefix = "Method call failed: ",
    .setup_failed_words = "Failed to setup dbus",
    .failure_words = "D-Bus failure",
    .parse_failure_words = "Failed to read introspect",
    .parse_failure_separator = " ",
    .register_failure_words = "Failed to register base interface for upnp object",
    .register_failure = UPNP_DBUS_REGISTER_FAILURE_NOT_READY,
    .teardown_unset_words = "upnp not initialized when torn down",
    .reports_teardown = TRUE,
};

} // namespace

gboolean upnp_dbus_setup(UpnpDbusReadyCallback callback)
{
    return upnp_dbus_object_setup(&OBJECT, callback);
}

void upnp_dbus_teardown(void)
{
    upnp_dbus_object_teardown(&OBJECT);
}

const UpnpDbusObject *upnp_dbus_descriptor(void)
{
    return &OBJECT;
}
