/*
 * Answers authorization checks from one shared Control that a test scripts beforehand and reads
 * afterwards. Synchronous checks return at once, while asynchronous ones become a GTask that is
 * answered immediately or parked in held until the test releases it.
 */
#include "fake_drel.h"

#include <gio/gio.h>

#include "drel.h"

namespace fake_drel
{

Control &control()
{
    static Control instance;
    return instance;
}

namespace
{

// Reads the script when the task ends, not when the check was made, so a test can still change the
// decision while checks are held.
void answer(GTask *task)
{
    Control &c = control();
    // As libdrel: an error always denies; a plain refusal carries none.
    if (!c.auth_error.empty() && c.auth_error_code != 0)
        g_task_return_new_error(task, DREL_ERROR, c.auth_error_code, "%s", c.auth_error.c_str());
    else if (!c.auth_error.empty())
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", c.auth_error.c_str());
    else
        g_task_return_boolean(task, c.allow ? TRUE : FALSE);
    g_object_unref(task);
}

} // namespace

void answer_held()
{
    // A callback may run inside answer() and start another held check. That one lands in the
    // emptied list instead of invalidating this loop.
    std::vector<GTask *> held;
    held.swap(control().held);
    for (GTask *task : held)
        answer(task);
}

void answer_held_one(size_t i)
{
    // at() throws for a position past the end. Later entries shift down, so after answering 0 the
    // former 1 becomes 0.
    std::vector<GTask *> &held = control().held;
    GTask *task = held.at(i);
    held.erase(held.begin() + (std::ptrdiff_t)i);
    answer(task);
}

void reset()
{
    // Must precede the wipe, which would drop the task pointers unanswered along with their
    // scripted decision.
    answer_held();
    control() = Control();
}

} // namespace fake_drel

GQuark drel_error_quark(void)
{
    return g_quark_from_static_string("drel-error-quark");
}

gboolean drel_init(GError **error)
{
    fake_drel::Control &c = fake_drel::control();
    c.init_calls++;
    if (c.init_ok)
        return TRUE;
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, c.init_error.c_str());
    return FALSE;
}

gboolean drel_check_auth(const char *sender, const char *action, GError **error)
{
    fake_drel::Control &c = fake_drel::control();
    c.checks.emplace_back(sender, action);
    if (!c.auth_error.empty())
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, c.auth_error.c_str());
    return c.allow ? TRUE : FALSE;
}

void drel_release(void)
{
    fake_drel::control().release_calls++;
}

void drel_check_auth_async(const char *sender, const char *bus_guid, const char *action,
                           DrelCheckFlags flags, GCancellable *cancellable,
                           GAsyncReadyCallback callback, gpointer user_data)
{
    fake_drel::Control &c = fake_drel::control();
    c.checks.emplace_back(sender, action);
    c.async_flags.push_back(flags);
    c.async_guids.push_back(bus_guid != nullptr ? bus_guid : "");
    GTask *task = g_task_new(nullptr, cancellable, callback, user_data);
    if (c.hold)
        c.held.push_back(task);
    else
        fake_drel::answer(task);
}

gboolean drel_check_auth_finish(GAsyncResult *result, GError **error)
{
    return g_task_propagate_boolean(G_TASK(result), error);
}
