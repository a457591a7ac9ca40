#pragma once

// The daemon's own private system-bus connection, and the settings and device
// facts read over it. The connection survives a restart of the bus: when it
// closes, a new one is made. No call starts a service (no auto-start).

#include <gio/gio.h>

struct UpnpdSettings {
    gboolean enabled;
    gchar *friendly_name;
    gboolean nat_enabled;
    gchar *router;
    guint min_port;
    guint max_port;
    // From the device-information service; NULL when it or the field is missing.
    gchar *brand;
    gchar *prod_short_name;
    gchar *prod_nbr;
    gchar *serial_number;
};

struct UpnpdBusCallbacks {
    // A complete reading, after the settings service appeared, after a
    // reload and after a reconnection. Borrowed for the call.
    void (*settings)(const UpnpdSettings *settings);
    // The connection was made again (or lost: NULL).
    void (*bus_changed)(GDBusConnection *bus);
};

void upnpd_bus_start(const UpnpdBusCallbacks *callbacks);
// Reads everything again (at once when the settings service is there, else
// once it appears).
void upnpd_bus_reload(void);
GDBusConnection *upnpd_bus_connection(void);
void upnpd_bus_stop(void);
