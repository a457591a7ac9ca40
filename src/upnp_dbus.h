#pragma once

// The public object /com/tesk/UPnP (bus name com.tesk.UPnP) with the
// interfaces com.tesk.UPnP and com.tesk.UPnP.NATTraversal. The plug-in frame
// sets it up and tears it down; the common layer serves it from its
// descriptor (upnp_dbus_object.h), holds its registrations and change
// callbacks and reports through the ready callback; nothing is returned to
// free. A change the settings file could not take is answered Failed with the
// manager's words, and the value in force stays.

#include <glib.h>

#include "upnp_types.h"

gboolean upnp_dbus_setup(UpnpDbusReadyCallback ready_callback);
void upnp_dbus_teardown(void);

// The object's descriptor (upnp_dbus_object.h), for the check of its tables
// against its introspection data.
struct UpnpDbusObject;
const UpnpDbusObject *upnp_dbus_descriptor(void);
