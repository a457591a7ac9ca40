#pragma once

// The service manager's notify protocol (sd_notify's datagram), shared by the
// host, which reports readiness, and the plug-in, which reports a start that
// failed. Keeps no state.

#include <glib.h>

// Sends state ("READY=1", "STATUS=...") to the socket that NOTIFY_SOCKET
// names, a leading '@' an abstract one. TRUE also when NOTIFY_SOCKET is unset
// (nothing to tell); FALSE with error set when it could not be sent.
gboolean service_notify(const char *state, GError **error);
