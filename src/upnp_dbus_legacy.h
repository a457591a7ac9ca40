#pragma once

#include <glib.h>

#include "upnp_types.h"

gboolean upnp_dbus_legacy_setup(UpnpDbusReadyCallback ready_callback);
void upnp_dbus_legacy_teardown(void);
