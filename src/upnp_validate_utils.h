#pragma once

#include <glib.h>

// Each returns TRUE when the value is valid; refusals log their own reason
// where the rules say so.
gboolean upnp_validate_utils_friendlyname(const char *name);
gboolean upnp_validate_utils_ipv4_address(const char *address);
gboolean upnp_validate_utils_yes_or_no(const char *value);
gboolean upnp_validate_port_range(guint32 min_port, guint32 max_port);
// Converts a port held as text: unsigned decimal digits only (leading zeros
// allowed), within UPNP_PORT_MIN..UPNP_PORT_MAX. NULL converts like the empty
// text. Logs nothing; on refusal *port (when given) is 0 and error says why.
gboolean upnp_validate_utils_port(const char *text, guint32 *port, GError **error);
