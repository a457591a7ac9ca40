#pragma once

// The legacy UPnP configuration object /com/tesk/UPnP/Legacy: read-write
// properties whose writes wait until Sync applies them through the manager.
// The plug-in frame sets it up and tears it down; teardown applies what is
// still pending. The common layer serves it from its descriptor
// (upnp_dbus_object.h); the object owns its pending values, and returns
// nothing to free.

#include <glib.h>

#include "upnp_types.h"

gboolean upnp_dbus_legacy_setup(UpnpDbusReadyCallback ready_callback);
void upnp_dbus_legacy_teardown(void);

// The object's descriptor (upnp_dbus_object.h), for the check of its tables
// against its introspection data.
struct UpnpDbusObject;
const UpnpDbusObject *upnp_dbus_legacy_descriptor(void);
