#pragma once

// Internal entry of libtavrel, for its own tests. Not exported from the shared
// library; tests link the internal static build of the same source.

#include <glib.h>

G_BEGIN_DECLS

// Runs one job through the service manager's method ("StartUnit", "StopUnit",
// "RestartUnit" or "ReloadUnit") on "<name>.service", waiting at most
// timeout_ms for it, the calls included.
gboolean tavrel_run_job(const char *method, const char *name, guint timeout_ms, GError **error);

G_END_DECLS
