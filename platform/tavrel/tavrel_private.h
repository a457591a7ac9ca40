#pragma once

// Internal entries of libtavrel, for its own tests: the same jobs with a
// chosen timeout. Not exported from the shared library; tests link the
// internal static build of the same source.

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
