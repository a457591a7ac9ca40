#pragma once

// NAT traversal: maps the device maker's services through the LAN's Internet
// gateway and reports the outcome to the plug-in's internal object.

#include <libgupnp/gupnp.h>

struct UpnpdNatSettings {
    gboolean enabled;
    const char *router;
    guint min_port;
    guint max_port;
};

void upnpd_nat_start(GUPnPContext *context, GDBusConnection *bus, const UpnpdNatSettings *settings,
                     const char *state_dir);
void upnpd_nat_reload(const UpnpdNatSettings *settings);
void upnpd_nat_stop(void (*done)(gpointer data),
                    gpointer data); // after byebyes; done once torn down
void upnpd_nat_bus_changed(GDBusConnection *bus);
