// libpelo over rtnetlink (libnl-route-3).
//
// Events come from one monitor per main context: a GSource on a netlink socket
// that follows the link, IPv4 address and IPv4 route groups, keeps its own copy
// of the state and queues one event per change for the subscriptions made on
// that context. The queue is only emptied from the source's dispatch, so a
// callback never runs inside another call into the library. When the kernel
// drops notifications (receive-queue overrun) or a message cannot be read, the
// monitor enlarges its buffer, applies what is still queued, dumps the state
// again and reports the differences, so no change is lost. Only the kernel's
// messages count.
//
// Queries made on a context whose monitor runs answer from that monitor's
// copy, first brought up to date with everything the socket holds: what a
// caller is told then always agrees with the events it has had and is still
// to get, however fast the network changes. Elsewhere queries dump the
// kernel's state afresh through the socket that pelo_init() opens.

#define G_LOG_DOMAIN "pelo"

#include "pelo_private.h"

#include <arpa/inet.h>
#include <errno.h>

#include <cstring>

struct _PeloDevice {
    int ifindex;
    char *name; // NULL when the device has none
};

using namespace pelo_internal;

namespace
{

int init_count = 0;
struct nl_sock *query_sock = NULL;

// The library-wide socket for queries; only while initialised.
int query_socket(struct nl_sock **out)
{
    if (init_count == 0)
        return -ENOTCONN;
    int err = ensure_socket(&query_sock);
    *out = query_sock;
    return err;
}

// A failed exchange may leave replies behind; start the next query clean.
void query_failed(void)
{
    g_clear_pointer(&query_sock, nl_socket_free);
}

PeloDevice *device_new(int ifindex, const char *name)
{
    auto *device = g_new0(PeloDevice, 1);
    device->ifindex = ifindex;
    device->name = name != NULL && *name != '\0' ? g_strdup(name) : NULL;
    return device;
}

// The state a query answers from: the monitor's copy, or a dump of the
// parts asked for into *fresh.
typedef int (*DumpPart)(struct nl_sock *sk, Snapshot *s);

int query_state(DumpPart part, Snapshot **fresh, const Snapshot **state)
{
    if (init_count == 0)
        return -ENOTCONN;
    int err = monitor_state_for_query(state);
    if (err != 0 || *state != NULL)
        return err;
    struct nl_sock *sk = NULL;
    err = query_socket(&sk);
    if (err != 0)
        return err;
    g_autoptr(Snapshot) s = snapshot_new();
    err = part(sk, s);
    if (err != 0) {
        query_failed();
        return err;
    }
    *state = s;
    *fresh = g_steal_pointer(&s);
    return 0;
}

PeloDevice **active_devices(const Snapshot *s)
{
    g_autoptr(GArray) order = active_order(s);
    auto **out = g_new0(PeloDevice *, order->len + 1);
    for (guint i = 0; i < order->len; i++) {
        const Link *link = snapshot_link(s, g_array_index(order, int, i));
        out[i] = device_new(link->ifindex, link->name);
    }
    return out;
}

const Link *link_named(const Snapshot *s, const char *name)
{
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, s->links);
    while (g_hash_table_iter_next(&iter, NULL, &value)) {
        if (strcmp(static_cast<const Link *>(value)->name, name) == 0)
            return static_cast<const Link *>(value);
    }
    return NULL;
}

gint compare_seq(gconstpointer pa, gconstpointer pb)
{
    const auto *a = *static_cast<const Addr *const *>(pa);
    const auto *b = *static_cast<const Addr *const *>(pb);
    return a->seq < b->seq ? -1 : a->seq > b->seq ? 1 : 0;
}

// The device's records in order of appearance.
PeloIpv4Address **address_records(const Snapshot *s, int ifindex)
{
    g_autoptr(GPtrArray) found = g_ptr_array_new();
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, s->addrs);
    while (g_hash_table_iter_next(&iter, &key, NULL)) {
        if (static_cast<const Addr *>(key)->ifindex == ifindex)
            g_ptr_array_add(found, key);
    }
    g_ptr_array_sort(found, compare_seq);
    auto **out = g_new0(PeloIpv4Address *, found->len + 1);
    for (guint i = 0; i < found->len; i++) {
        const auto *addr = static_cast<const Addr *>(g_ptr_array_index(found, i));
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &addr->local, text, sizeof text);
        out[i] = g_new0(PeloIpv4Address, 1);
        *out[i] = {g_strdup(text), addr->scope, addr->prefix, addr->ifindex};
    }
    return out;
}

