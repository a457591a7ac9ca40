#pragma once

// The network side of the manager: the active interface, the address of its
// widest IPv4 scope (through libpelo, each query holding its own pelo_init()),
// and the options file the daemon reads (through liblumbo). Called by the
// manager's network evaluation; nothing is kept between calls.

#include <glib.h>

// Newly allocated; the caller frees. NULL when there is none.
gchar *upnp_utils_get_active_interface(void);
gchar *upnp_utils_get_greatest_scope_ipaddress_from_interface(const char *interface_name);
// NULL writes the empty assignment. FALSE (logged) when the file could not be written.
gboolean upnp_utils_write_upnp_options_file(const char *address);
