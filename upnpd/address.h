#pragma once

// The one IPv4 address the daemon serves on, and its interface and subnet as
// this machine has them now.

#include <gio/gio.h>

struct UpnpdAddress {
    gchar *text;      // dotted form, as given
    gchar *interface; // the interface that holds it
    GInetAddress *address;
    GInetAddressMask *subnet; // the address's own subnet on that interface
};

// FALSE when text is not a dotted IPv4 address or no interface of this
// machine holds it.
gboolean upnpd_address_find(const char *text, UpnpdAddress *found);
void upnpd_address_clear(UpnpdAddress *address);