int subscribe_while_open(const Subscription *proto, guint *handle)
{
    if (init_count == 0)
        return -ENOTCONN;
    return subscribe(proto, handle);
}

} // namespace

int pelo_init(void)
{
    if (init_count > 0) {
        init_count++;
        return 0;
    }
    int err = open_socket(&query_sock);
    if (err != 0)
        return err;
    init_count = 1;
    return 0;
}

int pelo_deinit(void)
{
    if (init_count == 0)
        return -EINVAL;
    if (--init_count == 0)
        g_clear_pointer(&query_sock, nl_socket_free);
    return 0;
}

int pelo_device_switching_get_active_devices(PeloDevice ***devices)
{
    if (devices == NULL)
        return -EINVAL;
    *devices = NULL;
    g_autoptr(Snapshot) fresh = NULL;
    const Snapshot *state = NULL;
    int err = query_state(snapshot_dump, &fresh, &state);
    if (err != 0)
        return err;
    *devices = active_devices(state);
    return 0;
}

void pelo_device_array_free(PeloDevice **devices)
{
    if (devices == NULL)
        return;
    for (PeloDevice **d = devices; *d != NULL; d++)
        pelo_device_free(*d);
    g_free(devices);
}

int pelo_device_get_name(PeloDevice *device, const char **name)
{
    if (name != NULL)
        *name = NULL;
    if (device == NULL || name == NULL)
        return -EINVAL;
    *name = device->name;
    return 0;
}

int pelo_get_device_by_name(const char *name, PeloDevice **device)
{
    if (device == NULL)
        return -EINVAL;
    *device = NULL;
    if (name == NULL || *name == '\0' || strnlen(name, IFNAMSIZ) >= IFNAMSIZ)
        return -EINVAL;
    g_autoptr(Snapshot) fresh = NULL;
    const Snapshot *state = NULL;
    int err = query_state(dump_links, &fresh, &state);
    if (err != 0)
        return err;
    const Link *link = link_named(state, name);
    if (link == NULL)
        return -ENODEV;
    *device = device_new(link->ifindex, link->name);
    return 0;
}

void pelo_device_free(PeloDevice *device)
{
    if (device == NULL)
        return;
    g_free(device->name);
    g_free(device);
}

int pelo_device_ipv4_get_addresses(PeloDevice *device, PeloIpv4Address ***addresses)
{
    if (addresses == NULL)
        return -EINVAL;
    *addresses = NULL;
    if (device == NULL)
        return -EINVAL;
    g_autoptr(Snapshot) fresh = NULL;
    const Snapshot *state = NULL;
    int err = query_state(dump_addrs, &fresh, &state);
    if (err != 0)
        return err;
    *addresses = address_records(state, device->ifindex);
    return 0;
}

void pelo_device_ipv4_address_array_free(PeloIpv4Address **addresses)
{
    if (addresses == NULL)
        return;
    for (PeloIpv4Address **a = addresses; *a != NULL; a++) {
        g_free((*a)->address);
        g_free(*a);
    }
    g_free(addresses);
}

int pelo_device_ipv4_event_address_subscribe(PeloDevice *device, int event,
                                             PeloIpv4AddressCallback callback, gpointer user_data,
                                             guint *handle)
{
    if (handle == NULL)
        return -EINVAL;
    *handle = 0;
    if (device == NULL || callback == NULL ||
        (event != PELO_IPV4_EVENT_ADDRESS_ADDED && event != PELO_IPV4_EVENT_ADDRESS_REMOVED))
        return -EINVAL;
    Subscription proto = {};
    proto.kind = SUB_KIND_ADDRESS;
    proto.event = event;
    proto.ifindex = device->ifindex;
    proto.address_cb = callback;
    proto.user_data = user_data;
    return subscribe_while_open(&proto, handle);
}

void pelo_device_ipv4_event_address_unsubscribe(guint handle)
{
    unsubscribe(handle, SUB_KIND_ADDRESS);
}

int pelo_device_switching_subscribe_to_event(int event, PeloDeviceSwitchingCallback callback,
                                             gpointer user_data, guint *handle)
{
    if (handle == NULL)
        return -EINVAL;
    *handle = 0;
    if (callback == NULL || event != PELO_DEVICE_SWITCHING_EVENT_ACTIVE_CHANGED)
        return -EINVAL;
    Subscription proto = {};
    proto.kind = SUB_KIND_SWITCHING;
    proto.event = event;
    proto.switching_cb = callback;
    proto.user_data = user_data;
    return subscribe_while_open(&proto, handle);
}

void pelo_device_switching_event_unsubscribe(guint handle)
{
    unsubscribe(handle, SUB_KIND_SWITCHING);
}
