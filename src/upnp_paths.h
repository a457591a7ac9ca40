#pragma once

// Fixed paths of the plug-in, asked for by the two stores and the options-file
// writer. The production build returns them as they are; the sandbox build
// (tests, demo) puts them under $UPNP_PLUGIN_ROOT as it is at the call. The
// returned string belongs to this module and stays valid for the life of the
// process; callers never free it.
const char *upnp_paths_upnp_config(void);  // /etc/upnp/upnp
const char *upnp_paths_nat_config(void);   // /etc/upnp/nat_traversal
const char *upnp_paths_options_file(void); // /run/libupnp/libupnp.options
