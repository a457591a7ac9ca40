/*
 * Plays a service manager: each start, stop, restart or reload is recorded and takes its result
 * from the front of a script. Synchronous calls return that result directly. Asynchronous ones
 * carry it as task data to tavrel_service_finish(), either straight away or after waiting in a
 * queue until the test completes them, their cancellable fires or reset() drops them. The queue
 * and Control are process-wide and unlocked, so tests call reset() to start afresh.
 */
#include "fake_tavrel.h"

#include "tavrel.h"

namespace
{

// A held call. It owns the reference from g_task_new() and one on the cancellable, if there is
// one; handler stays 0 while nothing is connected.
struct Pending {
    GTask *task;
    fake_tavrel::Result result;
    GCancellable *cancellable;
    gulong handler;
};

// Disconnects before dropping the reference, which may be the last one keeping the cancellable
// alive.
void disconnect(const Pending &p)
{
    if (p.handler != 0)
        g_cancellable_disconnect(p.cancellable, p.handler);
    if (p.cancellable != NULL)
        g_object_unref(p.cancellable);
}

std::deque<Pending> &pending()
{
    static std::deque<Pending> instance;
    return instance;
}

std::string snapshot_of(const std::string &path)
{
    if (path.empty())
        return "";
    g_autofree gchar *contents = NULL;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, NULL))
        return "<missing>";
    // Built with the length, so a file with embedded NUL bytes is recorded whole.
    return std::string(contents, length);
}

fake_tavrel::Result record(const char *action, const char *name)
{
    fake_tavrel::Control &c = fake_tavrel::control();
    c.calls.push_back({action, name != NULL ? name : "", snapshot_of(c.snapshot_path)});
    fake_tavrel::Result result;
    // With an empty script the default Result stands, which is success without an error.
    if (!c.script.empty()) {
        result = c.script.front();
        c.script.pop_front();
    }
    return result;
}

gboolean answer(const fake_tavrel::Result &result, GError **error)
{
    if (!result.error.empty())
        g_set_error_literal(error, TAVREL_ERROR, TAVREL_ERROR_FAILED, result.error.c_str());
    return result.ok ? TRUE : FALSE;
}

void free_result(gpointer data)
{
    delete static_cast<fake_tavrel::Result *>(data);
}

// The result travels as task data, so a scripted mismatch of verdict and
// error (which the real library never gives) still reaches the caller.
void end_task(GTask *task, const fake_tavrel::Result &result)
{
    g_task_set_task_data(task, new fake_tavrel::Result(result), free_result);
    // The TRUE only marks the task as ended and says nothing of the verdict. A cancelled task gets
    // the cancellation error instead, and its scripted result is ignored.
    if (!g_task_return_error_if_cancelled(task))
        g_task_return_boolean(task, TRUE);
    g_object_unref(task);
}

const char *verb_of(TavrelAction action)
{
    switch (action) {
    case TAVREL_ACTION_START:
        return "start";
    case TAVREL_ACTION_STOP:
        return "stop";
    case TAVREL_ACTION_RESTART:
        return "restart";
    case TAVREL_ACTION_RELOAD:
        return "reload";
    }
    return "unknown";
}

void on_cancelled(GCancellable *, gpointer data)
{
    auto *task = static_cast<GTask *>(data);
    for (auto it = pending().begin(); it != pending().end(); ++it) {
        if (it->task == task) {
            // Copied out first, because erase() destroys the entry. Disconnecting here would
            // deadlock, as g_cancellable_disconnect() waits for the running handler to return.
            Pending held = *it;
            pending().erase(it);
            // Not disconnected from inside its own handler; the reference goes.
            g_object_unref(held.cancellable);
            end_task(held.task, held.result);
            return;
        }
    }
}

} // namespace

namespace fake_tavrel
{

Control &control()
{
    static Control instance;
    return instance;
}

void reset()
{
    for (Pending &p : pending()) {
        disconnect(p);
        g_object_unref(p.task);
    }
    pending().clear();
    control() = Control();
}

std::vector<std::string> actions()
{
    std::vector<std::string> out;
    for (const Call &call : control().calls)
        out.push_back(call.action);
    return out;
}

void settle()
{
    // Never blocks, and the cap ends the loop even if some source is always ready.
    for (int i = 0; i < 10000 && g_main_context_iteration(NULL, FALSE); i++) {
    }
}

size_t held()
{
    return pending().size();
}

bool complete()
{
    if (pending().empty())
        return false;
    // A copy, since the overload pops the entry that a reference would point into.
    Result scripted = pending().front().result;
    return complete(scripted);
}

bool complete(const Result &result)
{
    if (pending().empty())
        return false;
    Pending p = pending().front();
    pending().pop_front();
    // The task is already out of the queue and its handler goes before it ends, so a later
    // cancellation cannot end it a second time.
    disconnect(p);
    end_task(p.task, result);
    settle();
    return true;
}

} // namespace fake_tavrel

GQuark tavrel_error_quark(void)
{
    return g_quark_from_static_string("tavrel-error-quark");
}

gboolean tavrel_start_service(const char *name, GError **error)
{
    return answer(record("start", name), error);
}

gboolean tavrel_stop_service(const char *name, GError **error)
{
    return answer(record("stop", name), error);
}

gboolean tavrel_restart_service(const char *name, GError **error)
{
    return answer(record("restart", name), error);
}

gboolean tavrel_reload_service(const char *name, GError **error)
{
    return answer(record("reload", name), error);
}

void tavrel_service_async(TavrelAction action, const char *name, GCancellable *cancellable,
                          GAsyncReadyCallback callback, gpointer user_data)
{
    GTask *task = g_task_new(NULL, cancellable, callback, user_data);
    // Recorded before the hold check, so a held call takes its script entry and snapshot when
    // made, not when completed.
    fake_tavrel::Result result = record(verb_of(action), name);
    if (!fake_tavrel::control().hold) {
        end_task(task, result);
        return;
    }
    pending().push_back(
        {task, result, cancellable != NULL ? G_CANCELLABLE(g_object_ref(cancellable)) : NULL, 0});
    // Disconnected whenever the task leaves the queue, so the borrowed pointer holds.
    if (cancellable != NULL) {
        // The entry must already be queued: on a cancelled cancellable this runs on_cancelled() at
        // once, which removes it, and returns 0. The loop below then finds nothing to update.
        gulong handler = g_cancellable_connect(cancellable, G_CALLBACK(on_cancelled), task, NULL);
        for (Pending &p : pending()) {
            if (p.task == task)
                p.handler = handler;
        }
    }
}

gboolean tavrel_service_finish(GAsyncResult *result, GError **error)
{
    GTask *task = G_TASK(result);
    // Covers cancellation, the one error end_task() puts in the task itself. Otherwise the
    // placeholder TRUE is consumed and the real answer comes from the task data.
    if (g_task_had_error(task))
        return g_task_propagate_boolean(task, error);
    g_task_propagate_boolean(task, NULL);
    return answer(*static_cast<fake_tavrel::Result *>(g_task_get_task_data(task)), error);
}

// The unit tests' service manager announces no state changes.
struct TavrelWatch {
    int unused;
};

TavrelWatch *tavrel_watch_service(const char *, TavrelStateCallback, gpointer)
{
    // A real allocation gives the caller a non-NULL handle to pass back for g_free().
    return g_new0(TavrelWatch, 1);
}

void tavrel_unwatch_service(TavrelWatch *watch)
{
    g_free(watch);
}
