#pragma once

// The handlers both legacy configuration objects share, parameterised by a
// const UpnpDbusLegacyObject of each: method calls and property writes with
// their access checks, refusals and replies, and the steps of set-up,
// connection, lost connection and teardown. Used only by
// upnp_dbus_legacy.cpp and upnp_dbus_legacy_nat.cpp, which own their record
// and pending values: the writes here replace a pending value, and teardown's
// release frees the record.

#include <gio/gio.h>

#include "upnp_dbus_common.h"
#include "upnp_log.h"
#include "upnp_types.h"

typedef gboolean (*UpnpDbusLegacyWrite)(const char *property_name, GVariant *value, GError **error);
// A manager's register or unregister function for its change callbacks.
typedef void (*UpnpDbusLegacyWatch)(UpnpPropertyChangedCallback callback);

// A legacy object's state record, zero-filled when created: its parsed
// introspection data (owned) and its registration, 0 while not registered.
struct UpnpDbusLegacyRecord {
    GDBusNodeInfo *node_info;
    guint registration_id;
};

// What tells the two legacy objects apart in the handlers they share. The
// texts and levels differ because each object has always answered that way,
// and their callers match on them.
struct UpnpDbusLegacyObject {
    const char *bus_name; // also what the objects' actions are named after
    const char *object_path;
    const char *interface_name;
    UpnpDbusObjectIndex index;
    // Level of the line about a path or interface that is not the object's.
    // An int: the user level for errors lies outside GLogLevelFlags' named range.
    int refusal_level;
    // First word of that line in the property handlers ("Invalid" or
    // "Unrecognized"); the method handler always says "Unrecognized".
    const char *property_refusal_word;
    // The refusal of a written value of the wrong type.
    GDBusError wrong_type_error;
    const char *unknown_method_reply;
    const UpnpDbusMember *members;
    // One property's write, once its Set has passed the access check.
    UpnpDbusLegacyWrite write;
    const char *introspection;
    const GDBusInterfaceVTable *vtable;
    // Each object announces the changes of its own manager.
    UpnpDbusLegacyWatch watch;
    UpnpDbusLegacyWatch unwatch;
    UpnpPropertyChangedCallback changed;
};

// The property handlers' check that a read or write is for the object's own
// path and interface (GDBus only dispatches those, so this catches direct calls).
gboolean upnp_dbus_legacy_target_ok(const UpnpDbusLegacyObject *object, const char *object_path,
                                    const char *interface_name, GError **error);

// The refusal of a written value of another type than the property's.
gboolean upnp_dbus_legacy_wrong_type(const UpnpDbusLegacyObject *object, GVariant *value,
                                     GError **error);

// A written boolean, kept in a new heap cell as the pending value.
gboolean upnp_dbus_legacy_write_boolean(const UpnpDbusLegacyObject *object, gboolean **pending,
                                        GVariant *value, GError **error);

// A written byte string, kept as the pending text unless it is longer than
// max_bytes; the refusal then shows it after the caller's wording.
gboolean upnp_dbus_legacy_write_text(const UpnpDbusLegacyObject *object, gchar **pending,
                                     GVariant *value, gsize max_bytes, const char *refusal,
                                     GError **error);

// One pending value once its setter has run: TRUE when it is done with (taken,
// or refused as invalid and so dropped); FALSE when the settings file could not
// take it: it stays pending for the next Sync, and *failure (consumed) joins
// the Sync's answer in *failures.
gboolean upnp_dbus_legacy_settled(gboolean taken, GError **failure, GError **failures);

// A pending boolean or text handed to its setter, and cleared once settled.
void upnp_dbus_legacy_apply_boolean(gboolean **pending,
                                    gboolean (*set)(gboolean value, GError **error),
                                    GError **failures);
void upnp_dbus_legacy_apply_text(gchar **pending,
                                 gboolean (*set)(const char *value, GError **error),
                                 GError **failures);

// The method handler of both objects. Property writes come here too (the
// vtables have no set_property) so that their access check need not hold up
// the main loop; GDBus has already refused unknown, read-only and wrongly
// typed properties by then.
void upnp_dbus_legacy_handle_method_call(const UpnpDbusLegacyObject *object, const char *sender,
                                         const char *object_path, const char *interface_name,
                                         const char *method_name, GVariant *parameters,
                                         GDBusMethodInvocation *invocation);

// Set-up's start of the connection; FALSE, logged, when the common layer
// could not start it. The caller decides what becomes of its record then.
gboolean upnp_dbus_legacy_own_name(const UpnpDbusLegacyObject *object,
                                   UpnpDbusConnectedHandler connected,
                                   UpnpDbusDisconnectedHandler disconnected);

// The connected handler of both objects: registers the object, then announces
// its manager's changes and tells the frame. It stops early, telling the frame
// nothing, at another bus name, unreadable introspection data or a failed
// registration.
void upnp_dbus_legacy_connected(const UpnpDbusLegacyObject *object, UpnpDbusLegacyRecord *record,
                                const char *bus_name, UpnpDbusReadyCallback ready_callback);

// A legacy object whose connection was lost: the registration went with it,
// the pending values stay, and the connected handler runs again on the next
// connection.
void upnp_dbus_legacy_went_down(const UpnpDbusLegacyObject *object, UpnpDbusLegacyRecord *record,
                                UpnpDbusReadyCallback ready_callback);

// Teardown's first half: the object stops announcing changes and leaves the
// bus, so that the caller's settling of its pending values sends no signal.
void upnp_dbus_legacy_unregister(const UpnpDbusLegacyObject *object, UpnpDbusLegacyRecord *record);

// Teardown's second half: tells the frame once, ends the object's connection
// and frees its record.
void upnp_dbus_legacy_release(const UpnpDbusLegacyObject *object, UpnpDbusLegacyRecord **record,
                              UpnpDbusReadyCallback *ready_callback);
