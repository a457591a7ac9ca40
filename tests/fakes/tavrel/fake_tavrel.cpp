#include "fake_tavrel.h"

#include "tavrel.h"

namespace fake_tavrel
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

std::vector<std::string> actions()
{
    std::vector<std::string> out;
    for (const Call &call : control().calls)
        out.push_back(call.action);
    return out;
}

} // namespace fake_tavrel

namespace
{

std::string snapshot_of(const std::string &path)
{
    if (path.empty())
        return "";
    g_autofree gchar *contents = NULL;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, NULL))
        return "<missing>";
    return std::string(contents, length);
}

gboolean record(const char *action, const char *name, GError **error)
{
    fake_tavrel::Control &c = fake_tavrel::control();
    c.calls.push_back({action, name != NULL ? name : "", snapshot_of(c.snapshot_path)});
    fake_tavrel::Result result;
    if (!c.script.empty()) {
        result = c.script.front();
        c.script.pop_front();
    }
    if (!result.error.empty())
        g_set_error_literal(error, TAVREL_ERROR, TAVREL_ERROR_FAILED, result.error.c_str());
    return result.ok ? TRUE : FALSE;
}

} // namespace

GQuark tavrel_error_quark(void)
{
    return g_quark_from_static_string("tavrel-error-quark");
}

gboolean tavrel_start_service(const char *name, GError **error)
{
    return record("start", name, error);
}

gboolean tavrel_stop_service(const char *name, GError **error)
{
    return record("stop", name, error);
}

gboolean tavrel_restart_service(const char *name, GError **error)
{
    return record("restart", name, error);
}

gboolean tavrel_reload_service(const char *name, GError **error)
{
    return record("reload", name, error);
}
