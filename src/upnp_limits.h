#pragma once

#include <glib.h>

// Bounds shared by the stores, the managers and the D-Bus objects; each is
// defined here only. Constants only: no state.

// Both configuration files, read and written.
#define UPNP_STORAGE_MAX_FILE_SIZE 8192

// The friendly name in bytes, without the terminating NUL.
constexpr gsize UPNP_FRIENDLYNAME_MAX_BYTES = 63;

// Port numbers as the settings hold them; 0 is no port.
constexpr guint32 UPNP_PORT_MIN = 1;
constexpr guint32 UPNP_PORT_MAX = 65535;

// Takes every integer type the callers hold a port in (D-Bus int32 and uint32).
constexpr gboolean upnp_port_in_range(gint64 port)
{
    return port >= UPNP_PORT_MIN && port <= UPNP_PORT_MAX;
}

// The plug-in's own bus connections: the objects' (upnp_dbus_common) and the
// one that asks another service (upnp_dbus_peer). A call to another service
// gets this long for its answer; a lost connection is tried again at once,
// then after waits that double from the first step up to the cap.
constexpr int UPNP_DBUS_CALL_TIMEOUT_MS = 30000;
constexpr guint UPNP_DBUS_RETRY_FIRST_MS = 100;
constexpr guint UPNP_DBUS_RETRY_MAX_MS = 5000;
