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

#include "pelo.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/object.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/route/rtnl.h>

#include <cstring>
#include <utility>

struct _PeloDevice {
    int ifindex;
    char *name; // NULL when the device has none
};

namespace
{

typedef struct nl_sock NlSock;
typedef struct nl_cb NlCb;
G_DEFINE_AUTOPTR_CLEANUP_FUNC(NlSock, nl_socket_free)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(NlCb, nl_cb_put)

// The kernel doubles the value; root may go beyond rmem_max.
constexpr int kInitialReceiveBuffer = 1 << 20;
constexpr int kMaxReceiveBuffer = 32 << 20;
// A dump that changes under the kernel's feet is flagged and restarted after
// a pause that doubles each time: about 130 ms in all before giving up.
constexpr int kDumpAttempts = 8;
constexpr gulong kFirstDumpPauseUs = 1000;
// Datagrams read per dispatch, so a flood cannot starve the main loop.
constexpr int kReadsPerDispatch = 1024;
// Bounds the catching-up (after an overrun, or before a new subscription)
// under a flood that never ends.
constexpr int kDrainLimit = 65536;
// Only used when re-reading the state failed.
constexpr gint64 kRetryDelay = 250 * G_TIME_SPAN_MILLISECOND;

struct Link {
    int ifindex;
    unsigned flags;
    char name[IFNAMSIZ];
};

// Identified by (ifindex, local, prefix) like the kernel does; scope is data.
struct Addr {
    int ifindex;
    guint32 local; // network byte order
    int prefix;
    int scope;   // PeloScope, 0 when the kernel scope has no match
    guint64 seq; // order of appearance in the snapshot that holds it
};

struct Route {
    int ifindex;
    guint32 metric;
};

struct Snapshot {
    GHashTable *links; // GINT_TO_POINTER(ifindex) -> Link*
    GHashTable *addrs; // set of Addr*
    GArray *routes;    // Route, one per default-route nexthop
    guint64 next_seq;
};

enum class SubKind { Address, Switching };

struct Monitor;

struct Subscription {
    guint handle;
    SubKind kind;
    int event;
    int ifindex; // address subscriptions only
    PeloIpv4AddressCallback address_cb;
    PeloDeviceSwitchingCallback switching_cb;
    gpointer user_data;
    Monitor *monitor;
};

struct PendingEvent {
    guint handle;
    int event;
    char *device_name; // switching events
    Addr addr;         // address events
};

struct Monitor {
    GSource source; // first: the monitor is the source
    GMainContext *context;
    struct nl_sock *events;
    struct nl_sock *sync; // dumps; opened on demand
    gpointer fd_tag;
    Snapshot *state;
    GPtrArray *subs; // Subscription*, in subscription order; not owned
    GQueue pending;  // PendingEvent*
    int receive_buffer;
    gboolean resync_needed;
    gboolean socket_broken; // replaced before the next dump
    gboolean routes_dirty;
    gboolean changed; // since the active device was last evaluated
    // A query failed because the copy could not be brought up to date: once
    // it is, the active device is reported even if it is the same.
    gboolean report_first;
    int last_error; // of the last failed re-read
    int first_ifindex;
    char first_name[IFNAMSIZ];
};

int init_count = 0;
struct nl_sock *query_sock = nullptr;
GHashTable *subscriptions = nullptr; // GUINT_TO_POINTER(handle) -> Subscription* (owned)
GPtrArray *monitors = nullptr;       // Monitor*, one per main context
guint last_handle = 0;

int to_errno(int nl_error)
{
    switch (nl_error < 0 ? -nl_error : nl_error) {
    case 0:
        return 0;
    case NLE_NOMEM:
        return -ENOMEM;
    case NLE_PERM:
        return -EPERM;
    case NLE_NOACCESS:
        return -EACCES;
    case NLE_AGAIN:
    case NLE_DUMP_INTR:
        return -EAGAIN;
    case NLE_INTR:
        return -EINTR;
    case NLE_INVAL:
    case NLE_RANGE:
        return -EINVAL;
    case NLE_OBJ_NOTFOUND:
    case NLE_NODEV:
        return -ENODEV;
    case NLE_BAD_SOCK:
        return -EBADF;
    case NLE_OPNOTSUPP:
    case NLE_AF_NOSUPPORT:
    case NLE_PROTO_MISMATCH:
        return -EOPNOTSUPP;
    case NLE_BUSY:
        return -EBUSY;
    default:
        return -EIO;
    }
}

// ---- Conversions ---------------------------------------------------------

bool in_prefix(guint32 host_order, guint32 network, int bits)
{
    guint32 mask = bits == 0 ? 0 : ~0u << (32 - bits);
    return (host_order & mask) == network;
}

int scope_of(guint32 local, int kernel_scope)
{
    guint32 a = ntohl(local);
    if (kernel_scope == RT_SCOPE_HOST || in_prefix(a, 0x7f000000u, 8))
        return PELO_SCOPE_HOST;
    if (kernel_scope == RT_SCOPE_LINK || in_prefix(a, 0xa9fe0000u, 16))
        return PELO_SCOPE_LINK;
    if (kernel_scope == RT_SCOPE_SITE)
        return PELO_SCOPE_SITE;
    if (kernel_scope != RT_SCOPE_UNIVERSE)
        return 0;
    if (in_prefix(a, 0x0a000000u, 8) || in_prefix(a, 0xac100000u, 12) ||
        in_prefix(a, 0xc0a80000u, 16) || in_prefix(a, 0x64400000u, 10))
        return PELO_SCOPE_PRIVATE;
    return PELO_SCOPE_GLOBAL;
}

bool link_from_object(struct rtnl_link *link, Link *out)
{
    int ifindex = rtnl_link_get_ifindex(link);
    if (ifindex <= 0)
        return false;
    const char *name = rtnl_link_get_name(link);
    out->ifindex = ifindex;
    out->flags = rtnl_link_get_flags(link);
    g_strlcpy(out->name, name != nullptr ? name : "", sizeof out->name);
    return true;
}

bool addr_from_object(struct rtnl_addr *addr, Addr *out)
{
    if (rtnl_addr_get_family(addr) != AF_INET)
        return false;
    struct nl_addr *local = rtnl_addr_get_local(addr);
    if (local == nullptr || nl_addr_get_family(local) != AF_INET || nl_addr_get_len(local) != 4)
        return false;
    int ifindex = rtnl_addr_get_ifindex(addr);
    int prefix = rtnl_addr_get_prefixlen(addr);
    if (ifindex <= 0 || prefix < 0 || prefix > 32)
        return false;
    out->ifindex = ifindex;
    memcpy(&out->local, nl_addr_get_binary_addr(local), 4);
    out->prefix = prefix;
    out->scope = scope_of(out->local, rtnl_addr_get_scope(addr));
    return true;
}

bool is_default_route(struct rtnl_route *route)
{
    if (rtnl_route_get_family(route) != AF_INET || rtnl_route_get_table(route) != RT_TABLE_MAIN ||
        rtnl_route_get_type(route) != RTN_UNICAST || (rtnl_route_get_flags(route) & RTM_F_CLONED))
        return false;
    struct nl_addr *dst = rtnl_route_get_dst(route);
    return dst == nullptr || nl_addr_get_prefixlen(dst) == 0;
}

void collect_default_routes(GPtrArray *objects, GArray *out)
{
    for (guint i = 0; i < objects->len; i++) {
        auto *obj = static_cast<struct nl_object *>(g_ptr_array_index(objects, i));
        auto *route = reinterpret_cast<struct rtnl_route *>(obj);
        if (g_strcmp0(nl_object_get_type(obj), "route/route") != 0 || !is_default_route(route))
            continue;
        int count = rtnl_route_get_nnexthops(route);
        for (int n = 0; n < count; n++) {
            struct rtnl_nexthop *nh = rtnl_route_nexthop_n(route, n);
            if (nh == nullptr || (rtnl_route_nh_get_flags(nh) & RTNH_F_DEAD))
                continue;
            Route r = {rtnl_route_nh_get_ifindex(nh), rtnl_route_get_priority(route)};
            if (r.ifindex > 0)
                g_array_append_val(out, r);
        }
    }
}

// ---- Snapshots -----------------------------------------------------------

guint addr_hash(gconstpointer p)
{
    const auto *a = static_cast<const Addr *>(p);
    return a->local ^ ((guint)a->ifindex * 2654435761u) ^ ((guint)a->prefix << 26);
}

gboolean addr_equal(gconstpointer pa, gconstpointer pb)
{
    const auto *a = static_cast<const Addr *>(pa);
    const auto *b = static_cast<const Addr *>(pb);
    return a->ifindex == b->ifindex && a->local == b->local && a->prefix == b->prefix;
}

Snapshot *snapshot_new()
{
    auto *s = g_new0(Snapshot, 1);
    s->links = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, g_free);
    s->addrs = g_hash_table_new_full(addr_hash, addr_equal, g_free, nullptr);
    s->routes = g_array_new(FALSE, FALSE, sizeof(Route));
    return s;
}

