#pragma once

// Internals of libpelo shared by its parts: the network state and its dumps
// (pelo_state.cpp), the monitors that follow it and deliver the events
// (pelo_monitor.cpp), and the public calls (pelo.cpp). A snapshot belongs to
// whoever made it (snapshot_free); monitors and subscriptions belong to
// pelo_monitor.cpp, which lends its state to queries for one call only.

#include <linux/if.h>

#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>

#include "pelo.h"

namespace pelo_internal
{

typedef struct nl_sock NlSock;
typedef struct nl_cb NlCb;
G_DEFINE_AUTOPTR_CLEANUP_FUNC(NlSock, nl_socket_free)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(NlCb, nl_cb_put)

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

enum SubKind { SUB_KIND_ADDRESS, SUB_KIND_SWITCHING };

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

// A libnl error as a negative errno value.
int to_errno(int nl_error);

gboolean link_from_object(struct rtnl_link *link, Link *out);
gboolean addr_from_object(struct rtnl_addr *addr, Addr *out);

Snapshot *snapshot_new(void);
void snapshot_free(Snapshot *s);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(Snapshot, snapshot_free)
void snapshot_put_link(Snapshot *s, const Link *link);
// Places the address last in the snapshot's order.
void snapshot_put_addr(Snapshot *s, const Addr *addr);
const Link *snapshot_link(const Snapshot *s, int ifindex);

// Dumps of the kernel's state into a snapshot, each retried while changes
// interrupt it; 0 or a negative errno value.
int dump_links(struct nl_sock *sk, Snapshot *s);
int dump_addrs(struct nl_sock *sk, Snapshot *s);
int dump_routes(struct nl_sock *sk, GArray *routes);
int snapshot_dump(struct nl_sock *sk, Snapshot *s);

// The ifindexes of the active devices, in order (see pelo.h).
GArray *active_order(const Snapshot *s);

int open_socket(struct nl_sock **out);
int ensure_socket(struct nl_sock **sk);
void set_receive_buffer(struct nl_sock *sk, int bytes);

// A subscription on the calling thread's default context, its monitor made
// on demand; proto carries everything but the handle and the monitor.
int subscribe(const Subscription *proto, guint *handle);
void unsubscribe(guint handle, SubKind kind);

// The copy that answers the queries made on the calling thread's context,
// up to date; NULL when no monitor runs there and the kernel answers.
int monitor_state_for_query(const Snapshot **state);

} // namespace pelo_internal
