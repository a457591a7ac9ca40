/*
 * Puts the UPnP manager on the system bus as one object with two interfaces, translating between
 * D-Bus messages and manager calls. A method call passes the path and interface checks, then an
 * asynchronous access check, and then runs a handler from a member table; property reads and
 * change signals fetch their values from the manager at that moment. Set-up allocates the shared
 * state before asking for the bus name, because the connected handler fills it with registrations.
 * A lost connection empties that state but keeps it, so the same handler can fill it again on the
 * next connection. Teardown undoes the registrations first and frees the state last.
 */
#include "upnp_dbus.h"

#include <gio/gio.h>

#include "upnp_dbus_common.h"
#include "upnp_log.h"
#include "upnp_manager.h"

namespace
{

// Equal in text to UPNP_INTERFACE but separate in use: this one is requested from the bus, the
// other is compared with incoming calls and named in signals.
constexpr const char *BUS_NAME = "com.tesk.UPnP";
constexpr const char *OBJECT_PATH = "/com/tesk/UPnP";
constexpr const char *UPNP_INTERFACE = "com.tesk.UPnP";
constexpr const char *NAT_INTERFACE = "com.tesk.UPnP.NATTraversal";

// The member names here are matched as plain strings by UPNP_MEMBERS, get_upnp_property() and
// changed_entry(), so a rename or a new member has to be made in those places too. GDBus turns
// away methods that are not declared here before they reach the handlers.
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

// PortRange is one property although the manager reports its two ends under separate ids;
// nat_changed_entry() joins them. The node holds a single interface because
// dbus_register_interface() registers just the first one.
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

// Lives from set-up to teardown, across reconnects. The lists are filled for each connection and
// emptied when it is lost.
struct UpnpDbus {
    GList *node_infos;       // GDBusNodeInfo *, newest first, one reference each
    GList *registration_ids; // GUINT_TO_POINTER ids, newest first
};

// Non-NULL marks the object as set up: set-up asserts that it is NULL, and teardown returns early
// when it is.
UpnpDbus *_dbus = NULL;
// Stays NULL until the first set-up has succeeded, so the handlers test it before calling.
UpnpDbusReadyCallback ready_callback = NULL;

// The G_DBUS_ERROR domain matters: dbus_run_member() passes on the code alone and assumes that
// domain.
void refuse(GError **error, const char *message)
{
    g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, message);
}

// The manager's answer to one member: FALSE with *failure set is a change the
// file could not take, FALSE alone a refusal of the value.
gboolean accepted(gboolean taken, GError **failure, const char *refusal, GError **error)
{
    // The handlers pass &failure and not failure because C++ does not fix the order in which
    // arguments are evaluated. Read by value, it could be fetched while still NULL, before the
    // manager call had set it; through the pointer it is read here, after that call has returned.
    if (taken)
        return TRUE;
    // Tested before the plain refusal, so that a value the manager accepted but could not store is
    // not reported to the caller as invalid.
    if (*failure != NULL)
        return upnp_dbus_common_refuse_store(error, *failure);
    refuse(error, refusal);
    return FALSE;
}

// Like the other member handlers, must set *error whenever it returns FALSE, since
// dbus_run_member() then reads it without a NULL check. The method takes no arguments, so the
// parameters are ignored.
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
    // g_variant_get() needs a value that fits its format string, so the type is settled first.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)")))
        return upnp_dbus_common_refuse_format(error, G_DBUS_ERROR_INVALID_ARGS, "FriendlyName",
                                              parameters);
    const char *name = NULL;
    // With "&s" the name points into parameters and is not freed here; it is valid only while
    // parameters is.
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
    // Checks the type alone. Whether the text is acceptable as a router is the manager's decision,
    // and its FALSE without a failure becomes InvalidArgs with the text given below.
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
    // Full 32-bit variables, as "u" writes that many bits. They also keep an excessive port
    // visible: 70000 stays 70000 for the manager to judge, where 16 bits would have turned it into
    // 4464.
    guint32 min_port = 0;
    guint32 max_port = 0;
    g_variant_get(parameters, "(uu)", &min_port, &max_port);
    g_autoptr(GError) failure = NULL;
    return accepted(upnp_manager_nat_set_portrange(min_port, max_port, &failure), &failure,
                    "Invalid 'portrange' value", error);
}

