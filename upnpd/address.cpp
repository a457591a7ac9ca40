/*
 * Looks up which interface of this machine holds a given IPv4 address and records the address, the
 * interface name and the subnet. The lookup walks the getifaddrs list to a match, turns its
 * netmask into a prefix length and zeroes the host bits to get the subnet's base. When no entry
 * fits, whatever found points to is released, so the caller must pass it in zeroed.
 */
#include "address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace
{

guint prefix_length(const struct sockaddr *netmask)
{
    if (netmask == NULL || netmask->sa_family != AF_INET)
        return 32;
    guint32 mask = ntohl(((const struct sockaddr_in *)netmask)->sin_addr.s_addr);
    guint length = 0;
    while (length < 32 && (mask & (0x80000000u >> length)) != 0)
        length++;
    return length;
}

} // namespace

gboolean upnpd_address_find(const char *text, UpnpdAddress *found)
{
    struct in_addr wanted;
    // inet_pton takes the strict dotted quad only (no "010.1", no hex forms).
    if (text == NULL || inet_pton(AF_INET, text, &wanted) != 1)
        return FALSE;
    struct ifaddrs *list = NULL;
    if (getifaddrs(&list) != 0)
        return FALSE;
    gboolean ok = FALSE;
    for (struct ifaddrs *entry = list; entry != NULL && !ok; entry = entry->ifa_next) {
        if (entry->ifa_addr == NULL || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (((struct sockaddr_in *)entry->ifa_addr)->sin_addr.s_addr != wanted.s_addr)
            continue;
        found->text = g_strdup(text);
        found->interface = g_strdup(entry->ifa_name);
        found->address = g_inet_address_new_from_string(text);
        guint length = prefix_length(entry->ifa_netmask);
        // A mask takes the network's address, host bits clear.
        struct in_addr network;
        // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For 24 the
        // shift by 8 gives 0xffffff00, put in network order to match wanted.
        network.s_addr = length == 0 ? 0 : wanted.s_addr & htonl(0xffffffffu << (32 - length));
        g_autoptr(GInetAddress) base =
            g_inet_address_new_from_bytes((const guint8 *)&network, G_SOCKET_FAMILY_IPV4);
        found->subnet = g_inet_address_mask_new(base, length, NULL);
        ok = found->subnet != NULL;
    }
    freeifaddrs(list);
    if (!ok)
        upnpd_address_clear(found);
    return ok;
}

void upnpd_address_clear(UpnpdAddress *address)
{
    g_clear_pointer(&address->text, g_free);
    g_clear_pointer(&address->interface, g_free);
    g_clear_object(&address->address);
    g_clear_object(&address->subnet);
}
