#pragma once

// libtavrel: control of system services through the service manager. The
// manager's job queue uses the asynchronous call; the four synchronous calls
// are for callers that may block, and run the same job to its end on a private
// main context. Each call acts on the unit "<name>.service" and ends when its
// job is done, has failed, or the service manager has left the bus. Keeps no
// state between calls: every job opens and closes its own private bus
// connection. A GError set belongs to the caller.
//
// The synchronous calls block their caller until then (at most 120 s), and
// the caller's main context dispatches nothing meanwhile. The asynchronous
// call returns at once; its callback runs later on the main context that was
// the thread-default one at the call, never from inside the call itself.
// Cancelling ends the wait (G_IO_ERROR_CANCELLED); a job already sent keeps
// running in the service manager.

#include <gio/gio.h>

G_BEGIN_DECLS

#define TAVREL_ERROR (tavrel_error_quark())
GQuark tavrel_error_quark(void);

typedef enum {
    TAVREL_ERROR_FAILED,     // the job ended with a result other than "done"
    TAVREL_ERROR_NO_BUS,     // no system bus
    TAVREL_ERROR_NO_MANAGER, // no service manager on the bus, it refused, or it left
    TAVREL_ERROR_TIMED_OUT,  // the job did not finish in time
} TavrelError;

typedef enum {
    TAVREL_ACTION_START,
    TAVREL_ACTION_STOP,
    TAVREL_ACTION_RESTART,
    TAVREL_ACTION_RELOAD,
} TavrelAction;

gboolean tavrel_start_service(const char *name, GError **error);
gboolean tavrel_stop_service(const char *name, GError **error);
gboolean tavrel_restart_service(const char *name, GError **error);
gboolean tavrel_reload_service(const char *name, GError **error);

void tavrel_service_async(TavrelAction action, const char *name, GCancellable *cancellable,
                          GAsyncReadyCallback callback, gpointer user_data);
// TRUE when the job finished with "done"; otherwise FALSE with error set.
gboolean tavrel_service_finish(GAsyncResult *result, GError **error);

// Follows "<name>.service": callback runs with the unit's ActiveState
// ("inactive", "failed", ...) each time the service manager announces a
// change, on the main context current at the call, over a private connection
// of the watch's own (opened asynchronously, opened again when the bus goes
// away and comes back). tavrel_unwatch_service ends it.
typedef struct TavrelWatch TavrelWatch;
typedef void (*TavrelStateCallback)(const char *active_state, gpointer user_data);
TavrelWatch *tavrel_watch_service(const char *name, TavrelStateCallback callback,
                                  gpointer user_data);
void tavrel_unwatch_service(TavrelWatch *watch);

G_END_DECLS