// Looked up in this order.
const UpnpDbusMember UPNP_MEMBERS[] = {
    {"Disable", upnp_disable},
    {"Enable", upnp_enable},
    {"SetFriendlyName", upnp_set_friendlyname},
    {NULL, NULL},
};

// The lookup is given no row count, so the NULL row has to stay last. A method declared in the XML
// but absent here passes the access check and is then answered UnknownMethod.
const UpnpDbusMember NAT_MEMBERS[] = {
    {"Disable", nat_disable},
    {"Enable", nat_enable},
    {"SetRouter", nat_set_router},
    {"SetPortRange", nat_set_portrange},
    {NULL, NULL},
};

// Serves twice per call: as the test for a known interface before the access check, and as the
// source of the table after it. NULL means the interface is unknown.
const UpnpDbusMember *members_of(const char *interface_name)
{
    if (g_strcmp0(interface_name, UPNP_INTERFACE) == 0)
        return UPNP_MEMBERS;
    if (g_strcmp0(interface_name, NAT_INTERFACE) == 0)
        return NAT_MEMBERS;
    return NULL;
}

// Runs once the access check has let the caller through.
void dbus_run_member(GDBusMethodInvocation *invocation, const char *interface_name,
                     const char *method_name, GVariant *parameters, gpointer)
{
    const UpnpDbusMember *member =
        upnp_dbus_common_find_member(members_of(interface_name), method_name);
    // Comes after the access check, so a caller without the right to the method gets AccessDenied
    // and does not reach this answer.
    if (member == NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Unknown method: %s", method_name);
        g_dbus_method_invocation_return_error_literal(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "Unhandled method call");
        return;
    }

    g_autoptr(GError) error = NULL;
    if (member->run(parameters, &error)) {
        // NULL sends an empty reply. Answering uses up the invocation, so each path through this
        // function answers once and then leaves it alone.
        g_dbus_method_invocation_return_value(invocation, NULL);
        return;
    }
    // Keeps the handler's code and prefixes its text. A router the manager refuses arrives as
    // InvalidArgs with "Method call failed: Invalid 'router' value".
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, error->code,
                                          "Method call failed: %s", error->message);
}

void dbus_handle_method_call(GDBusConnection *, const gchar *sender, const gchar *object_path,
                             const gchar *interface_name, const gchar *method_name,
                             GVariant *parameters, GDBusMethodInvocation *invocation, gpointer)
{
    // Calls are expected only between set-up and teardown; teardown takes the registrations off
    // before it frees the state.
    g_assert(_dbus != NULL);

    if (g_strcmp0(object_path, OBJECT_PATH) != 0) {
        UPNP_LOG_ERROR("%s[UPnP] Unrecognized object path: %s", object_path);
        g_dbus_method_invocation_return_error_literal(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "Unrecognized object path");
        return;
    }
    if (members_of(interface_name) == NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Unrecognized interface name: %s", interface_name);
        g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR,
                                                      G_DBUS_ERROR_UNKNOWN_INTERFACE,
                                                      "Unrecognized interface name");
        return;
    }
    // Returns before the call has run. The common layer copies the names, holds the parameters and
    // checks the action made of interface and method, such as
    // com.tesk.UPnP.NATTraversal.SetRouter. It then runs dbus_run_member() or denies the call,
    // keeping one caller's calls in their order of arrival.
    upnp_dbus_common_check_auth_async(invocation, sender, interface_name, method_name, parameters,
                                      dbus_run_member, NULL, UPNP_DBUS_OBJECT_PUBLIC);
}

// Separates a missing value from an empty one: "" is returned as a string, while NULL becomes an
// error. During GetAll the common layer passes no error pointer and leaves such a property out of
// the reply.
GVariant *string_or_fail(const char *value, const char *property_name, GError **error)
{
    if (value != NULL)
        return g_variant_new_string(value);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "Failed to get '%s' value",
                property_name);
    return NULL;
}

// Returns a new floating value, which the common layer takes over, or NULL with *error set.
GVariant *get_upnp_property(const char *property_name, GError **error)
{
    if (g_strcmp0(property_name, "FriendlyName") == 0)
        return string_or_fail(upnp_manager_get_friendlyname(), property_name, error);
    if (g_strcmp0(property_name, "Enabled") == 0)
        return g_variant_new_boolean(upnp_manager_get_enabled());

    UPNP_LOG_WARNING("%s[UPnP] Unhandled property name: %s", property_name);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY,
                "Unrecognized property name '%s'", property_name);
    return NULL;
}

