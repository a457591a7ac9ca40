#pragma once

#include <gio/gio.h>

typedef enum {
    UPNP_DBUS_OBJECT_PUBLIC = 0,
    UPNP_DBUS_OBJECT_INTERNAL = 1,
    UPNP_DBUS_OBJECT_LEGACY = 2,
    UPNP_DBUS_OBJECT_LEGACY_NAT = 3,
    UPNP_DBUS_OBJECT_COUNT = 4,
} UpnpDbusObjectIndex;

typedef void (*UpnpDbusConnectedHandler)(const char *bus_name);
typedef void (*UpnpDbusFailureHandler)(void);
// Called when the object's connection was lost: its registrations and its
// name are gone. The layer reconnects by itself and then runs the object's
// connected handler again, so the handler undoes what that one did.
typedef void (*UpnpDbusDisconnectedHandler)(void);

// Set it before own_name; cleared like the other handlers when setting up
// fails, and by the teardown.
void upnp_dbus_common_set_disconnected_handler(UpnpDbusDisconnectedHandler handler,
                                               UpnpDbusObjectIndex index);

gboolean upnp_dbus_common_own_name(UpnpDbusConnectedHandler connected,
                                   UpnpDbusFailureHandler failure, const char *name,
                                   UpnpDbusObjectIndex index);
guint upnp_dbus_common_register_object(const char *path, GDBusInterfaceInfo *info,
                                       const GDBusInterfaceVTable *vtable, gpointer user_data,
                                       GDestroyNotify user_data_free, UpnpDbusObjectIndex index);
gboolean upnp_dbus_common_unregister_object(guint registration_id, UpnpDbusObjectIndex index);
// Always consumes parameters (a floating (sa{sv}as) value).
gboolean upnp_dbus_common_emit_property_changed_signal(const char *path, GVariant *parameters,
                                                       UpnpDbusObjectIndex index);
// Returns a new reference or NULL; always consumes parameters.
GVariant *upnp_dbus_common_call_method_sync(const char *service, const char *path,
                                            const char *interface, const char *method,
                                            GVariant *parameters);
gboolean upnp_dbus_common_check_auth(const char *sender, const char *interface_name,
                                     const char *method_name);
// Runs a call that the access check allowed: owns invocation and answers it.
// interface_name and method_name are those the action was named after.
typedef void (*UpnpDbusAuthorizedHandler)(GDBusMethodInvocation *invocation,
                                          const char *interface_name, const char *method_name,
                                          GVariant *parameters);
// The access check of upnp_dbus_common_check_auth without waiting for it.
// Takes over invocation: an allowed call goes on in authorized (with
// parameters), any other outcome is answered here with AccessDenied
// "Operation not allowed". One caller's calls on one object go on in the
// order they came; other callers' calls never wait for them. A check still
// open when the object is torn down is answered the same way and authorized
// is not called.
void upnp_dbus_common_check_auth_async(GDBusMethodInvocation *invocation, const char *sender,
                                       const char *interface_name, const char *method_name,
                                       GVariant *parameters, UpnpDbusAuthorizedHandler authorized,
                                       UpnpDbusObjectIndex index);
void upnp_dbus_common_teardown(UpnpDbusObjectIndex index);
