#include "upnp_plugin.h"

#include "service_notify.h"
#include "upnp_dbus.h"
#include "upnp_dbus_internal.h"
#include "upnp_dbus_legacy.h"
#include "upnp_dbus_legacy_nat.h"
#include "upnp_log.h"
#include "upnp_manager.h"

namespace
{

// One flag per D-Bus object, each set only by that object's ready callback.
gboolean dbus_ready = FALSE;
gboolean dbus_internal_ready = FALSE;
gboolean dbus_legacy_ready = FALSE;
gboolean dbus_legacy_nat_ready = FALSE;

void plugin_set_dbus_ready(gboolean ready)
{
    dbus_ready = ready;
}

void plugin_set_dbus_internal_ready(gboolean ready)
{
    dbus_internal_ready = ready;
}

void plugin_set_dbus_legacy_ready(gboolean ready)
{
    dbus_legacy_ready = ready;
}

void plugin_set_dbus_legacy_nat_ready(gboolean ready)
{
    dbus_legacy_nat_ready = ready;
}

// Each set-up only starts its object's connection; the objects report later.
void plugin_dbus_setup(void)
{
    upnp_dbus_setup(plugin_set_dbus_ready);
    upnp_dbus_internal_setup(plugin_set_dbus_internal_ready);
    upnp_dbus_legacy_setup(plugin_set_dbus_legacy_ready);
    upnp_dbus_legacy_nat_setup(plugin_set_dbus_legacy_nat_ready);
}

// The objects keep serving after a failed start, so the unit looks healthy:
// its status line says what is wrong. The host's later readiness lines
// replace it only after an outage of the objects.
void report_failed_start(void)
{
    const char *unread = upnp_manager_unread_settings();
    g_autofree gchar *state =
        unread != NULL
            ? g_strdup_printf("STATUS=Not started: the UPnP settings could not be read from %s "
                              "(see the journal)",
                              unread)
            : g_strdup("STATUS=Not started (see the journal)");
    g_autoptr(GError) error = NULL;
    if (!service_notify(state, &error))
        UPNP_LOG_WARNING("%s[UPnP] Failed to tell the service manager: %s", error->message);
}

void plugin_start(void)
{
    if (upnp_manager_init())
        return;
    UPNP_LOG_ERROR("%s[UPnP] Failed to start.");
    report_failed_start();
}

gboolean plugin_is_ready(void)
{
    if (dbus_ready == 0)
        return FALSE;
    if (dbus_internal_ready == 0)
        return FALSE;
    if (dbus_legacy_ready == 0)
        return FALSE;
    if (dbus_legacy_nat_ready == 0)
        return FALSE;
    return TRUE;
}

// Reverse of the set-up order. The legacy object applies its pending writes
// through the manager here, so the manager must still be running.
void plugin_dbus_teardown(void)
{
    upnp_dbus_legacy_nat_teardown();
    upnp_dbus_legacy_teardown();
    upnp_dbus_internal_teardown();
    upnp_dbus_teardown();

    dbus_ready = FALSE;
    dbus_internal_ready = FALSE;
    dbus_legacy_ready = FALSE;
    dbus_legacy_nat_ready = FALSE;
}

void plugin_stop(void)
{
    upnp_manager_teardown();
}

} // namespace

extern "C" void create_plugin(PluginInterface *iface)
{
    UPNP_LOG_INFO("%s[UPnP] Loading plugin");
    iface->dbus_setup = plugin_dbus_setup;
    iface->start = plugin_start;
    iface->is_ready = plugin_is_ready;
    iface->dbus_teardown = plugin_dbus_teardown;
    iface->stop = plugin_stop;
    iface->reserved = NULL;
}
