#include "upnp_dbus_internal.h"

#include <gio/gio.h>

#include "upnp_dbus_common.h"
#include "upnp_dbus_object.h"
#include "upnp_log.h"
#include "upnp_manager.h"

namespace
{

constexpr const char *BUS_NAME = "com.tesk.UPnP.Internal";
constexpr const char *OBJECT_PATH = "/com/tesk/UPnP/Internal";
constexpr const char *INTERFACE_NAME = "com.tesk.UPnP.Internal.NATTraversal";

const char INTROSPECTION[] = R"xml(
<node name="/com/tesk/UPnP/Internal">
  <!-- The UPnP daemon reports the NAT traversal state it reached. -->
  <interface name="com.tesk.UPnP.Internal.NATTraversal">
    <annotation name="org.gtk.GDBus.DocString" value="Where the UPnP daemon reports its NAT traversal state; not for other clients."/>
    <method name="SetActive">
      <annotation name="org.gtk.GDBus.DocString" value="Reports whether NAT traversal is active."/>
      <arg name="active" type="b" direction="in"/>
    </method>
    <method name="SetExternalIPAddress">
      <annotation name="org.gtk.GDBus.DocString" value="Reports the external IPv4 address in dotted form, or the empty text for none."/>
      <arg name="address" type="s" direction="in"/>
    </method>
  </interface>
</node>
)xml";

gboolean set_active(GVariant *parameters, GError **error)
{
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
        return upnp_dbus_common_refuse_format(error, G_DBUS_ERROR_INVALID_ARGS, "SetActive",
                                              parameters);
    gboolean active = FALSE;
    g_variant_get(parameters, "(b)", &active);
    g_autoptr(GError) failure = NULL;
    if (upnp_manager_nat_set_active(active, &failure))
        return TRUE;
    if (failure != NULL)
        return upnp_dbus_common_refuse_store(error, failure);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "Failed to set NAT traversal to %sactive",
                active ? "" : "in");
    return FALSE;
}

gboolean set_external_ip_address(GVariant *parameters, GError **error)
{
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)")))
        return upnp_dbus_common_refuse_format(error, G_DBUS_ERROR_INVALID_ARGS,
                                              "SetExternalIPAddress", parameters);
    const char *address = NULL;
    g_variant_get(parameters, "(&s)", &address);
    g_autoptr(GError) failure = NULL;
    if (upnp_manager_nat_set_externalipaddress(address, &failure))
        return TRUE;
    if (failure != NULL)
        return upnp_dbus_common_refuse_store(error, failure);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Invalid IPv4 address '%s'",
                address);
    return FALSE;
}

const UpnpDbusMethod METHODS[] = {
    {.name = "SetActive",
     .run = set_active,
     .action = "com.tesk.UPnP.Internal.NATTraversal.SetActive"},
    {.name = "SetExternalIPAddress",
     .run = set_external_ip_address,
     .action = "com.tesk.UPnP.Internal.NATTraversal.SetExternalIPAddress"},
    {},
};

const UpnpDbusInterface INTERFACES[] = {
    {.name = INTERFACE_NAME, .introspection = INTROSPECTION, .methods = METHODS},
    {},
};

const UpnpDbusObject OBJECT = {
    .index = UPNP_DBUS_OBJECT_INTERNAL,
    .bus_name = BUS_NAME,
    .path = OBJECT_PATH,
    .interfaces = INTERFACES,
    .refusal_level = UPNP_LOG_LEVEL_ERROR,
    .unknown_method_words = "Unhandled method",
    .unknown_method_reply = "Unhandled method call",
    .setup_failed_words = "Failed to setup internal dbus",
    .setup_again = UPNP_DBUS_SETUP_ALREADY_UP,
    .already_up_words = "Internal D-Bus API is already up",
    .failure_words = "D-Bus internal failure",
    .parse_failure_words = "Failed to parse internal introspection XML",
    .parse_failure_separator = ": ",
    .register_failure_words = "Failed to register internal D-Bus API",
    .register_failure = UPNP_DBUS_REGISTER_FAILURE_DROP,
};

} // namespace

gboolean upnp_dbus_internal_setup(UpnpDbusReadyCallback callback)
{
    return upnp_dbus_object_setup(&OBJECT, callback);
}

// Also when connecting gave up on the object: its name, connection and
// access-control use are released all the same, so that a later set-up can
// own the name again.
void upnp_dbus_internal_teardown(void)
{
    upnp_dbus_object_teardown(&OBJECT);
}

const UpnpDbusObject *upnp_dbus_internal_descriptor(void)
{
    return &OBJECT;
}
