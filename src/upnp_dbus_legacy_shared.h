#pragma once

// The steps of set-up, connection, lost connection and teardown that both
// legacy configuration objects share, parameterised by a const
// UpnpDbusLegacyObject of each. Their calls, reads and writes are served from
// their descriptors (upnp_dbus_object.h). Used only by upnp_dbus_legacy.cpp
// and upnp_dbus_legacy_nat.cpp, which own their record and pending values;
// teardown's release frees the record.

#include <gio/gio.h>

#include "upnp_dbus_common.h"
#include "upnp_dbus_object.h"
#include "upnp_log.h"
#include "upnp_types.h"

// A manager's register or unregister function for its change callbacks.
typedef void (*UpnpDbusLegacyWatch)(UpnpPropertyChangedCallback callback);

// A legacy object's state record, zero-filled when created: its parsed
// introspection data (owned) and its registration, 0 while not registered.
struct UpnpDbusLegacyRecord {
    GDBusNodeInfo *node_info;
    guint registration_id;
};

// What tells the two legacy objects apart in the steps they share.
struct UpnpDbusLegacyObject {
    const UpnpDbusObject *object; // one interface, whose store is that of watch
    // Each object announces the changes of its own manager.
    UpnpDbusLegacyWatch watch;
    UpnpDbusLegacyWatch unwatch;
};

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