GVariant *get_nat_property(const char *property_name, GError **error)
{
    if (g_strcmp0(property_name, "Enabled") == 0)
        return g_variant_new_boolean(upnp_manager_nat_get_enabled());
    if (g_strcmp0(property_name, "Active") == 0)
        return g_variant_new_boolean(upnp_manager_nat_get_active());
    if (g_strcmp0(property_name, "ExternalIPAddress") == 0)
        return string_or_fail(upnp_manager_nat_get_externalIPaddress(), property_name, error);
    if (g_strcmp0(property_name, "Router") == 0)
        return string_or_fail(upnp_manager_nat_get_router(), property_name, error);
    if (g_strcmp0(property_name, "PortRange") == 0) {
        guint min_port = 0;
        guint max_port = 0;
        upnp_manager_nat_get_portrange(&min_port, &max_port);
        // Has to agree with the "(uu)" declared in the XML: the common layer sends read replies
        // without comparing them with the declared type, so a mismatch would go out unnoticed.
        return g_variant_new("(uu)", min_port, max_port);
    }

    UPNP_LOG_WARNING("%s[UPnP] Unhandled get property name: %s", property_name);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY,
                "Unrecognized property name '%s'", property_name);
    return NULL;
}

GVariant *dbus_handle_get_property(GDBusConnection *, const gchar *, const gchar *object_path,
                                   const gchar *interface_name, const gchar *property_name,
                                   GError **error, gpointer)
{
    if (g_strcmp0(object_path, OBJECT_PATH) != 0) {
        UPNP_LOG_ERROR("%s[UPnP] Unrecognized object path: %s", object_path);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "Invalid object path '%s'",
                    object_path);
        return NULL;
    }
    if (g_strcmp0(interface_name, UPNP_INTERFACE) == 0)
        return get_upnp_property(property_name, error);
    if (g_strcmp0(interface_name, NAT_INTERFACE) == 0)
        return get_nat_property(property_name, error);

    UPNP_LOG_ERROR("%s[UPnP] Unrecognized interface name: %s", interface_name);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE, "Invalid interface name '%s'",
                interface_name);
    return NULL;
}

// With a getter but no setter, the common layer registers its own table in front of this one. A
// read then waits behind the same caller's earlier calls, so a Get sent right after SetRouter is
// answered once that call has been handled. Adding a setter would switch this ordering off.
const GDBusInterfaceVTable DBUS_VTABLE = {
    dbus_handle_method_call,
    dbus_handle_get_property,
    NULL,
    {NULL},
};

// The changed property that one UPnP id stands for, with the manager's value;
// FALSE when this id sends nothing.
gboolean changed_entry(int id, const char **property_name, GVariant **value)
{
    if (id == UPNP_PROPERTY_ENABLED) {
        *property_name = "Enabled";
        *value = g_variant_new_boolean(upnp_manager_get_enabled());
        return TRUE;
    }
    if (id == UPNP_PROPERTY_FRIENDLYNAME) {
        const char *name = upnp_manager_get_friendlyname();
        if (name == NULL) {
            UPNP_LOG_WARNING("%s[UPnP] Property changed but no value found: %d", id);
            return FALSE;
        }
        *property_name = "FriendlyName";
        *value = g_variant_new_string(name);
        return TRUE;
    }
    UPNP_LOG_WARNING("%s[UPnP] Unhandled property id: %d", id);
    // Aborts the process, so an id the manager may report needs its branch above before it is
    // first sent.
    g_assert_not_reached();
}

// Sends one signal per id. The value is read here and not carried in the list, so an id listed
// twice sends the current value twice. A failed signal is logged and the remaining ids still go
// out.
void property_changed_cb(GList *changed_ids)
{
    for (GList *l = changed_ids; l != NULL; l = l->next) {
        const char *property_name = NULL;
        GVariant *value = NULL;
        if (!changed_entry(GPOINTER_TO_INT(l->data), &property_name, &value))
            continue;
        if (!upnp_dbus_common_emit_properties_changed(OBJECT_PATH, UPNP_INTERFACE, property_name,
                                                      value, UPNP_DBUS_OBJECT_PUBLIC))
            UPNP_LOG_ERROR("%s[UPnP] Failed to emit properties changed");
    }
}

