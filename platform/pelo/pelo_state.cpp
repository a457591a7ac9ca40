// libpelo: the network state, as the kernel dumps it, in snapshots.

#define G_LOG_DOMAIN "pelo"

#include "pelo_private.h"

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
#include <netlink/route/nexthop.h>
#include <netlink/route/rtnl.h>

namespace pelo_internal
{

namespace
{

// A dump that changes under the kernel's feet is flagged and restarted after
// a pause that doubles each time: about 130 ms in all before giving up.
constexpr int DUMP_ATTEMPTS = 8;
// In microseconds: the seven pauses between eight attempts run 1, 2, 4 and so on up to 64 ms, 127
// ms together.
constexpr gulong FIRST_DUMP_PAUSE_US = 1000;

} // namespace

// Takes a libnl code of either sign and gives 0 or a negative errno; a code with no case of its
// own becomes -EIO.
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
    // From dump(), an interrupted dump arrives here only once its retries are used up, so -EAGAIN
    // tells the caller that a later try may work.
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

namespace
{

gboolean in_prefix(guint32 host_order, guint32 network, int bits)
{
    // Shifting a 32-bit value by 32 is undefined, so a zero-length prefix gets its mask
    // separately.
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
    // A scope value outside the four known ones has no counterpart here and gives 0.
    if (kernel_scope != RT_SCOPE_UNIVERSE)
        return 0;
    if (in_prefix(a, 0x0a000000u, 8) || in_prefix(a, 0xac100000u, 12) ||
        in_prefix(a, 0xc0a80000u, 16) || in_prefix(a, 0x64400000u, 10))
        return PELO_SCOPE_PRIVATE;
    return PELO_SCOPE_GLOBAL;
}

} // namespace

// Writes to out only when it returns TRUE; an object without a positive index is refused, since
// the index is the key in the snapshot.
gboolean link_from_object(struct rtnl_link *link, Link *out)
{
    int ifindex = rtnl_link_get_ifindex(link);
    if (ifindex <= 0)
        return FALSE;
    const char *name = rtnl_link_get_name(link);
    out->ifindex = ifindex;
    out->flags = rtnl_link_get_flags(link);
    // A missing name becomes an empty string and a long one is cut to fit, so the field is always
    // terminated.
    g_strlcpy(out->name, name != NULL ? name : "", sizeof out->name);
    return TRUE;
}

// Leaves out untouched on FALSE. The seq field is not set here: snapshot_put_addr() gives it to
// the stored copy.
gboolean addr_from_object(struct rtnl_addr *addr, Addr *out)
{
    if (rtnl_addr_get_family(addr) != AF_INET)
        return FALSE;
    struct nl_addr *local = rtnl_addr_get_local(addr);
    // The length check is what allows the fixed four-byte copy below.
    if (local == NULL || nl_addr_get_family(local) != AF_INET || nl_addr_get_len(local) != 4)
        return FALSE;
    int ifindex = rtnl_addr_get_ifindex(addr);
    int prefix = rtnl_addr_get_prefixlen(addr);
    if (ifindex <= 0 || prefix < 0 || prefix > 32)
        return FALSE;
    out->ifindex = ifindex;
    // Kept in network byte order, which scope_of() expects and converts for itself.
    memcpy(&out->local, nl_addr_get_binary_addr(local), 4);
    out->prefix = prefix;
    out->scope = scope_of(out->local, rtnl_addr_get_scope(addr));
    return TRUE;
}

namespace
{

// Accepts only IPv4 unicast routes of the main table, and no cloned entries, which are cached
// results of a lookup and not configured routes.
gboolean is_default_route(struct rtnl_route *route)
{
    if (rtnl_route_get_family(route) != AF_INET || rtnl_route_get_table(route) != RT_TABLE_MAIN ||
        rtnl_route_get_type(route) != RTN_UNICAST || (rtnl_route_get_flags(route) & RTM_F_CLONED))
        return FALSE;
    // A default route can come with no destination at all or with one of prefix length zero; both
    // count.
    struct nl_addr *dst = rtnl_route_get_dst(route);
    return dst == NULL || nl_addr_get_prefixlen(dst) == 0;
}

// Appends one Route per usable nexthop, so a multipath default route over interfaces 2 and 3 with
// metric 100 yields {2, 100} and {3, 100}.
void collect_default_routes(GPtrArray *objects, GArray *out)
{
    for (guint i = 0; i < objects->len; i++) {
        auto *obj = static_cast<struct nl_object *>(g_ptr_array_index(objects, i));
        auto *route = reinterpret_cast<struct rtnl_route *>(obj);
        // The type test has to come first: the route accessors in is_default_route() may only be
        // used on a route object.
        if (g_strcmp0(nl_object_get_type(obj), "route/route") != 0 || !is_default_route(route))
            continue;
        int count = rtnl_route_get_nnexthops(route);
        for (int n = 0; n < count; n++) {
            struct rtnl_nexthop *nh = rtnl_route_nexthop_n(route, n);
            if (nh == NULL || (rtnl_route_nh_get_flags(nh) & RTNH_F_DEAD))
                continue;
            Route r = {rtnl_route_nh_get_ifindex(nh), rtnl_route_get_priority(route)};
            if (r.ifindex > 0)
                g_array_append_val(out, r);
        }
    }
}

// Mixes exactly the fields that addr_equal() compares, so equal addresses hash alike; scope and
// seq must stay out of both. A prefix is at most 32 and so fits in the top six bits.
guint addr_hash(gconstpointer p)
{
    const auto *a = static_cast<const Addr *>(p);
    return a->local ^ ((guint)a->ifindex * 2654435761u) ^ ((guint)a->prefix << 26);
}

// The same address on the same interface with another prefix length is a separate entry.
gboolean addr_equal(gconstpointer pa, gconstpointer pb)
{
    const auto *a = static_cast<const Addr *>(pa);
    const auto *b = static_cast<const Addr *>(pb);
    return a->ifindex == b->ifindex && a->local == b->local && a->prefix == b->prefix;
}

} // namespace

// The links table owns its values, keyed by ifindex stored in the pointer itself. The addrs table
// is a set: each Addr is its own key and is freed as the key. Zeroed memory starts next_seq at 0.
Snapshot *snapshot_new(void)
{
    auto *s = g_new0(Snapshot, 1);
    s->links = g_hash_table_new_full(g_direct_hash, g_direct_equal, NULL, g_free);
    s->addrs = g_hash_table_new_full(addr_hash, addr_equal, g_free, NULL);
    s->routes = g_array_new(FALSE, FALSE, sizeof(Route));
    return s;
}

void snapshot_free(Snapshot *s)
{
    if (s == NULL)
        return;
    g_hash_table_unref(s->links);
    g_hash_table_unref(s->addrs);
    g_array_unref(s->routes);
    g_free(s);
}

// Stores a copy, so the caller keeps its own; an earlier link with the same ifindex is freed, and
// pointers from snapshot_link() to it go stale.
void snapshot_put_link(Snapshot *s, const Link *link)
{
    g_hash_table_replace(s->links, GINT_TO_POINTER(link->ifindex), g_memdup2(link, sizeof *link));
}

// An equal address already in the set is freed and replaced, so putting it again renews its scope
// and moves it to the newest sequence number.
void snapshot_put_addr(Snapshot *s, const Addr *addr)
{
    auto *stored = static_cast<Addr *>(g_memdup2(addr, sizeof *addr));
    stored->seq = s->next_seq++;
    g_hash_table_add(s->addrs, stored);
}

// The result is borrowed from the snapshot, or NULL for an unknown index; it lasts until that link
// is replaced or the snapshot is freed.
const Link *snapshot_link(const Snapshot *s, int ifindex)
{
    return static_cast<const Link *>(g_hash_table_lookup(s->links, GINT_TO_POINTER(ifindex)));
}

namespace
{

void keep_object(struct nl_object *obj, void *data)
{
    // The parser drops its own reference after this callback; the extra one keeps the object alive
    // until the array's free function puts it.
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
    // Frees whatever an interrupted attempt collected, so a retry cannot list an object twice.
    g_ptr_array_set_size(objects, 0);
    int err = nl_rtgen_request(sk, type, family, NLM_F_DUMP);
    if (err < 0)
        return err;
    g_autoptr(NlCb) base = nl_socket_get_cb(sk);
    // Working on a clone leaves the socket's own callbacks as they were; both references are
    // dropped on return.
    g_autoptr(NlCb) cb = nl_cb_clone(base);
    if (cb == NULL)
        return -NLE_NOMEM;
    nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, keep_message, objects);
    return nl_recvmsgs(sk, cb);
}

// On success the caller owns the array in *out; on failure *out is not written and a negative
// errno comes back.
int dump(struct nl_sock *sk, int type, int family, GPtrArray **out)
{
    g_autoptr(GPtrArray) objects =
        g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(nl_object_put));
    gulong pause = FIRST_DUMP_PAUSE_US;
    int err = dump_once(sk, type, family, objects);
    // Only an interrupted dump is worth repeating; any other error leaves the loop at once.
    for (int i = 1; i < DUMP_ATTEMPTS && err == -NLE_DUMP_INTR; i++) {
        g_usleep(pause);
        pause *= 2;
        err = dump_once(sk, type, family, objects);
    }
    if (err < 0)
        return to_errno(err);
    *out = g_steal_pointer(&objects);
    return 0;
}

} // namespace