void snapshot_free(Snapshot *s)
{
    if (s == nullptr)
        return;
    g_hash_table_unref(s->links);
    g_hash_table_unref(s->addrs);
    g_array_unref(s->routes);
    g_free(s);
}

G_DEFINE_AUTOPTR_CLEANUP_FUNC(Snapshot, snapshot_free)

void snapshot_put_link(Snapshot *s, const Link *link)
{
    g_hash_table_replace(s->links, GINT_TO_POINTER(link->ifindex), g_memdup2(link, sizeof *link));
}

void snapshot_put_addr(Snapshot *s, const Addr *addr)
{
    auto *stored = static_cast<Addr *>(g_memdup2(addr, sizeof *addr));
    stored->seq = s->next_seq++;
    g_hash_table_add(s->addrs, stored);
}

const Link *snapshot_link(const Snapshot *s, int ifindex)
{
    return static_cast<const Link *>(g_hash_table_lookup(s->links, GINT_TO_POINTER(ifindex)));
}

void keep_object(struct nl_object *obj, void *data)
{
    nl_object_get(obj);
    g_ptr_array_add(static_cast<GPtrArray *>(data), obj);
}

int keep_message(struct nl_msg *msg, void *data)
{
    // An entry that cannot be parsed is left out; the rest of the dump stands.
    nl_msg_parse(msg, keep_object, data);
    return NL_OK;
}

