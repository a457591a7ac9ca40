#pragma once

#include <glib.h>

#include "upnp_types.h"

gboolean upnp_dbus_internal_setup(UpnpDbusReadyCallback ready_callback);
void upnp_dbus_internal_teardown(void);
