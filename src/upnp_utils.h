#pragma once

#include <glib.h>

// Newly allocated; the caller frees. NULL when there is none.
gchar *upnp_utils_get_active_interface(void);
gchar *upnp_utils_get_greatest_scope_ipaddress_from_interface(const char *interface_name);
// NULL writes the empty assignment. FALSE (logged) when the file could not be written.
gboolean upnp_utils_write_upnp_options_file(const char *address);