// Every object of one dump, in the kernel's order. libnl's caches are not used:
// they merge entries that share a key, such as appended default routes.
// An interrupted dump is still read to its end, so the socket is clean for
// the next attempt.
int dump_once(struct nl_sock *sk, int type, int family, GPtrArray *objects)
{
    g_ptr_array_set_size(objects, 0);
    int err = nl_rtgen_request(sk, type, family, NLM_F_DUMP);
    if (err < 0)
        return err;
    g_autoptr(NlCb) base = nl_socket_get_cb(sk);
    g_autoptr(NlCb) cb = nl_cb_clone(base);
    if (cb == nullptr)
        return -NLE_NOMEM;
    nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, keep_message, objects);
    return nl_recvmsgs(sk, cb);
}

int dump(struct nl_sock *sk, int type, int family, GPtrArray **out)
{
    g_autoptr(GPtrArray) objects =
        g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(nl_object_put));
    gulong pause = kFirstDumpPauseUs;
    int err = dump_once(sk, type, family, objects);
    for (int i = 1; i < kDumpAttempts && err == -NLE_DUMP_INTR; i++) {
        g_usleep(pause);
        pause *= 2;
        err = dump_once(sk, type, family, objects);
    }
    if (err < 0)
        return to_errno(err);
    *out = g_steal_pointer(&objects);
    return 0;
}

int dump_links(struct nl_sock *sk, Snapshot *s)
{
    g_autoptr(GPtrArray) objects = nullptr;
    int err = dump(sk, RTM_GETLINK, AF_UNSPEC, &objects);
    if (err != 0)
        return err;
    for (guint i = 0; i < objects->len; i++) {
        auto *obj = static_cast<struct nl_object *>(g_ptr_array_index(objects, i));
        auto *l = reinterpret_cast<struct rtnl_link *>(obj);
        Link link;
        if (g_strcmp0(nl_object_get_type(obj), "route/link") == 0 &&
            rtnl_link_get_family(l) == AF_UNSPEC && link_from_object(l, &link))
            snapshot_put_link(s, &link);
    }
    return 0;
}

int dump_addrs(struct nl_sock *sk, Snapshot *s)
{
    g_autoptr(GPtrArray) objects = nullptr;
    int err = dump(sk, RTM_GETADDR, AF_INET, &objects);
    if (err != 0)
        return err;
    for (guint i = 0; i < objects->len; i++) {
        auto *obj = static_cast<struct nl_object *>(g_ptr_array_index(objects, i));
        Addr addr;
        if (g_strcmp0(nl_object_get_type(obj), "route/addr") == 0 &&
            addr_from_object(reinterpret_cast<struct rtnl_addr *>(obj), &addr))
            snapshot_put_addr(s, &addr);
    }
    return 0;
}

int dump_routes(struct nl_sock *sk, GArray *routes)
{
    g_autoptr(GPtrArray) objects = nullptr;
    int err = dump(sk, RTM_GETROUTE, AF_INET, &objects);
    if (err != 0)
        return err;
    g_array_set_size(routes, 0);
    collect_default_routes(objects, routes);
    return 0;
}

int snapshot_dump(struct nl_sock *sk, Snapshot *s)
{
    int err = dump_links(sk, s);
    if (err == 0)
        err = dump_addrs(sk, s);
    if (err == 0)
        err = dump_routes(sk, s->routes);
    return err;
}

bool array_has_int(const GArray *array, int value)
{
    for (guint i = 0; i < array->len; i++) {
        if (g_array_index(array, int, i) == value)
            return true;
    }
    return false;
}

gint compare_route(gconstpointer pa, gconstpointer pb)
{
    const auto *a = static_cast<const Route *>(pa);
    const auto *b = static_cast<const Route *>(pb);
    if (a->metric != b->metric)
        return a->metric < b->metric ? -1 : 1;
    return a->ifindex - b->ifindex;
}

gint compare_int(gconstpointer pa, gconstpointer pb)
{
    return *static_cast<const int *>(pa) - *static_cast<const int *>(pb);
}

// Default-route carriers by (best metric, ifindex), then the other up,
// non-loopback devices with an IPv4 address, by ifindex.
GArray *active_order(const Snapshot *s)
{
    g_autoptr(GArray) best = g_array_new(FALSE, FALSE, sizeof(Route));
    for (guint i = 0; i < s->routes->len; i++) {
        const Route &r = g_array_index(s->routes, Route, i);
        if (snapshot_link(s, r.ifindex) == nullptr)
            continue;
        guint j = 0;
        while (j < best->len && g_array_index(best, Route, j).ifindex != r.ifindex)
            j++;
        if (j == best->len)
            g_array_append_val(best, r);
        else if (r.metric < g_array_index(best, Route, j).metric)
            g_array_index(best, Route, j).metric = r.metric;
    }
    g_array_sort(best, compare_route);

    GArray *order = g_array_new(FALSE, FALSE, sizeof(int));
    for (guint i = 0; i < best->len; i++)
        g_array_append_val(order, g_array_index(best, Route, i).ifindex);

    g_autoptr(GHashTable) with_addr = g_hash_table_new(g_direct_hash, g_direct_equal);
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, s->addrs);
    while (g_hash_table_iter_next(&iter, &key, nullptr))
        g_hash_table_add(with_addr, GINT_TO_POINTER(static_cast<Addr *>(key)->ifindex));

    g_autoptr(GArray) rest = g_array_new(FALSE, FALSE, sizeof(int));
    gpointer value;
    g_hash_table_iter_init(&iter, s->links);
    while (g_hash_table_iter_next(&iter, nullptr, &value)) {
        const auto *link = static_cast<const Link *>(value);
        if (!(link->flags & IFF_UP) || (link->flags & IFF_LOOPBACK) ||
            !g_hash_table_contains(with_addr, GINT_TO_POINTER(link->ifindex)) ||
            array_has_int(order, link->ifindex))
            continue;
        g_array_append_val(rest, link->ifindex);
    }
    g_array_sort(rest, compare_int);
    g_array_append_vals(order, rest->data, rest->len);
    return order;
}

