#pragma once

// The plug-in frame: the host calls create_plugin, then the operations of the
// table it fills. Those bring the four D-Bus objects up (public, internal,
// legacy, legacy NAT) and down in reverse, start and stop the manager, and
// answer readiness from the objects' ready callbacks. Nothing is handed out.

#include "upnp_plugin_interface.h"

// The library's one exported symbol.
extern "C" __attribute__((visibility("default"))) void create_plugin(PluginInterface *iface);
