#pragma once

// The internal object /com/tesk/UPnP/Internal (bus name
// com.tesk.UPnP.Internal), where the UPnP daemon reports the NAT traversal
// state it reached. The plug-in frame sets it up and tears it down; the common
// layer serves it from its descriptor (upnp_dbus_object.h) and holds its one
// registration; nothing is returned to free. Calls are access-checked like
// the public object's.

#include <glib.h>

#include "upnp_types.h"

gboolean upnp_dbus_internal_setup(UpnpDbusReadyCallback ready_callback);
void upnp_dbus_internal_teardown(void);

// The object's descriptor (upnp_dbus_object.h), for the check of its tables
// against its introspection data.
struct UpnpDbusObject;
const UpnpDbusObject *upnp_dbus_internal_descriptor(void);
