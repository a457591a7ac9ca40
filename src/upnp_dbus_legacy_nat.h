#pragma once

// The legacy NAT traversal configuration object
// /com/tesk/UPnP/NATTraversal/Legacy: read-write properties whose writes wait
// until Sync applies them. The plug-in frame sets it up and tears it down;
// unlike the legacy UPnP object, teardown drops what is still pending. The
// common layer serves it from its descriptor (upnp_dbus_object.h).

#include <glib.h>

#include "upnp_types.h"

gboolean upnp_dbus_legacy_nat_setup(UpnpDbusReadyCallback ready_callback);
void upnp_dbus_legacy_nat_teardown(void);

// The object's descriptor (upnp_dbus_object.h), for the check of its tables
// against its introspection data.
struct UpnpDbusObject;
const UpnpDbusObject *upnp_dbus_legacy_nat_descriptor(void);