// The NAT property that one id stands for, with the manager's value; FALSE
// when this id sends nothing. Both port ids stand for the one PortRange.
gboolean nat_changed_entry(guint id, gboolean *port_range_sent, const char **property_name,
                           GVariant **value)
{
    switch (id) {
    case UPNP_NAT_PROPERTY_ENABLED:
        *property_name = "Enabled";
        *value = g_variant_new_boolean(upnp_manager_nat_get_enabled());
        return TRUE;
    case UPNP_NAT_PROPERTY_ACTIVE:
        *property_name = "Active";
        *value = g_variant_new_boolean(upnp_manager_nat_get_active());
        return TRUE;
    case UPNP_NAT_PROPERTY_ROUTER:
    case UPNP_NAT_PROPERTY_EXTERNAL_IP_ADDRESS: {
        // The two text properties share one branch; this flag picks both the getter and the
        // property name, so the two cannot get out of step.
        gboolean router = id == UPNP_NAT_PROPERTY_ROUTER;
        const char *text =
            router ? upnp_manager_nat_get_router() : upnp_manager_nat_get_externalIPaddress();
        if (text == NULL) {
            UPNP_LOG_WARNING("%s[UPnP] NAT property changed but no value found: %d", (int)id);
            return FALSE;
        }
        *property_name = router ? "Router" : "ExternalIPAddress";
        *value = g_variant_new_string(text);
        return TRUE;
    }
    case UPNP_NAT_PROPERTY_MAXPORT:
    case UPNP_NAT_PROPERTY_MINPORT:
        // The first port id sends both ends and the second sends nothing. If a change to 3000 and
        // 4000 lists both ids, one signal carries (3000, 4000). The flag is set before the signal
        // is sent, so a failed one is not tried again for the second id.
        if (*port_range_sent)
            return FALSE;
        *port_range_sent = TRUE;
        *property_name = "PortRange";
        *value =
            g_variant_new("(uu)", upnp_manager_nat_get_minport(), upnp_manager_nat_get_maxport());
        return TRUE;
    default:
        UPNP_LOG_WARNING("%s[UPnP] Unhandled NAT property id: %d", (int)id);
        g_assert_not_reached();
    }
}

void property_nat_changed_cb(GList *changed_ids)
{
    // Starts afresh for each list, so that merging the port ids of one change does not silence the
    // next.
    gboolean port_range_sent = FALSE;
    for (GList *l = changed_ids; l != NULL; l = l->next) {
        const char *property_name = NULL;
        GVariant *value = NULL;
        if (!nat_changed_entry(GPOINTER_TO_UINT(l->data), &port_range_sent, &property_name, &value))
            continue;
        // The interface name is what tells this "Enabled" from the one in property_changed_cb(),
        // as both come from the same path.
        if (!upnp_dbus_common_emit_properties_changed(OBJECT_PATH, NAT_INTERFACE, property_name,
                                                      value, UPNP_DBUS_OBJECT_PUBLIC))
            UPNP_LOG_ERROR("%s[UPnP] Failed to emit NAT properties changed");
    }
}

gboolean dbus_register_interface(const char *introspection)
{
    g_autoptr(GError) error = NULL;
    GDBusNodeInfo *node_info = g_dbus_node_info_new_for_xml(introspection, &error);
    if (node_info == NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to read introspect %s", error->message);
        return FALSE;
    }
    // Stored before registering, so that dbus_drop_registrations() also releases it when the
    // registration below fails.
    _dbus->node_infos = g_list_prepend(_dbus->node_infos, node_info);

    guint id = upnp_dbus_common_register_object(OBJECT_PATH, node_info->interfaces[0], &DBUS_VTABLE,
                                                _dbus, NULL, UPNP_DBUS_OBJECT_PUBLIC);
    // Zero stands for failure and is not stored, so the list holds only ids that can be
    // unregistered.
    if (id == 0) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to register base interface for upnp object");
        return FALSE;
    }
    _dbus->registration_ids = g_list_prepend(_dbus->registration_ids, GUINT_TO_POINTER(id));
    return TRUE;
}