// ---- Sockets -------------------------------------------------------------

int open_socket(struct nl_sock **out)
{
    g_autoptr(NlSock) sk = nl_socket_alloc();
    if (sk == nullptr)
        return -ENOMEM;
    int err = nl_connect(sk, NETLINK_ROUTE);
    if (err < 0)
        return to_errno(err);
    // Children of the host must not inherit our netlink sockets.
    fcntl(nl_socket_get_fd(sk), F_SETFD, FD_CLOEXEC);
    *out = g_steal_pointer(&sk);
    return 0;
}

int ensure_socket(struct nl_sock **sk)
{
    return *sk != nullptr ? 0 : open_socket(sk);
}

void set_receive_buffer(struct nl_sock *sk, int bytes)
{
    int fd = nl_socket_get_fd(sk);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0)
        return;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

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
void query_failed()
{
    g_clear_pointer(&query_sock, nl_socket_free);
}

// ---- Monitors ------------------------------------------------------------

Monitor *as_monitor(GSource *source)
{
    return reinterpret_cast<Monitor *>(source);
}

Subscription *find_subscription(guint handle)
{
    if (subscriptions == nullptr)
        return nullptr;
    return static_cast<Subscription *>(
        g_hash_table_lookup(subscriptions, GUINT_TO_POINTER(handle)));
}

void pending_event_free(PendingEvent *ev)
{
    g_free(ev->device_name);
    g_free(ev);
}

void queue_address_event(Monitor *m, int event, const Addr *addr)
{
    for (guint i = 0; i < m->subs->len; i++) {
        auto *sub = static_cast<Subscription *>(g_ptr_array_index(m->subs, i));
        if (sub->kind != SubKind::Address || sub->event != event || sub->ifindex != addr->ifindex)
            continue;
        auto *ev = g_new0(PendingEvent, 1);
        ev->handle = sub->handle;
        ev->event = event;
        ev->addr = *addr;
        g_queue_push_tail(&m->pending, ev);
    }
}

void queue_switching_event(Monitor *m, const char *name)
{
    for (guint i = 0; i < m->subs->len; i++) {
        auto *sub = static_cast<Subscription *>(g_ptr_array_index(m->subs, i));
        if (sub->kind != SubKind::Switching)
            continue;
        auto *ev = g_new0(PendingEvent, 1);
        ev->handle = sub->handle;
        ev->event = PELO_DEVICE_SWITCHING_EVENT_ACTIVE_CHANGED;
        ev->device_name = g_strdup(name);
        g_queue_push_tail(&m->pending, ev);
    }
}

void remove_addr(Monitor *m, Addr *stored)
{
    Addr gone = *stored;
    g_hash_table_remove(m->state->addrs, stored);
    queue_address_event(m, PELO_IPV4_EVENT_ADDRESS_REMOVED, &gone);
    // The kernel drops routes through a vanished address without telling.
    m->routes_dirty = TRUE;
    m->changed = TRUE;
}

void apply_addr(Monitor *m, struct rtnl_addr *object, bool present)
{
    Addr addr;
    if (!addr_from_object(object, &addr))
        return;
    auto *stored = static_cast<Addr *>(g_hash_table_lookup(m->state->addrs, &addr));
    if (!present) {
        if (stored != nullptr)
            remove_addr(m, stored);
        return;
    }
    if (stored != nullptr && stored->scope == addr.scope)
        return;
    if (stored != nullptr)
        remove_addr(m, stored);
    snapshot_put_addr(m->state, &addr);
    queue_address_event(m, PELO_IPV4_EVENT_ADDRESS_ADDED, &addr);
    m->changed = TRUE;
}

void remove_link(Monitor *m, int ifindex)
{
    g_hash_table_remove(m->state->links, GINT_TO_POINTER(ifindex));
    // The kernel reports the addresses of a deleted link; this covers a lost report.
    g_autoptr(GPtrArray) gone = g_ptr_array_new();
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, m->state->addrs);
    while (g_hash_table_iter_next(&iter, &key, nullptr)) {
        if (static_cast<Addr *>(key)->ifindex == ifindex)
            g_ptr_array_add(gone, key);
    }
    for (guint i = 0; i < gone->len; i++)
        remove_addr(m, static_cast<Addr *>(g_ptr_array_index(gone, i)));
    m->routes_dirty = TRUE;
    m->changed = TRUE;
}

