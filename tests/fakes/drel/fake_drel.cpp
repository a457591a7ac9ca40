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

void reset()
{
    control() = Control();
}

} // namespace fake_drel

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
