#pragma once

// libpelo: network devices, their IPv4 addresses, and change events over
// rtnetlink, used by the manager's network tracking. Devices and address arrays
// returned belong to the caller, who frees them with the functions named below.
// Integer results are 0 on success, a negative errno value on failure:
// -EINVAL for a bad argument, -ENOTCONN for a query or subscription made while
// no pelo_init() is held, -ENODEV for an unknown device name.
// Use from one thread, the one that runs the main loop of the subscriptions.
//
// While subscriptions exist on the thread's default main context, the queries
// answer from the same copy of the network state that their events come from,
// brought up to date first: whatever a query says agrees with the events
// already delivered plus those still to come, so a caller that re-checks on
// each event ends up with the final state. Without subscriptions on that
// context the queries ask the kernel. A dump interrupted by concurrent changes
// is retried with a short, growing pause; -EAGAIN only when it keeps failing.

#include <glib.h>

G_BEGIN_DECLS

typedef struct _PeloDevice PeloDevice;

// Scopes, wider is larger.
typedef enum {
    PELO_SCOPE_HOST = 1,    // host scope, or 127.0.0.0/8
    PELO_SCOPE_LINK = 2,    // link scope, or 169.254.0.0/16
    PELO_SCOPE_SITE = 3,    // site scope
    PELO_SCOPE_PRIVATE = 4, // universe scope in 10/8, 172.16/12, 192.168/16, 100.64/10
    PELO_SCOPE_GLOBAL = 5,  // any other universe-scope address
} PeloScope;
// A record carries scope 0 when the kernel scope is none of these (e.g. "nowhere").

typedef struct {
    char *address; // dotted IPv4 text
    int scope;     // PeloScope
    int prefix_length;
    int ifindex;
} PeloIpv4Address;

typedef enum {
    PELO_IPV4_EVENT_ADDRESS_ADDED = 0,
    PELO_IPV4_EVENT_ADDRESS_REMOVED = 1,
} PeloIpv4Event;

typedef enum {
    PELO_DEVICE_SWITCHING_EVENT_ACTIVE_CHANGED = 0,
} PeloDeviceSwitchingEvent;

// Delivered on the main context that was the thread's default at subscription.
// device_name: the new active device, NULL when there is none.
typedef void (*PeloDeviceSwitchingCallback)(int event, const char *device_name, gpointer user_data);
// address: the record added or removed; valid during the call only.
typedef void (*PeloIpv4AddressCallback)(int event, const PeloIpv4Address *address,
                                        gpointer user_data);

// Nestable: each successful pelo_init() is ended by one pelo_deinit(). The
// first opens the netlink socket for queries, the last closes it. Subscriptions
// keep their own sockets and outlive the last pelo_deinit() until unsubscribed.
int pelo_init(void);
int pelo_deinit(void);

// Active devices first by IPv4 default route (lowest metric, then ifindex), then
// the other up, non-loopback devices with an IPv4 address, by ifindex.
// NULL-ended; free with pelo_device_array_free().
int pelo_device_switching_get_active_devices(PeloDevice ***devices);
void pelo_device_array_free(PeloDevice **devices);

// The name stays owned by the device; NULL when it has none.
int pelo_device_get_name(PeloDevice *device, const char **name);
int pelo_get_device_by_name(const char *name, PeloDevice **device);
void pelo_device_free(PeloDevice *device);

// NULL-ended array (or NULL), in the order the addresses appeared (the kernel's
// order when they were first seen together); free with
// pelo_device_ipv4_address_array_free(), which accepts NULL.
int pelo_device_ipv4_get_addresses(PeloDevice *device, PeloIpv4Address ***addresses);
void pelo_device_ipv4_address_array_free(PeloIpv4Address **addresses);

// handle is non-zero while subscribed (0 after a failure); events keep coming
// after the device is freed. Only changes after the call are reported, one
// callback per change, from the main loop only; a lost netlink notification is
// made up for by re-reading the state and reporting the differences.
// Unsubscribing an unknown or zero handle does nothing; callbacks may
// unsubscribe and subscribe.
int pelo_device_ipv4_event_address_subscribe(PeloDevice *device, int event,
                                             PeloIpv4AddressCallback callback, gpointer user_data,
                                             guint *handle);
void pelo_device_ipv4_event_address_unsubscribe(guint handle);

// event 0: the first active device changed (also to none).
int pelo_device_switching_subscribe_to_event(int event, PeloDeviceSwitchingCallback callback,
                                             gpointer user_data, guint *handle);
void pelo_device_switching_event_unsubscribe(guint handle);

G_END_DECLS
