#pragma once

// The device on SSDP: one gupnp context bound to ADDRESS, one resource group
// for the root device, and a guard in front of the group's M-SEARCH answers.

#include "address.h"

#include <libgupnp/gupnp.h>

struct UpnpdSsdpDevice {
    const UpnpdAddress *address;
    guint16 http_port;
    const char *udn;
    gint32 boot_id;
    guint32 config_id;
};

// Binds to the address, queues the first announcements.
gboolean upnpd_ssdp_start(const UpnpdSsdpDevice *device, GError **error);
GUPnPContext *upnpd_ssdp_context(void);
// The description changed: byebye, then alive with the new config id, so
// that control points that knew the device fetch it again.
void upnpd_ssdp_reannounce(guint32 config_id);
// Queues the byebyes; the main loop must run on until they are sent
// (UPNPD_SSDP_BYEBYE_MS).
void upnpd_ssdp_withdraw(void);
void upnpd_ssdp_stop(void);

// Gap between two queued messages (gssdp's default is 120 ms).
constexpr guint UPNPD_SSDP_MESSAGE_DELAY_MS = 20;
// Enough for the three resources' byebyes at that gap, with room to spare.
constexpr guint UPNPD_SSDP_BYEBYE_MS = 400;
