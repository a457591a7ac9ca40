#pragma once

// The common D-Bus layer's bus half: one private system-bus connection and one
// bus name per D-Bus object, kept in one record per UpnpDbusObjectIndex, and
// the access checks. Its object half (upnp_dbus_object) calls it for the four
// objects' set-up, handlers and teardown; upnp_dbus_common_call_method_sync
// serves synchronous calls to other services (the default name asks through
// upnp_dbus_peer). It owns the connections;
// the object half owns the registrations and introspection data.

#include <gio/gio.h>

#include "upnp_types.h"

typedef enum {
    UPNP_DBUS_OBJECT_PUBLIC = 0,
    UPNP_DBUS_OBJECT_INTERNAL = 1,
    UPNP_DBUS_OBJECT_LEGACY = 2,
    UPNP_DBUS_OBJECT_LEGACY_NAT = 3,
    UPNP_DBUS_OBJECT_COUNT = 4,
} UpnpDbusObjectIndex;

// Runs once the connection is open, before the name is requested: the object
// registers its interfaces here, so they are in place when the name appears.
typedef void (*UpnpDbusConnectedHandler)(const char *bus_name);
// Runs when connecting fails, the name cannot be owned or it is lost later;
// not when a connection that was up closes (that is the disconnected handler).
typedef void (*UpnpDbusFailureHandler)(void);
// Called when the object's connection was lost: its registrations and its
// name are gone. The layer reconnects by itself and then runs the object's
// connected handler again, so the handler undoes what that one did.
typedef void (*UpnpDbusDisconnectedHandler)(void);

// Set it before own_name; cleared like the other handlers when setting up
// fails, and by the teardown.
void upnp_dbus_common_set_disconnected_handler(UpnpDbusDisconnectedHandler handler,
                                               UpnpDbusObjectIndex index);

// Starts connecting and returns: on the main loop the connected handler
// runs, then the name is owned. Also makes the drel_init that the object's
// upnp_dbus_common_teardown releases, so each object pairs them once. FALSE:
// the failure handler has already run. name is borrowed until teardown.
gboolean upnp_dbus_common_own_name(UpnpDbusConnectedHandler connected,
                                   UpnpDbusFailureHandler failure, const char *name,
                                   UpnpDbusObjectIndex index);
// An interface whose vtable has a get_property (and no set_property) gets its
// property reads through the layer, in the order of each caller's calls; for
// an object that keeps its reads (upnp_dbus_common_keep_reads), a Get answered
// once may be answered again on GDBus's worker thread.
guint upnp_dbus_common_register_object(const char *path, GDBusInterfaceInfo *info,
                                       const GDBusInterfaceVTable *vtable, gpointer user_data,
                                       GDestroyNotify user_data_free, UpnpDbusObjectIndex index);
// TRUE without doing anything while the name is not owned: the registration
// then stays until teardown drops the connection.
gboolean upnp_dbus_common_unregister_object(guint registration_id, UpnpDbusObjectIndex index);
// Always consumes parameters (a floating (sa{sv}as) value). Sent whether or
// not the name is owned at that moment, after the object's kept reads are
// dropped.
gboolean upnp_dbus_common_emit_property_changed_signal(const char *path, GVariant *parameters,
                                                       UpnpDbusObjectIndex index);

// PropertiesChanged for one property of interface_name, with no invalidated
// names; consumes value. Inline so that stand-ins of the layer see the very
// body the objects send.
inline gboolean upnp_dbus_common_emit_properties_changed(const char *path,
                                                         const char *interface_name,
                                                         const char *property_name, GVariant *value,
                                                         UpnpDbusObjectIndex index)
{
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&changed, "{sv}", property_name, value);
    GVariant *body = g_variant_new("(s@a{sv}@as)", interface_name, g_variant_builder_end(&changed),
                                   g_variant_new_strv(NULL, 0));
    return upnp_dbus_common_emit_property_changed_signal(path, body, index);
}

// Borrows the public object's connection when it is up; before that (at
// start) it opens a private connection for this call and closes it after.
// Returns a new reference or NULL; always consumes parameters.
GVariant *upnp_dbus_common_call_method_sync(const char *service, const char *path,
                                            const char *interface, const char *method,
                                            GVariant *parameters);
gboolean upnp_dbus_common_check_auth(const char *sender, const char *interface_name,
                                     const char *method_name);
// Runs a call that the access check allowed: owns invocation and answers it.
// interface_name and method_name are those the action was named after;
// user_data is what the caller of the check passed.
typedef void (*UpnpDbusAuthorizedHandler)(GDBusMethodInvocation *invocation,
                                          const char *interface_name, const char *method_name,
                                          GVariant *parameters, gpointer user_data);
// The access check of upnp_dbus_common_check_auth without waiting for it.
// Takes over invocation: an allowed call goes on in authorized (with
// parameters), any other outcome is answered here with AccessDenied
// "Operation not allowed". One caller's calls on one object go on in the
// order they came, and so do its property reads (Get, GetAll), which wait
// behind its calls still being checked; other callers' calls never wait for
// them. A call whose caller left the bus before it was asked about is let go
// unanswered. A user over access control's bound is denied, with one line a
// minute. A check still open when the object is torn down is answered with
// AccessDenied and authorized is not called.
void upnp_dbus_common_check_auth_async(GDBusMethodInvocation *invocation, const char *sender,
                                       const char *interface_name, const char *method_name,
                                       GVariant *parameters, UpnpDbusAuthorizedHandler authorized,
                                       gpointer user_data, UpnpDbusObjectIndex index);
// A counter that moves whenever a value the object's properties show may
// change; read on any thread.
typedef guint (*UpnpDbusGeneration)(void);
// The object's property reads may be answered on GDBus's worker thread with
// the reply last sent to the same read, while generation stays where it was
// then (upnp_dbus_reads). For objects whose reads show nothing but what
// generation follows; set before own_name, until teardown.
void upnp_dbus_common_keep_reads(UpnpDbusGeneration generation, UpnpDbusObjectIndex index);
// Answers the object's open access checks, makes the drel_release that pairs
// with own_name's drel_init, and drops the name and the connection.
void upnp_dbus_common_teardown(UpnpDbusObjectIndex index);
