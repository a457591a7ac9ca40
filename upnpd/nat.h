#pragma once

// NAT traversal, run on the daemon's main context.

#include <libgupnp/gupnp.h>

struct UpnpdNatSettings {
    gboolean enabled;
    const char *router;
    guint min_port;
    guint max_port;
};

// After the device is announced; context is the device's GUPnPContext (bound to ADDRESS),
// bus the daemon's own private system-bus connection (may be NULL while reconnecting).
void upnpd_nat_start(GUPnPContext *context, GDBusConnection *bus, const UpnpdNatSettings *settings,
                     const char *state_dir);
// At reload (SIGHUP): settings and upnpd.conf read again.
void upnpd_nat_reload(const UpnpdNatSettings *settings);
// At stop, after the byebyes are on the wire: done runs once NAT is torn down (at once in the
// no-op).
void upnpd_nat_stop(void (*done)(gpointer data), gpointer data);
void upnpd_nat_bus_changed(GDBusConnection *bus); // reconnected (or NULL when lost)
