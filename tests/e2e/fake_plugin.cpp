// A stand-in plug-in for the host's own tests: it reports each operation the
// host calls, logs one line at every level, and turns ready on the third poll.
// Built twice: with and without the entry point. FAKE_SIGNAL_IN_TEARDOWN makes
// its teardown signal the host once more; FAKE_LEAVE_OUT_STOP leaves the stop
// operation out of the table.

#include <glib.h>

#include <csignal>

#include "upnp_plugin_interface.h"

namespace
{

constexpr GLogLevelFlags LEVEL_USER_ERROR = (GLogLevelFlags)(1 << G_LOG_LEVEL_USER_SHIFT);

int polls = 0;

void report(const char *what)
{
    g_log(NULL, G_LOG_LEVEL_MESSAGE, "fake: %s", what);
}

void fake_dbus_setup()
{
    report("dbus_setup");
}

void fake_start()
{
    report("start");
    g_log(NULL, LEVEL_USER_ERROR, "%s[UPnP] an error line, %d%%", "", 42);
    g_log(NULL, G_LOG_LEVEL_WARNING, "%s[UPnP] a warning line", "");
    g_log(NULL, G_LOG_LEVEL_INFO, "%s[UPnP] an info line", "");
    g_log(NULL, G_LOG_LEVEL_DEBUG, "%s[UPnP] a debug line", "");
    g_log("FakeDomain", G_LOG_LEVEL_WARNING, "a line with a domain");
    g_log_structured_standard(NULL, G_LOG_LEVEL_WARNING, __FILE__, G_STRINGIFY(__LINE__), G_STRFUNC,
                              "a structured line");
}

gboolean fake_is_ready()
{
    return ++polls >= 3;
}

void fake_dbus_teardown()
{
    report("dbus_teardown");
    // A second Ctrl-C or stop request while the host is shutting down.
    if (g_getenv("FAKE_SIGNAL_IN_TEARDOWN") != nullptr)
        raise(SIGTERM);
}

void fake_stop()
{
    report("stop");
}

void fill_table(PluginInterface *iface)
{
    report(iface->host_data != nullptr ? "host_data given" : "host_data missing");
    iface->dbus_setup = fake_dbus_setup;
    iface->start = fake_start;
    iface->is_ready = fake_is_ready;
    iface->dbus_teardown = fake_dbus_teardown;
    iface->stop = g_getenv("FAKE_LEAVE_OUT_STOP") != nullptr ? nullptr : fake_stop;
    iface->reserved = nullptr;
}

} // namespace

#ifndef FAKE_PLUGIN_WITHOUT_ENTRY
extern "C" __attribute__((visibility("default"))) void create_plugin(PluginInterface *iface)
{
    fill_table(iface);
}
#else
// The same table under another name: the host must not find an entry point.
extern "C" __attribute__((visibility("default"))) void create_something_else(PluginInterface *iface)
{
    fill_table(iface);
}
#endif
