#pragma once

// The public object /com/tesk/UPnP (bus name com.tesk.UPnP) with the
// interfaces com.tesk.UPnP and com.tesk.UPnP.NATTraversal. The plug-in frame
// sets it up and tears it down; it owns its registrations and change
// callbacks, reports through the ready callback, and returns nothing to free.
// Setters that the manager stored but could not write to disk still answer
// with success: the value holds in memory and the manager has logged it.

#include <glib.h>

#include "upnp_types.h"

gboolean upnp_dbus_setup(UpnpDbusReadyCallback ready_callback);
void upnp_dbus_teardown(void);

// The object's descriptor (upnp_dbus_object.h), for the check of its tables
// against its introspection data.
struct UpnpDbusObject;
const UpnpDbusObject *upnp_dbus_descriptor(void);
