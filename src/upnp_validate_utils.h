#pragma once

// Validators of the settings' values, called by the managers on every change,
// by the stores when they repair what they read and by the default-name
// builder. Pure checks: nothing is kept and nothing returned needs freeing.
// Each returns TRUE when the value is valid.

#include <glib.h>

// Both log a warning naming the reason when they refuse; the name's message
// that ends on "'" is the product's own wording, kept as users know it.
gboolean upnp_validate_utils_friendlyname(const char *name);
// The empty text is valid: it means "no address".
gboolean upnp_validate_utils_ipv4_address(const char *address);
// Silent: "yes" or "no", bare or in either kind of quotes.
gboolean upnp_validate_utils_yes_or_no(const char *value);
// Silent: both ports in bounds and min_port <= max_port.
gboolean upnp_validate_port_range(guint32 min_port, guint32 max_port);
// Converts a port held as text: unsigned decimal digits only (leading zeros
// allowed), within UPNP_PORT_MIN..UPNP_PORT_MAX. NULL converts like the empty
// text. Logs nothing; on refusal *port (when given) is 0 and error says why.
gboolean upnp_validate_utils_port(const char *text, guint32 *port, GError **error);
