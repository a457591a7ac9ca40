// libpelo: one monitor per main context, a GSource on a netlink socket that
// keeps its own copy of the state and delivers the subscriptions' events.

#define G_LOG_DOMAIN "pelo"

#include "pelo_private.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/object.h>

#include <cstring>

namespace pelo_internal
{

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

namespace
{

// The kernel doubles the value; root may go beyond rmem_max.
constexpr int INITIAL_RECEIVE_BUFFER = 1 << 20;
constexpr int MAX_RECEIVE_BUFFER = 32 << 20;
// Datagrams read per dispatch, so a flood cannot starve the main loop.
constexpr int READS_PER_DISPATCH = 1024;
// Bounds the catching-up (after an overrun, or before a new subscription)
// under a flood that never ends.
constexpr int DRAIN_LIMIT = 65536;
// Only used when re-reading the state failed.
constexpr gint64 RETRY_DELAY = 250 * G_TIME_SPAN_MILLISECOND;

GHashTable *subscriptions = NULL; // GUINT_TO_POINTER(handle) -> Subscription* (owned)
GPtrArray *monitors = NULL;       // Monitor*, one per main context
guint last_handle = 0;

Monitor *as_monitor(GSource *source)
{
    return reinterpret_cast<Monitor *>(source);
}

Subscription *find_subscription(guint handle)
{
    if (subscriptions == NULL)
        return NULL;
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
        if (sub->kind != SUB_KIND_ADDRESS || sub->event != event || sub->ifindex != addr->ifindex)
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
        if (sub->kind != SUB_KIND_SWITCHING)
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

void apply_addr(Monitor *m, struct rtnl_addr *object, gboolean present)
{
    Addr addr;
    if (!addr_from_object(object, &addr))
        return;
    auto *stored = static_cast<Addr *>(g_hash_table_lookup(m->state->addrs, &addr));
    if (!present) {
        if (stored != NULL)
            remove_addr(m, stored);
        return;
    }
    if (stored != NULL && stored->scope == addr.scope)
        return;
    if (stored != NULL)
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
    while (g_hash_table_iter_next(&iter, &key, NULL)) {
        if (static_cast<Addr *>(key)->ifindex == ifindex)
            g_ptr_array_add(gone, key);
    }
    for (guint i = 0; i < gone->len; i++)
        remove_addr(m, static_cast<Addr *>(g_ptr_array_index(gone, i)));
    m->routes_dirty = TRUE;
    m->changed = TRUE;
}

void apply_link(Monitor *m, struct rtnl_link *object, gboolean present)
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
    if (stored != NULL && stored->flags == link.flags && strcmp(stored->name, link.name) == 0)
        return;
    // Taking a link down flushes its routes silently.
    if (stored == NULL || stored->flags != link.flags)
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
    if (source == NULL || source->nl_pid != 0)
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
    g_autoptr(NlSock) sk = NULL;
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
    struct nl_sock *sk = NULL;
    int err = open_events_socket(m, &sk);
    if (err != 0)
        return err;
    if (m->fd_tag != NULL)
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
    g_source_set_ready_time(&m->source, g_get_monotonic_time() + RETRY_DELAY);
}

// Queues event for each address of from that other lacks or holds with
// another scope.
void queue_unmatched(Monitor *m, int event, GHashTable *from, GHashTable *other)
{
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, from);
    while (g_hash_table_iter_next(&iter, &key, NULL)) {
        const auto *addr = static_cast<const Addr *>(key);
        auto *match = static_cast<const Addr *>(g_hash_table_lookup(other, addr));
        if (match == NULL || match->scope != addr->scope)
            queue_address_event(m, event, addr);
    }
}

// Removals first, then additions: a scope change reads as the one and the other.
void diff_addrs(Monitor *m, GHashTable *old_addrs, GHashTable *new_addrs)
{
    queue_unmatched(m, PELO_IPV4_EVENT_ADDRESS_REMOVED, old_addrs, new_addrs);
    queue_unmatched(m, PELO_IPV4_EVENT_ADDRESS_ADDED, new_addrs, old_addrs);
}

// Addresses that were already known keep their place in the order; the new
// ones follow in the kernel's order.
void keep_order(GHashTable *old_addrs, GHashTable *new_addrs)
{
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, new_addrs);
    while (g_hash_table_iter_next(&iter, &key, NULL)) {
        auto *addr = static_cast<Addr *>(key);
        auto *before = static_cast<const Addr *>(g_hash_table_lookup(old_addrs, addr));
        if (before != NULL && before->scope == addr->scope)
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
    snapshot_free(m->state);
    m->state = g_steal_pointer(&fresh);
    m->resync_needed = FALSE;
    m->socket_broken = FALSE;
    m->routes_dirty = FALSE;
    m->changed = TRUE;
}

// After an overrun, everything still queued is older than the coming dump and
// is applied first, so the dump only has to make up for what was dropped.
void monitor_read(Monitor *m, int max_reads)
{
    for (int i = 0; i < (m->resync_needed ? DRAIN_LIMIT : max_reads); i++) {
        int err = nl_recvmsgs_default(m->events);
        if (err == -NLE_AGAIN)
            return;
        if (err == -NLE_NOMEM) {
            g_debug("Netlink receive queue overrun; re-reading the state");
            m->resync_needed = TRUE;
            if (m->receive_buffer < MAX_RECEIVE_BUFFER) {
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

void monitor_take_first(Monitor *m, gboolean report)
{
    g_autoptr(GArray) order = active_order(m->state);
    int ifindex = order->len > 0 ? g_array_index(order, int, 0) : 0;
    const Link *link = ifindex != 0 ? snapshot_link(m->state, ifindex) : NULL;
    const char *name = link != NULL ? link->name : "";
    m->changed = FALSE;
    gboolean same = ifindex == m->first_ifindex && strcmp(name, m->first_name) == 0;
    if (same && !m->report_first)
        return;
    m->report_first = FALSE;
    m->first_ifindex = ifindex;
    g_strlcpy(m->first_name, name, sizeof m->first_name);
    if (report)
        queue_switching_event(m, *name != '\0' ? name : NULL);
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
        monitor_take_first(m, TRUE);
}

// Reads everything the socket holds, so a caller's view is as fresh as the
// kernel's; the events queued meanwhile are delivered from the main loop.
void monitor_catch_up(Monitor *m)
{
    monitor_update(m, DRAIN_LIMIT);
    if (!g_queue_is_empty(&m->pending))
        g_main_context_wakeup(m->context);
}

void monitor_deliver(Monitor *m)
{
    PendingEvent *ev;
    while (!g_source_is_destroyed(&m->source) &&
           (ev = static_cast<PendingEvent *>(g_queue_pop_head(&m->pending))) != NULL) {
        Subscription *sub = find_subscription(ev->handle);
        if (sub != NULL && sub->monitor == m && sub->kind == SUB_KIND_SWITCHING) {
            sub->switching_cb(ev->event, ev->device_name, sub->user_data);
        } else if (sub != NULL && sub->monitor == m) {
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
           (m->fd_tag != NULL && g_source_query_unix_fd(source, m->fd_tag) != 0);
}

gboolean monitor_dispatch(GSource *source, GSourceFunc, gpointer)
{
    Monitor *m = as_monitor(source);
    g_source_set_ready_time(source, -1);
    gboolean readable = m->fd_tag != NULL && g_source_query_unix_fd(source, m->fd_tag) != 0;
    monitor_update(m, readable ? READS_PER_DISPATCH : 0);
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
    monitor_prepare, monitor_check, monitor_dispatch, monitor_finalize, NULL, NULL,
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
    m->receive_buffer = INITIAL_RECEIVE_BUFFER;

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
    monitor_take_first(m, FALSE);
    g_source_attach(source, context);
    if (monitors == NULL)
        monitors = g_ptr_array_new();
    g_ptr_array_add(monitors, m);
    *out = m;
    return 0;
}

Monitor *find_monitor(GMainContext *context)
{
    for (guint i = 0; monitors != NULL && i < monitors->len; i++) {
        auto *m = static_cast<Monitor *>(g_ptr_array_index(monitors, i));
        if (m->context == context)
            return m;
    }
    return NULL;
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

guint next_handle(void)
{
    do {
        last_handle++;
    } while (last_handle == 0 || find_subscription(last_handle) != NULL);
    return last_handle;
}

} // namespace

int subscribe(const Subscription *proto, guint *handle)
{
    g_autoptr(GMainContext) context = g_main_context_ref_thread_default();
    Monitor *m = find_monitor(context);
    if (m != NULL) {
        // Changes made before this call are not the new subscriber's events,
        // however many still wait in the socket.
        monitor_catch_up(m);
    } else {
        int err = monitor_new(context, &m);
        if (err != 0)
            return err;
    }
    auto *sub = g_new(Subscription, 1);
    *sub = *proto;
    sub->handle = next_handle();
    sub->monitor = m;
    g_ptr_array_add(m->subs, sub);
    if (subscriptions == NULL)
        subscriptions = g_hash_table_new_full(g_direct_hash, g_direct_equal, NULL, g_free);
    g_hash_table_insert(subscriptions, GUINT_TO_POINTER(sub->handle), sub);
    *handle = sub->handle;
    return 0;
}

void unsubscribe(guint handle, SubKind kind)
{
    Subscription *sub = find_subscription(handle);
    if (sub == NULL || sub->kind != kind)
        return;
    Monitor *m = sub->monitor;
    g_ptr_array_remove(m->subs, sub);
    g_hash_table_remove(subscriptions, GUINT_TO_POINTER(handle));
    if (g_hash_table_size(subscriptions) == 0)
        g_clear_pointer(&subscriptions, g_hash_table_unref);
    if (m->subs->len == 0)
        monitor_destroy(m);
}

// When the copy cannot be brought up to date the query fails, and the active
// device is reported again once it can, so the caller does not stay misled.
int monitor_state_for_query(const Snapshot **state)
{
    *state = NULL;
    g_autoptr(GMainContext) context = g_main_context_ref_thread_default();
    Monitor *m = find_monitor(context);
    if (m == NULL)
        return 0;
    monitor_catch_up(m);
    if (m->resync_needed || m->routes_dirty) {
        m->report_first = TRUE;
        return m->last_error != 0 ? m->last_error : -EAGAIN;
    }
    *state = m->state;
    return 0;
}

} // namespace pelo_internal
