#pragma once

// Internal entries of libtavrel, for its own tests: the same jobs with a
// chosen timeout. libtavrel is a static archive linked into the plug-in, which
// exports none of its calls; in that archive these entries also have hidden
// visibility. The tests link the internal archive of the same source, where
// they are ordinary calls.

#include <gio/gio.h>

#include "tavrel.h"

G_BEGIN_DECLS

// Runs one job through the service manager's method ("StartUnit", "StopUnit",
// "RestartUnit" or "ReloadUnit") on "<name>.service", waiting at most
// timeout_ms for it, the calls included.
gboolean tavrel_run_job(const char *method, const char *name, guint timeout_ms, GError **error);

// The asynchronous form of the same, finished with tavrel_service_finish.
void tavrel_run_job_async(TavrelAction action, const char *name, guint timeout_ms,
                          GCancellable *cancellable, GAsyncReadyCallback callback,
                          gpointer user_data);

G_END_DECLS
