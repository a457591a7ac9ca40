#pragma once

// The managers' settings as D-Bus values, for the objects' property rows:
// each a new floating value in the form PropertiesChanged carries, NULL when
// the manager holds no text.

#include <glib.h>

#include "upnp_manager.h"

inline GVariant *upnp_dbus_text(const char *text)
{
    return text != NULL ? g_variant_new_string(text) : NULL;
}

inline GVariant *upnp_dbus_read_enabled(void)
{
    return g_variant_new_boolean(upnp_manager_get_enabled());
}

inline GVariant *upnp_dbus_read_friendlyname(void)
{
    return upnp_dbus_text(upnp_manager_get_friendlyname());
}

inline GVariant *upnp_dbus_read_nat_enabled(void)
{
    return g_variant_new_boolean(upnp_manager_nat_get_enabled());
}

inline GVariant *upnp_dbus_read_nat_active(void)
{
    return g_variant_new_boolean(upnp_manager_nat_get_active());
}

inline GVariant *upnp_dbus_read_router(void)
{
    return upnp_dbus_text(upnp_manager_nat_get_router());
}

inline GVariant *upnp_dbus_read_external_ip_address(void)
{
    return upnp_dbus_text(upnp_manager_nat_get_externalIPaddress());
}