void apply_link(Monitor *m, struct rtnl_link *object, bool present)
{
    Link link;
    // Bridge port messages share the group and must not count as the link.
    if (rtnl_link_get_family(object) != AF_UNSPEC || !link_from_object(object, &link))
        return;
    if (!present) {
        remove_link(m, link.ifindex);
        return;
    }
    const Link *stored = snapshot_link(m->state, link.ifindex);
    if (stored != nullptr && stored->flags == link.flags && strcmp(stored->name, link.name) == 0)
        return;
    // Taking a link down flushes its routes silently.
    if (stored == nullptr || stored->flags != link.flags)
        m->routes_dirty = TRUE;
    snapshot_put_link(m->state, &link);
    m->changed = TRUE;
}

void on_object(struct nl_object *obj, void *data)
{
    auto *m = static_cast<Monitor *>(data);
    const char *type = nl_object_get_type(obj);
    int msgtype = nl_object_get_msgtype(obj);
    if (g_strcmp0(type, "route/link") == 0)
        apply_link(m, reinterpret_cast<struct rtnl_link *>(obj), msgtype == RTM_NEWLINK);
    else if (g_strcmp0(type, "route/addr") == 0)
        apply_addr(m, reinterpret_cast<struct rtnl_addr *>(obj), msgtype == RTM_NEWADDR);
}

void note_route_message(Monitor *m, const struct nlmsghdr *hdr)
{
    if (!nlmsg_valid_hdr(hdr, sizeof(struct rtmsg))) {
        m->routes_dirty = TRUE;
        return;
    }
    const auto *rtm = static_cast<const struct rtmsg *>(nlmsg_data(hdr));
    if (rtm->rtm_family == AF_INET && rtm->rtm_dst_len == 0)
        m->routes_dirty = TRUE;
}

int on_message(struct nl_msg *msg, void *data)
{
    auto *m = static_cast<Monitor *>(data);
    // Privileged processes may send to the groups too; only the kernel speaks for the state.
    const struct sockaddr_nl *source = nlmsg_get_src(msg);
    if (source == nullptr || source->nl_pid != 0)
        return NL_SKIP;
    struct nlmsghdr *hdr = nlmsg_hdr(msg);
    switch (hdr->nlmsg_type) {
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
        note_route_message(m, hdr);
        break;
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_NEWADDR:
    case RTM_DELADDR:
        // Unreadable: the copy can no longer be trusted.
        if (nl_msg_parse(msg, on_object, m) < 0)
            m->resync_needed = TRUE;
        break;
    default:
        break;
    }
    return NL_OK;
}

int open_events_socket(Monitor *m, struct nl_sock **out)
{
    g_autoptr(NlSock) sk = nullptr;
    int err = open_socket(&sk);
    if (err != 0)
        return err;
    err = nl_socket_add_memberships(sk, RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV4_ROUTE, 0);
    if (err == 0)
        err = nl_socket_set_nonblocking(sk);
    if (err == 0)
        err = nl_socket_modify_cb(sk, NL_CB_VALID, NL_CB_CUSTOM, on_message, m);
    if (err < 0)
        return to_errno(err);
    nl_socket_disable_seq_check(sk);
    nl_socket_enable_msg_peek(sk);
    set_receive_buffer(sk, m->receive_buffer);
    *out = g_steal_pointer(&sk);
    return 0;
}

int monitor_replace_events_socket(Monitor *m)
{
    struct nl_sock *sk = nullptr;
    int err = open_events_socket(m, &sk);
    if (err != 0)
        return err;
    if (m->fd_tag != nullptr)
        g_source_remove_unix_fd(&m->source, m->fd_tag);
    g_clear_pointer(&m->events, nl_socket_free);
    m->events = sk;
    m->fd_tag = g_source_add_unix_fd(&m->source, nl_socket_get_fd(sk),
                                     (GIOCondition)(G_IO_IN | G_IO_ERR | G_IO_HUP));
    return 0;
}

void monitor_retry_later(Monitor *m, int err)
{
    g_warning("Cannot re-read the network state: %s; retrying", g_strerror(-err));
    g_clear_pointer(&m->sync, nl_socket_free);
    m->resync_needed = TRUE;
    m->last_error = err;
    g_source_set_ready_time(&m->source, g_get_monotonic_time() + kRetryDelay);
}

void diff_addrs(Monitor *m, GHashTable *old_addrs, GHashTable *new_addrs)
{
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, old_addrs);
    while (g_hash_table_iter_next(&iter, &key, nullptr)) {
        const auto *old_addr = static_cast<const Addr *>(key);
        auto *now = static_cast<const Addr *>(g_hash_table_lookup(new_addrs, old_addr));
        if (now == nullptr || now->scope != old_addr->scope)
            queue_address_event(m, PELO_IPV4_EVENT_ADDRESS_REMOVED, old_addr);
    }
    g_hash_table_iter_init(&iter, new_addrs);
    while (g_hash_table_iter_next(&iter, &key, nullptr)) {
        const auto *new_addr = static_cast<const Addr *>(key);
        auto *before = static_cast<const Addr *>(g_hash_table_lookup(old_addrs, new_addr));
        if (before == nullptr || before->scope != new_addr->scope)
            queue_address_event(m, PELO_IPV4_EVENT_ADDRESS_ADDED, new_addr);
    }
}

