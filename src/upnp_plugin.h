#pragma once

#include "upnp_plugin_interface.h"

// The library's one exported symbol.
extern "C" __attribute__((visibility("default"))) void create_plugin(PluginInterface *iface);