void dbus_on_connected(const char *)
{
    // Both results are kept in variables before they are combined: one interface failing does not
    // prevent the other from being tried, but ready is reported as TRUE only when both succeeded.
    gboolean upnp_registered = dbus_register_interface(UPNP_INTROSPECTION);
    gboolean nat_registered = dbus_register_interface(NAT_INTROSPECTION);
    upnp_manager_register_property_changed_callback(property_changed_cb);
    upnp_manager_nat_register_property_changed_callback(property_nat_changed_cb);
    // Kept as the last step because the callback may tear the object down, which frees _dbus.
    if (ready_callback != NULL)
        ready_callback(upnp_registered && nat_registered);
}

// Does not undo registrations, since the name can be lost while the connection lives on. After a
// lost connection it follows dbus_on_disconnected(), so the ready callback then hears FALSE twice
// and has to cope with that.
void dbus_on_failure(void)
{
    UPNP_LOG_ERROR("%s[UPnP] D-Bus failure");
    if (ready_callback != NULL)
        ready_callback(FALSE);
}

void unregister_one(gpointer id, gpointer)
{
    // Does nothing when the connection is gone or the name is not owned. In the second case the
    // registration stays on the connection until the common layer drops that connection.
    upnp_dbus_common_unregister_object(GPOINTER_TO_UINT(id), UPNP_DBUS_OBJECT_PUBLIC);
}

// Undoes dbus_on_connected: its change callbacks, registrations and
// introspection data.
void dbus_drop_registrations(void)
{
    // Change callbacks go first, so that a change reported by the manager no longer leads to a
    // signal from an object being taken apart.
    upnp_manager_unregister_property_changed_callback(property_changed_cb);
    upnp_manager_nat_unregister_property_changed_callback(property_nat_changed_cb);

    g_list_foreach(_dbus->registration_ids, unregister_one, NULL);
    // Leaves the list NULL, because this function runs twice in a row when teardown comes after a
    // lost connection and before the next one; the second pass then finds nothing to release.
    g_clear_pointer(&_dbus->registration_ids, g_list_free);
    g_list_free_full(g_steal_pointer(&_dbus->node_infos), (GDestroyNotify)g_dbus_node_info_unref);
}

// The connection is gone with everything on it; dbus_on_connected runs
// again on the next one.
void dbus_on_disconnected(void)
{
    // Done before reporting, since the ready callback may itself tear the object down and free the
    // state used here.
    dbus_drop_registrations();
    if (ready_callback != NULL)
        ready_callback(FALSE);
}

} // namespace

// TRUE means that connecting has begun, not that the object is on the bus; that outcome arrives
// later through the callback. FALSE leaves nothing allocated here, so set-up can be tried again.
gboolean upnp_dbus_setup(UpnpDbusReadyCallback callback)
{
    g_assert(_dbus == NULL);
    _dbus = g_new0(UpnpDbus, 1);
    // Set ahead of the name request so that it is in place for the first connection. If that
    // request fails, the common layer clears it again.
    upnp_dbus_common_set_disconnected_handler(dbus_on_disconnected, UPNP_DBUS_OBJECT_PUBLIC);
    if (!upnp_dbus_common_own_name(dbus_on_connected, dbus_on_failure, BUS_NAME,
                                   UPNP_DBUS_OBJECT_PUBLIC)) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to setup dbus");
        g_clear_pointer(&_dbus, g_free);
        return FALSE;
    }
    // Assigned after the request on purpose of order: a request that fails at once calls
    // dbus_on_failure() before returning, and a first set-up then reports by its FALSE result
    // alone. Connecting completes later from the main loop, when the callback is already in place.
    ready_callback = callback;
    return TRUE;
}

void upnp_dbus_teardown(void)
{
    if (_dbus == NULL) {
        UPNP_LOG_WARNING("%s[UPnP] upnp not initialized when torn down");
        return;
    }
    // Needs the connection, which the common teardown below drops; afterwards there would be
    // nothing left to unregister from.
    dbus_drop_registrations();

    upnp_dbus_common_report_torn_down(&ready_callback);
    // Denies the calls still waiting for their access check and removes leftover registrations.
    // These carry _dbus as their user data, which is why it is freed only after this.
    upnp_dbus_common_teardown(UPNP_DBUS_OBJECT_PUBLIC);
    g_clear_pointer(&_dbus, g_free);
}
