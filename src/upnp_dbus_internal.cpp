/*
 * Serves the two access-checked bus methods that hand the reached NAT traversal state and the
 * external address to the manager. A call enters at the vtable's method handler, which checks its
 * target, passes it to the access check and, once allowed, finds its handler through MEMBERS.
 * Set-up makes the record and asks for the bus name; registration follows on the main loop when
 * the connection is up, and is built again after each reconnect. The record and the common layer's
 * use end separately: a failed registration drops the first, while the second lasts until
 * teardown.
 */
#include "upnp_dbus_internal.h"

#include <gio/gio.h>

#include "upnp_dbus_common.h"
#include "upnp_log.h"
#include "upnp_manager.h"

namespace
{

constexpr const char *BUS_NAME = "com.tesk.UPnP.Internal";
constexpr const char *OBJECT_PATH = "/com/tesk/UPnP/Internal";
constexpr const char *INTERFACE_NAME = "com.tesk.UPnP.Internal.NATTraversal";

// The names here must match INTERFACE_NAME and MEMBERS: without the interface name the lookup in
// dbus_internal_on_connected drops the object, and a method with no entry in MEMBERS is answered
// with UnknownMethod.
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

// Lives from set-up to teardown, or to a failed registration. It holds one reference to node_info,
// and a registration_id of 0 means that nothing is registered, which is how g_new0 leaves it.
struct UpnpDbusInternal {
    GDBusNodeInfo *node_info;
    guint registration_id;
};

UpnpDbusInternal *_dbus_internal = NULL;
UpnpDbusReadyCallback ready_callback = NULL;
// TRUE from a successful own_name until the common layer's record for this
// object is ended; the object itself may be dropped earlier.
gboolean common_in_use = FALSE;

void reply_error(GDBusMethodInvocation *invocation, GDBusError code, const char *message)
{
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, code, message);
}

gboolean set_active(GVariant *parameters, GError **error)
{
    // g_variant_get needs a value of exactly the format's type, so the type is checked before
    // unpacking.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
        return upnp_dbus_common_refuse_format(error, G_DBUS_ERROR_INVALID_ARGS, "SetActive",
                                              parameters);
    gboolean active = FALSE;
    g_variant_get(parameters, "(b)", &active);
    g_autoptr(GError) failure = NULL;
    if (upnp_manager_nat_set_active(active, &failure))
        return TRUE;
    // The manager fails in two ways: with an error set, which is passed on as a store failure, or
    // without one, which gets the general text below. For active FALSE that text ends in "to
    // inactive".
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
    // "&s" borrows the text from parameters, so address is not freed and must not be used once
    // parameters is gone.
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

const UpnpDbusMember MEMBERS[] = {
    {"SetActive", set_active},
    {"SetExternalIPAddress", set_external_ip_address},
    {NULL, NULL},
};

// Runs once the access check has let the caller through.
void dbus_internal_run_method(GDBusMethodInvocation *invocation, const char *,
                              const char *method_name, GVariant *parameters, gpointer)
{
    if (upnp_dbus_common_run_member(MEMBERS, method_name, parameters, invocation))
        return;
    UPNP_LOG_ERROR("%s[UPnP] Unhandled method: %s", method_name);
    reply_error(invocation, G_DBUS_ERROR_UNKNOWN_METHOD, "Unhandled method call");
}

void dbus_internal_handle_method_call(GDBusConnection *, const gchar *sender,
                                      const gchar *object_path, const gchar *interface_name,
                                      const gchar *method_name, GVariant *parameters,
                                      GDBusMethodInvocation *invocation, gpointer)
{
    // A wrong target is answered here and never reaches the access check. Each path must hand the
    // invocation on or answer it exactly once; after the check is started it belongs to the common
    // layer.
    if (g_strcmp0(object_path, OBJECT_PATH) != 0) {
        UPNP_LOG_ERROR("%s[UPnP] Unrecognized object path: %s", object_path);
        reply_error(invocation, G_DBUS_ERROR_UNKNOWN_OBJECT, "Unrecognized object path");
        return;
    }
    if (g_strcmp0(interface_name, INTERFACE_NAME) != 0) {
        UPNP_LOG_ERROR("%s[UPnP] Unrecognized interface name: %s", interface_name);
        reply_error(invocation, G_DBUS_ERROR_UNKNOWN_INTERFACE, "Unrecognized interface name");
        return;
    }
    upnp_dbus_common_check_auth_async(invocation, sender, interface_name, method_name, parameters,
                                      dbus_internal_run_method, NULL, UPNP_DBUS_OBJECT_INTERNAL);
}

const GDBusInterfaceVTable INTERNAL_VTABLE = {
    dbus_internal_handle_method_call,
    NULL,
    NULL,
    {NULL},
};

// Needs a record. Resetting the id and the node info lets the connected handler fill the same
// record again on the next connection without leaking the old data, and makes a second call
// harmless.
void drop_registration(void)
{
    if (_dbus_internal->registration_id != 0)
        upnp_dbus_common_unregister_object(_dbus_internal->registration_id,
                                           UPNP_DBUS_OBJECT_INTERNAL);
    _dbus_internal->registration_id = 0;
    g_clear_pointer(&_dbus_internal->node_info, g_dbus_node_info_unref);
}

// Drops what the object built. The common layer's record stays: on the
// connected handler's failure paths it is still setting that connection up.
void drop_object(void)
{
    if (_dbus_internal == NULL)
        return;
    drop_registration();
    g_clear_pointer(&_dbus_internal, g_free);
}

void dbus_internal_on_connected(const char *)
{
    // Dropped on an earlier connection's failure path: it stays down.
    if (_dbus_internal == NULL)
        return;
    g_autoptr(GError) error = NULL;
    _dbus_internal->node_info = g_dbus_node_info_new_for_xml(INTROSPECTION, &error);
    if (_dbus_internal->node_info == NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to parse internal introspection XML: %s", error->message);
        drop_object();
        return;
    }

    // Borrowed from node_info, so there is nothing to release, and node_info has to be set for as
    // long as info is used.
    GDBusInterfaceInfo *info =
        g_dbus_node_info_lookup_interface(_dbus_internal->node_info, INTERFACE_NAME);
    if (info == NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Interface '%s' missing from node info", INTERFACE_NAME);
        drop_object();
        return;
    }

    _dbus_internal->registration_id = upnp_dbus_common_register_object(
        OBJECT_PATH, info, &INTERNAL_VTABLE, NULL, NULL, UPNP_DBUS_OBJECT_INTERNAL);
    if (_dbus_internal->registration_id == 0) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to register internal D-Bus API");
        drop_object();
        return;
    }

    // TRUE tells that the object is registered; the bus name is requested after this handler
    // returns. It may be reported again after a reconnect.
    if (ready_callback != NULL)
        ready_callback(TRUE);
}

