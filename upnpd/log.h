#pragma once

// The daemon's log lines on stderr: "upnpd: " and the message, with the
// journal's priority prefix when stderr is the journal's stream.

#include <glib.h>

#include <syslog.h>

void upnpd_log(int priority, const char *format, ...) G_GNUC_PRINTF(2, 3);

// One line per kind and window at most: messages caused from the LAN cannot
// flood the journal. The next line that passes says how many were left out.
enum UpnpdLogKind {
    UPNPD_LOG_SSDP_REFUSED,
    UPNPD_LOG_SSDP_LIMITED,
    UPNPD_LOG_HTTP_BAD,
    UPNPD_LOG_HTTP_BUSY,
    UPNPD_LOG_KIND_COUNT,
};
void upnpd_log_limited(UpnpdLogKind kind, const char *format, ...) G_GNUC_PRINTF(2, 3);

// sd_notify(3) without libsystemd: one datagram to $NOTIFY_SOCKET, if set.
void upnpd_notify(const char *state);
