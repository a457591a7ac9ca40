#pragma once

// A synchronous call made of its asynchronous form, shared by libdrel and
// libtavrel: the asynchronous call is started on a private main context,
// which alone runs until it ends, so the caller's main loop dispatches
// nothing meanwhile. Keeps no state.

#include <gio/gio.h>

struct PlatformSyncWait {
    // The asynchronous form's finish function.
    gboolean (*finish)(GAsyncResult *result, GError **error);
    gboolean done;
    gboolean result;
    GError *error; // the caller's once done
};

// The callback to hand the asynchronous call, with the wait as its user data.
void platform_sync_wait_done(GObject *source, GAsyncResult *result, gpointer wait);

// Iterates context, the thread-default one since the call was started, until
// the call is done; then lets what it left there run down and pops context.
void platform_sync_wait_finish(GMainContext *context, PlatformSyncWait *wait);