// Addresses that were already known keep their place in the order; the new
// ones follow in the kernel's order.
void keep_order(GHashTable *old_addrs, GHashTable *new_addrs)
{
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, new_addrs);
    while (g_hash_table_iter_next(&iter, &key, nullptr)) {
        auto *addr = static_cast<Addr *>(key);
        auto *before = static_cast<const Addr *>(g_hash_table_lookup(old_addrs, addr));
        if (before != nullptr && before->scope == addr->scope)
            addr->seq = before->seq;
    }
}

void monitor_resync(Monitor *m)
{
    g_autoptr(Snapshot) fresh = snapshot_new();
    fresh->next_seq = m->state->next_seq;
    int err = m->socket_broken ? monitor_replace_events_socket(m) : 0;
    if (err == 0)
        err = ensure_socket(&m->sync);
    if (err == 0)
        err = snapshot_dump(m->sync, fresh);
    if (err != 0) {
        monitor_retry_later(m, err);
        return;
    }
    diff_addrs(m, m->state->addrs, fresh->addrs);
    keep_order(m->state->addrs, fresh->addrs);
    std::swap(m->state, fresh);
    m->resync_needed = FALSE;
    m->socket_broken = FALSE;
    m->routes_dirty = FALSE;
    m->changed = TRUE;
}

// After an overrun, everything still queued is older than the coming dump and
// is applied first, so the dump only has to make up for what was dropped.
void monitor_read(Monitor *m, int max_reads)
{
    for (int i = 0; i < (m->resync_needed ? kDrainLimit : max_reads); i++) {
        int err = nl_recvmsgs_default(m->events);
        if (err == -NLE_AGAIN)
            return;
        if (err == -NLE_NOMEM) {
            g_debug("Netlink receive queue overrun; re-reading the state");
            m->resync_needed = TRUE;
            if (m->receive_buffer < kMaxReceiveBuffer) {
                m->receive_buffer *= 2;
                set_receive_buffer(m->events, m->receive_buffer);
            }
            continue;
        }
        if (err < 0) {
            g_debug("Netlink read failed (%s); re-reading the state", nl_geterror(err));
            m->resync_needed = TRUE;
            m->socket_broken = TRUE;
            return;
        }
    }
}

void monitor_refresh_routes(Monitor *m)
{
    int err = ensure_socket(&m->sync);
    if (err == 0)
        err = dump_routes(m->sync, m->state->routes);
    if (err != 0) {
        monitor_retry_later(m, err);
        return;
    }
    m->routes_dirty = FALSE;
    m->changed = TRUE;
}

void monitor_take_first(Monitor *m, bool report)
{
    g_autoptr(GArray) order = active_order(m->state);
    int ifindex = order->len > 0 ? g_array_index(order, int, 0) : 0;
    const Link *link = ifindex != 0 ? snapshot_link(m->state, ifindex) : nullptr;
    const char *name = link != nullptr ? link->name : "";
    m->changed = FALSE;
    bool same = ifindex == m->first_ifindex && strcmp(name, m->first_name) == 0;
    if (same && !m->report_first)
        return;
    m->report_first = FALSE;
    m->first_ifindex = ifindex;
    g_strlcpy(m->first_name, name, sizeof m->first_name);
    if (report)
        queue_switching_event(m, *name != '\0' ? name : nullptr);
}

// Brings the copy up to date and queues the events; calls no user code.
// max_reads 0: the socket is not read.
void monitor_update(Monitor *m, int max_reads)
{
    if (max_reads > 0)
        monitor_read(m, max_reads);
    if (m->resync_needed)
        monitor_resync(m);
    if (!m->resync_needed && m->routes_dirty)
        monitor_refresh_routes(m);
    if (!m->resync_needed && (m->changed || m->report_first))
        monitor_take_first(m, true);
}

// Reads everything the socket holds, so a caller's view is as fresh as the
// kernel's; the events queued meanwhile are delivered from the main loop.
void monitor_catch_up(Monitor *m)
{
    monitor_update(m, kDrainLimit);
    if (!g_queue_is_empty(&m->pending))
        g_main_context_wakeup(m->context);
}

void monitor_deliver(Monitor *m)
{
    PendingEvent *ev;
    while (!g_source_is_destroyed(&m->source) &&
           (ev = static_cast<PendingEvent *>(g_queue_pop_head(&m->pending))) != nullptr) {
        Subscription *sub = find_subscription(ev->handle);
        if (sub != nullptr && sub->monitor == m && sub->kind == SubKind::Switching) {
            sub->switching_cb(ev->event, ev->device_name, sub->user_data);
        } else if (sub != nullptr && sub->monitor == m) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &ev->addr.local, text, sizeof text);
            PeloIpv4Address record = {text, ev->addr.scope, ev->addr.prefix, ev->addr.ifindex};
            sub->address_cb(ev->event, &record, sub->user_data);
        }
        pending_event_free(ev);
    }
}

gboolean monitor_prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    return !g_queue_is_empty(&as_monitor(source)->pending);
}

