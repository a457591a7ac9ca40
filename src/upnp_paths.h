#pragma once

// Fixed paths of the plug-in. The production build returns them as they are;
// the sandbox build (tests, demo) puts them under $UPNP_PLUGIN_ROOT.
// The returned string belongs to this module and stays valid until the next
// call of the same function.
const char *upnp_paths_upnp_config(void);  // /etc/upnp/upnp
const char *upnp_paths_nat_config(void);   // /etc/upnp/nat_traversal
const char *upnp_paths_options_file(void); // /run/libupnp/libupnp.options
