#pragma once

// Reports the NAT traversal status to the plug-in's internal object: the
// external address first, then active, or inactive first, then "". Only
// changes are sent (the plug-in stores them in /etc); a report refused or not
// answered is sent again with a backoff, and everything is sent again when
// the internal object's name gets a new owner (a restarted plug-in starts
// from inactive).

#include <gio/gio.h>

G_BEGIN_DECLS

void upnpd_nat_report_start(GDBusConnection *bus);
// What the plug-in should hold; sent unless it already does.
void upnpd_nat_report_set(gboolean active, const char *address);
void upnpd_nat_report_bus_changed(GDBusConnection *bus);
// Runs `done` once the status last set is confirmed, or has failed once.
void upnpd_nat_report_flush(void (*done)(gpointer data), gpointer data);
void upnpd_nat_report_stop(void);

G_END_DECLS
