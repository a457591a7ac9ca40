#pragma once

// libtavrel: synchronous control of system services through the service manager.
// Each call acts on the unit "<name>.service" and returns when its job is done.

#include <glib.h>

G_BEGIN_DECLS

#define TAVREL_ERROR (tavrel_error_quark())
GQuark tavrel_error_quark(void);

typedef enum {
    TAVREL_ERROR_FAILED,     // the job ended with a result other than "done"
    TAVREL_ERROR_NO_BUS,     // no system bus
    TAVREL_ERROR_NO_MANAGER, // no service manager on the bus, or it refused the call
    TAVREL_ERROR_TIMED_OUT,  // the job did not finish in time
} TavrelError;

gboolean tavrel_start_service(const char *name, GError **error);
gboolean tavrel_stop_service(const char *name, GError **error);
gboolean tavrel_restart_service(const char *name, GError **error);
gboolean tavrel_reload_service(const char *name, GError **error);

G_END_DECLS
