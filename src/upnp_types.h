#pragma once

// Types shared by the managers, the stores and the D-Bus objects. No state and
// nothing to free; who owns a callback's list is said at the callback.

#include <glib.h>

// Identifiers of the UPnP settings; they index the UPnP store.
typedef enum {
    UPNP_PROPERTY_ENABLED = 0,
    UPNP_PROPERTY_FRIENDLYNAME = 1,
} UpnpPropertyId;

// Identifiers of the NAT traversal settings; they index the NAT store.
// UPNP_NAT_PROPERTY_COUNT is also the result of a failed key lookup.
typedef enum {
    UPNP_NAT_PROPERTY_ENABLED = 0,
    UPNP_NAT_PROPERTY_ACTIVE = 1,
    UPNP_NAT_PROPERTY_ROUTER = 2,
    UPNP_NAT_PROPERTY_EXTERNAL_IP_ADDRESS = 3,
    UPNP_NAT_PROPERTY_MAXPORT = 4,
    UPNP_NAT_PROPERTY_MINPORT = 5,
    UPNP_NAT_PROPERTY_COUNT = 6,
} UpnpNatPropertyId;

// The list's data fields carry property ids as pointer-sized integers
// (GINT_TO_POINTER). The list belongs to the notifier.
typedef void (*UpnpPropertyChangedCallback)(GList *changed_ids);

// Told TRUE when a D-Bus object is registered, FALSE when it fails or goes down.
typedef void (*UpnpDbusReadyCallback)(gboolean ready);