gboolean monitor_check(GSource *source)
{
    Monitor *m = as_monitor(source);
    return !g_queue_is_empty(&m->pending) ||
           (m->fd_tag != nullptr && g_source_query_unix_fd(source, m->fd_tag) != 0);
}

gboolean monitor_dispatch(GSource *source, GSourceFunc, gpointer)
{
    Monitor *m = as_monitor(source);
    g_source_set_ready_time(source, -1);
    bool readable = m->fd_tag != nullptr && g_source_query_unix_fd(source, m->fd_tag) != 0;
    monitor_update(m, readable ? kReadsPerDispatch : 0);
    monitor_deliver(m);
    return G_SOURCE_CONTINUE;
}

void monitor_finalize(GSource *source)
{
    Monitor *m = as_monitor(source);
    g_clear_pointer(&m->events, nl_socket_free);
    g_clear_pointer(&m->sync, nl_socket_free);
    g_clear_pointer(&m->state, snapshot_free);
    g_clear_pointer(&m->subs, g_ptr_array_unref);
    g_queue_clear_full(&m->pending, reinterpret_cast<GDestroyNotify>(pending_event_free));
    g_clear_pointer(&m->context, g_main_context_unref);
}

GSourceFuncs monitor_funcs = {
    monitor_prepare, monitor_check, monitor_dispatch, monitor_finalize, nullptr, nullptr,
};

int monitor_new(GMainContext *context, Monitor **out)
{
    GSource *source = g_source_new(&monitor_funcs, sizeof(Monitor));
    g_source_set_static_name(source, "pelo netlink monitor");
    Monitor *m = as_monitor(source);
    m->context = g_main_context_ref(context);
    m->state = snapshot_new();
    m->subs = g_ptr_array_new();
    g_queue_init(&m->pending);
    m->receive_buffer = kInitialReceiveBuffer;

    // Listen before dumping, so no change between the two goes unseen.
    int err = monitor_replace_events_socket(m);
    if (err == 0)
        err = open_socket(&m->sync);
    if (err == 0)
        err = snapshot_dump(m->sync, m->state);
    if (err != 0) {
        g_source_unref(source);
        return err;
    }
    monitor_take_first(m, false);
    g_source_attach(source, context);
    if (monitors == nullptr)
        monitors = g_ptr_array_new();
    g_ptr_array_add(monitors, m);
    *out = m;
    return 0;
}

Monitor *find_monitor(GMainContext *context)
{
    for (guint i = 0; monitors != nullptr && i < monitors->len; i++) {
        auto *m = static_cast<Monitor *>(g_ptr_array_index(monitors, i));
        if (m->context == context)
            return m;
    }
    return nullptr;
}

// The source stays alive until a dispatch that is running returns.
void monitor_destroy(Monitor *m)
{
    g_ptr_array_remove(monitors, m);
    if (monitors->len == 0)
        g_clear_pointer(&monitors, g_ptr_array_unref);
    g_source_destroy(&m->source);
    g_source_unref(&m->source);
}

guint next_handle()
{
    do {
        last_handle++;
    } while (last_handle == 0 || find_subscription(last_handle) != nullptr);
    return last_handle;
}

int subscribe(const Subscription &proto, guint *handle)
{
    if (init_count == 0)
        return -ENOTCONN;
    g_autoptr(GMainContext) context = g_main_context_ref_thread_default();
    Monitor *m = find_monitor(context);
    if (m != nullptr) {
        // Changes made before this call are not the new subscriber's events,
        // however many still wait in the socket.
        monitor_catch_up(m);
    } else {
        int err = monitor_new(context, &m);
        if (err != 0)
            return err;
    }
    auto *sub = g_new(Subscription, 1);
    *sub = proto;
    sub->handle = next_handle();
    sub->monitor = m;
    g_ptr_array_add(m->subs, sub);
    if (subscriptions == nullptr)
        subscriptions = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, g_free);
    g_hash_table_insert(subscriptions, GUINT_TO_POINTER(sub->handle), sub);
    *handle = sub->handle;
    return 0;
}

void unsubscribe(guint handle, SubKind kind)
{
    Subscription *sub = find_subscription(handle);
    if (sub == nullptr || sub->kind != kind)
        return;
    Monitor *m = sub->monitor;
    g_ptr_array_remove(m->subs, sub);
    g_hash_table_remove(subscriptions, GUINT_TO_POINTER(handle));
    if (g_hash_table_size(subscriptions) == 0)
        g_clear_pointer(&subscriptions, g_hash_table_unref);
    if (m->subs->len == 0)
        monitor_destroy(m);
}

PeloDevice *device_new(int ifindex, const char *name)
{
    auto *device = g_new0(PeloDevice, 1);
    device->ifindex = ifindex;
    device->name = name != nullptr && *name != '\0' ? g_strdup(name) : nullptr;
    return device;
}

