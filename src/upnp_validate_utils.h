#pragma once

#include <glib.h>

// Each returns TRUE when the value is valid; refusals log their own reason
// where the rules say so.
gboolean upnp_validate_utils_friendlyname(const char *name);
gboolean upnp_validate_utils_ipv4_address(const char *address);
gboolean upnp_validate_utils_yes_or_no(const char *value);
gboolean upnp_validate_port_range(guint32 min_port, guint32 max_port);