// Adds to the snapshot without clearing it first. The whole dump is read before anything is
// stored, so a failed one changes nothing.
int dump_links(struct nl_sock *sk, Snapshot *s)
{
    g_autoptr(GPtrArray) objects = NULL;
    int err = dump(sk, RTM_GETLINK, AF_UNSPEC, &objects);
    if (err != 0)
        return err;
    for (guint i = 0; i < objects->len; i++) {
        auto *obj = static_cast<struct nl_object *>(g_ptr_array_index(objects, i));
        auto *l = reinterpret_cast<struct rtnl_link *>(obj);
        Link link;
        // The family test drops entries that describe a link for one protocol family, such as
        // bridge ports, which would otherwise replace the plain entry of the same ifindex.
        if (g_strcmp0(nl_object_get_type(obj), "route/link") == 0 &&
            rtnl_link_get_family(l) == AF_UNSPEC && link_from_object(l, &link))
            snapshot_put_link(s, &link);
    }
    return 0;
}

// Stores addresses in the kernel's order, so their sequence numbers follow that order.
int dump_addrs(struct nl_sock *sk, Snapshot *s)
{
    g_autoptr(GPtrArray) objects = NULL;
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

// Unlike the other two dumps it replaces the old content, and only after the dump has succeeded;
// on failure the former routes stay.
int dump_routes(struct nl_sock *sk, GArray *routes)
{
    g_autoptr(GPtrArray) objects = NULL;
    int err = dump(sk, RTM_GETROUTE, AF_INET, &objects);
    if (err != 0)
        return err;
    g_array_set_size(routes, 0);
    collect_default_routes(objects, routes);
    return 0;
}

// Stops at the first failure and keeps what the earlier steps stored, so on error the snapshot may
// be partly filled. The three dumps are separate requests and can disagree if the network changes
// in between.
int snapshot_dump(struct nl_sock *sk, Snapshot *s)
{
    int err = dump_links(sk, s);
    if (err == 0)
        err = dump_addrs(sk, s);
    if (err == 0)
        err = dump_routes(sk, s->routes);
    return err;
}

namespace
{

gboolean array_has_int(const GArray *array, int value)
{
    for (guint i = 0; i < array->len; i++) {
        if (g_array_index(array, int, i) == value)
            return TRUE;
    }
    return FALSE;
}

// Metrics are compared, not subtracted, so a wide gap cannot flip the sign. The indexes are
// positive, so their difference fits in an int.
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

} // namespace

// Default-route carriers by (best metric, ifindex), then the other up,
// non-loopback devices with an IPv4 address, by ifindex.
GArray *active_order(const Snapshot *s)
{
    // Holds one entry per interface with its lowest metric. Routes {3, 600}, {2, 100}, {3, 50}
    // reduce to {3, 50}, {2, 100}, so interface 3 comes first.
    g_autoptr(GArray) best = g_array_new(FALSE, FALSE, sizeof(Route));
    for (guint i = 0; i < s->routes->len; i++) {
        const Route *r = &g_array_index(s->routes, Route, i);
        // A route can name a device that the link dump did not list; it is left out.
        if (snapshot_link(s, r->ifindex) == NULL)
            continue;
        guint j = 0;
        while (j < best->len && g_array_index(best, Route, j).ifindex != r->ifindex)
            j++;
        if (j == best->len)
            g_array_append_val(best, *r);
        else if (r->metric < g_array_index(best, Route, j).metric)
            g_array_index(best, Route, j).metric = r->metric;
    }
    g_array_sort(best, compare_route);

    GArray *order = g_array_new(FALSE, FALSE, sizeof(int));
    for (guint i = 0; i < best->len; i++)
        g_array_append_val(order, g_array_index(best, Route, i).ifindex);

    g_autoptr(GHashTable) with_addr = g_hash_table_new(g_direct_hash, g_direct_equal);
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, s->addrs);
    while (g_hash_table_iter_next(&iter, &key, NULL))
        g_hash_table_add(with_addr, GINT_TO_POINTER(static_cast<Addr *>(key)->ifindex));

    g_autoptr(GArray) rest = g_array_new(FALSE, FALSE, sizeof(int));
    gpointer value;
    g_hash_table_iter_init(&iter, s->links);
    while (g_hash_table_iter_next(&iter, NULL, &value)) {
        const auto *link = static_cast<const Link *>(value);
        // These tests apply only to the remaining links: a default-route carrier is listed even if
        // it is down or has no address.
        if (!(link->flags & IFF_UP) || (link->flags & IFF_LOOPBACK) ||
            !g_hash_table_contains(with_addr, GINT_TO_POINTER(link->ifindex)) ||
            array_has_int(order, link->ifindex))
            continue;
        g_array_append_val(rest, link->ifindex);
    }
    // Hash table iteration has no fixed order; sorting makes the result repeatable. The caller
    // owns the returned array.
    g_array_sort(rest, compare_int);
    g_array_append_vals(order, rest->data, rest->len);
    return order;
}

// Writes *out only on success; on the error paths the automatic cleanup frees the socket.
int open_socket(struct nl_sock **out)
{
    g_autoptr(NlSock) sk = nl_socket_alloc();
    if (sk == NULL)
        return -ENOMEM;
    int err = nl_connect(sk, NETLINK_ROUTE);
    if (err < 0)
        return to_errno(err);
    // Children of the host must not inherit our netlink sockets.
    fcntl(nl_socket_get_fd(sk), F_SETFD, FD_CLOEXEC);
    *out = g_steal_pointer(&sk);
    return 0;
}

// Opens a socket only when there is none; an existing one is kept without checking its state.
int ensure_socket(struct nl_sock **sk)
{
    return *sk != NULL ? 0 : open_socket(sk);
}

// The forced variant can exceed the system's limit but needs CAP_NET_ADMIN. Without it the plain
// option asks again and the kernel caps the size; its result is ignored, as a smaller buffer still
// works.
void set_receive_buffer(struct nl_sock *sk, int bytes)
{
    int fd = nl_socket_get_fd(sk);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0)
        return;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

} // namespace pelo_internal