// The monitor that answers the queries made on the calling thread's context,
// up to date; nullptr when none runs there and the kernel answers. When its
// copy cannot be brought up to date the query fails, and the active device
// is reported again once it can, so the caller does not stay misled.
int query_monitor(Monitor **out)
{
    *out = nullptr;
    g_autoptr(GMainContext) context = g_main_context_ref_thread_default();
    Monitor *m = find_monitor(context);
    if (m == nullptr)
        return 0;
    monitor_catch_up(m);
    if (m->resync_needed || m->routes_dirty) {
        m->report_first = TRUE;
        return m->last_error != 0 ? m->last_error : -EAGAIN;
    }
    *out = m;
    return 0;
}

// The state a query answers from: the monitor's copy, or a dump of the
// parts asked for into *fresh.
typedef int (*DumpPart)(struct nl_sock *sk, Snapshot *s);

int query_state(DumpPart part, Snapshot **fresh, const Snapshot **state)
{
    if (init_count == 0)
        return -ENOTCONN;
    Monitor *m = nullptr;
    int err = query_monitor(&m);
    if (err != 0 || m != nullptr) {
        *state = m != nullptr ? m->state : nullptr;
        return err;
    }
    struct nl_sock *sk = nullptr;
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
    while (g_hash_table_iter_next(&iter, nullptr, &value)) {
        if (strcmp(static_cast<const Link *>(value)->name, name) == 0)
            return static_cast<const Link *>(value);
    }
    return nullptr;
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
    while (g_hash_table_iter_next(&iter, &key, nullptr)) {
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
    if (devices == nullptr)
        return -EINVAL;
    *devices = nullptr;
    g_autoptr(Snapshot) fresh = nullptr;
    const Snapshot *state = nullptr;
    int err = query_state(snapshot_dump, &fresh, &state);
    if (err != 0)
        return err;
    *devices = active_devices(state);
    return 0;
}

void pelo_device_array_free(PeloDevice **devices)
{
    if (devices == nullptr)
        return;
    for (PeloDevice **d = devices; *d != nullptr; d++)
        pelo_device_free(*d);
    g_free(devices);
}

int pelo_device_get_name(PeloDevice *device, const char **name)
{
    if (name != nullptr)
        *name = nullptr;
    if (device == nullptr || name == nullptr)
        return -EINVAL;
    *name = device->name;
    return 0;
}

int pelo_get_device_by_name(const char *name, PeloDevice **device)
{
    if (device == nullptr)
        return -EINVAL;
    *device = nullptr;
    if (name == nullptr || *name == '\0' || strnlen(name, IFNAMSIZ) >= IFNAMSIZ)
        return -EINVAL;
    g_autoptr(Snapshot) fresh = nullptr;
    const Snapshot *state = nullptr;
    int err = query_state(dump_links, &fresh, &state);
    if (err != 0)
        return err;
    const Link *link = link_named(state, name);
    if (link == nullptr)
        return -ENODEV;
    *device = device_new(link->ifindex, link->name);
    return 0;
}

void pelo_device_free(PeloDevice *device)
{
    if (device == nullptr)
        return;
    g_free(device->name);
    g_free(device);
}

int pelo_device_ipv4_get_addresses(PeloDevice *device, PeloIpv4Address ***addresses)
{
    if (addresses == nullptr)
        return -EINVAL;
    *addresses = nullptr;
    if (device == nullptr)
        return -EINVAL;
    g_autoptr(Snapshot) fresh = nullptr;
    const Snapshot *state = nullptr;
    int err = query_state(dump_addrs, &fresh, &state);
    if (err != 0)
        return err;
    *addresses = address_records(state, device->ifindex);
    return 0;
}

void pelo_device_ipv4_address_array_free(PeloIpv4Address **addresses)
{
    if (addresses == nullptr)
        return;
    for (PeloIpv4Address **a = addresses; *a != nullptr; a++) {
        g_free((*a)->address);
        g_free(*a);
    }
    g_free(addresses);
}

int pelo_device_ipv4_event_address_subscribe(PeloDevice *device, int event,
                                             PeloIpv4AddressCallback callback, gpointer user_data,
                                             guint *handle)
{
    if (handle == nullptr)
        return -EINVAL;
    *handle = 0;
    if (device == nullptr || callback == nullptr ||
        (event != PELO_IPV4_EVENT_ADDRESS_ADDED && event != PELO_IPV4_EVENT_ADDRESS_REMOVED))
        return -EINVAL;
    Subscription proto = {};
    proto.kind = SubKind::Address;
    proto.event = event;
    proto.ifindex = device->ifindex;
    proto.address_cb = callback;
    proto.user_data = user_data;
    return subscribe(proto, handle);
}

void pelo_device_ipv4_event_address_unsubscribe(guint handle)
{
    unsubscribe(handle, SubKind::Address);
}

int pelo_device_switching_subscribe_to_event(int event, PeloDeviceSwitchingCallback callback,
                                             gpointer user_data, guint *handle)
{
    if (handle == nullptr)
        return -EINVAL;
    *handle = 0;
    if (callback == nullptr || event != PELO_DEVICE_SWITCHING_EVENT_ACTIVE_CHANGED)
        return -EINVAL;
    Subscription proto = {};
    proto.kind = SubKind::Switching;
    proto.event = event;
    proto.switching_cb = callback;
    proto.user_data = user_data;
    return subscribe(proto, handle);
}

void pelo_device_switching_event_unsubscribe(guint handle)
{
    unsubscribe(handle, SubKind::Switching);
}