// The record stays, so that teardown can still drop it. When own_name itself fails, this runs
// before set-up has stored the callback, and the caller learns of it from the return value alone.
void dbus_internal_on_failure(void)
{
    UPNP_LOG_ERROR("%s[UPnP] D-Bus internal failure");
    if (ready_callback != NULL)
        ready_callback(FALSE);
}

// The registration went with the connection; dbus_internal_on_connected
// runs again on the next one.
void dbus_internal_on_disconnected(void)
{
    if (_dbus_internal == NULL)
        return;
    drop_registration();
    if (ready_callback != NULL)
        ready_callback(FALSE);
}

} // namespace

gboolean upnp_dbus_internal_setup(UpnpDbusReadyCallback callback)
{
    // A second set-up keeps the first callback and ignores the new one.
    if (_dbus_internal != NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Internal D-Bus API is already up");
        return TRUE;
    }

    // The record must exist before connecting, since the connected handler takes a missing one to
    // mean that the object was dropped.
    _dbus_internal = g_new0(UpnpDbusInternal, 1);
    upnp_dbus_common_set_disconnected_handler(dbus_internal_on_disconnected,
                                              UPNP_DBUS_OBJECT_INTERNAL);
    if (!upnp_dbus_common_own_name(dbus_internal_on_connected, dbus_internal_on_failure, BUS_NAME,
                                   UPNP_DBUS_OBJECT_INTERNAL)) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to setup internal dbus");
        g_clear_pointer(&_dbus_internal, g_free);
        return FALSE;
    }
    common_in_use = TRUE;
    // Early enough: the connected handler runs from the main loop, after this function has
    // returned.
    ready_callback = callback;
    return TRUE;
}

void upnp_dbus_internal_teardown(void)
{
    // The registration goes while the connection is still there, and the callback is cleared
    // before the common layer's teardown, so nothing that runs during it can report to the caller.
    drop_object();
    ready_callback = NULL;
    // Releases the bus name, the connection and the access-control use, so
    // that a later set-up can own the name again.
    if (common_in_use) {
        common_in_use = FALSE;
        upnp_dbus_common_teardown(UPNP_DBUS_OBJECT_INTERNAL);
    }
}
