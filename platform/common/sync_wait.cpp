/*
 * Makes an asynchronous call blocking: one function iterates the context until the other, run as
 * the call's callback, has stored the outcome and set done.
 */
#include "sync_wait.h"

void platform_sync_wait_done(GObject *, GAsyncResult *result, gpointer user_data)
{
    auto *wait = static_cast<PlatformSyncWait *>(user_data);
    wait->result = wait->finish(result, &wait->error);
    wait->done = TRUE;
}

void platform_sync_wait_finish(GMainContext *context, PlatformSyncWait *wait)
{
    // Each pass sleeps until a source is ready.
    while (!wait->done)
        g_main_context_iteration(context, TRUE);
    // Queued signal deliveries and a connection's last events.
    for (int i = 0; i < 100 && g_main_context_pending(context); i++)
        g_main_context_iteration(context, FALSE);
    g_main_context_pop_thread_default(context);
}
