#include "nat.h"

// Nothing is mapped yet: the daemon calls these at their points of its life,
// so NAT traversal can grow here without the daemon changing.

void upnpd_nat_start(GUPnPContext *, GDBusConnection *, const UpnpdNatSettings *, const char *) {}

void upnpd_nat_reload(const UpnpdNatSettings *) {}

void upnpd_nat_stop(void (*done)(gpointer data), gpointer data)
{
    done(data);
}

void upnpd_nat_bus_changed(GDBusConnection *) {}
