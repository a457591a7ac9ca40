/*
 * Answers the libpelo calls from one process-wide Control: a test writes the network and the
 * results into it, and the calls read it back. What is handed out is allocated fresh and counted
 * there, and the matching release lowers the count, which is what balanced() reads. Subscriptions
 * are kept as records in the same Control. The fire functions run the stored callbacks before they
 * return, with no main loop involved.
 */
#include "fake_pelo.h"

#include <cerrno>

// name is NULL for an active device scripted as nullopt, so code that reads it has to allow for
// that.
struct _PeloDevice {
    gchar *name;
};

namespace fake_pelo
{

Control &control()
{
    static Control instance;
    return instance;
}

// Assigns into the same object, so references from control() stay valid. Handles start again at 1,
// and a device freed after the reset but obtained before it takes live_devices to -1.
void reset()
{
    control() = Control();
}

bool balanced()
{
    // Compared with zero rather than "at most zero", so a count that has gone negative fails as
    // well.
    const Control &c = control();
    return c.depth == 0 && c.unmatched_deinits == 0 && c.live_devices == 0 &&
           c.live_device_arrays == 0 && c.live_address_arrays == 0;
}

std::vector<Subscription> subscriptions(Kind kind, const std::string &device)
{
    std::vector<Subscription> out;
    for (const Subscription &s : control().subscriptions) {
        // Switching subscriptions carry an empty device, so asking for SWITCHING with a device
        // name finds nothing.
        if (s.kind == kind && (device.empty() || s.device == device))
            out.push_back(s);
    }
    return out;
}

namespace
{

// The pointer goes into the subscriptions vector and is good only until something is added or
// removed.
const Subscription *find_live(guint handle)
{
    for (const Subscription &s : control().subscriptions) {
        if (s.handle == handle)
            return &s;
    }
    return nullptr;
}

// Callbacks may unsubscribe and subscribe, so the matching handles are taken
// first and each is looked up again right before its call.
template <typename Match, typename Deliver> int deliver(Match match, Deliver call)
{
    // With handles 1, 2 and 3 matching, if the callback of 1 unsubscribes 2, then 2 is skipped and
    // the result is 2. A subscription added by a callback is not in this list and waits for the
    // next event.
    std::vector<guint> handles;
    for (const Subscription &s : control().subscriptions) {
        if (match(s))
            handles.push_back(s.handle);
    }
    int delivered = 0;
    for (guint handle : handles) {
        const Subscription *s = find_live(handle);
        if (s == nullptr)
            continue;
        // The callback may grow or erase from the vector, which would leave s dangling during the
        // call, so it works on a copy.
        Subscription copy = *s;
        call(copy);
        delivered++;
    }
    return delivered;
}

// A name counts as existing when it is a key in devices or is listed as active, so a test need not
// script both.
bool device_exists(const std::string &name)
{
    const Control &c = control();
    if (c.devices.count(name) != 0)
        return true;
    for (const auto &active : c.active) {
        if (active && *active == name)
            return true;
    }
    return false;
}

// Leaves the counting to the caller, because a single device and a device inside an array are
// counted differently. A NULL name stays NULL through g_strdup.
PeloDevice *new_device(const char *name)
{
    PeloDevice *device = g_new0(PeloDevice, 1);
    device->name = g_strdup(name);
    return device;
}

void free_device(PeloDevice *device)
{
    g_free(device->name);
    g_free(device);
}

// Numbers are not reused when a subscription ends, so a stale handle cannot hit a newer
// subscription before the next reset().
guint add_subscription(Subscription s)
{
    Control &c = control();
    s.handle = c.next_handle++;
    c.subscriptions.push_back(s);
    return s.handle;
}

// Both kinds share one list and one number sequence. Unsubscribing the same handle twice raises
// bad_unsubscribes the second time.
void remove_subscription(guint handle)
{
    auto &subs = control().subscriptions;
    for (auto it = subs.begin(); it != subs.end(); ++it) {
        if (it->handle == handle) {
            subs.erase(it);
            return;
        }
    }
    control().bad_unsubscribes++;
}

} // namespace

// The event given at subscription is not compared: each switching callback gets the event passed
// here. A NULL device_name reaches the callbacks unchanged.
int fire_switching(int event, const char *device_name)
{
    return deliver(
        [](const Subscription &s) { return s.kind == Kind::SWITCHING; },
        [&](const Subscription &s) { s.switching_callback(event, device_name, s.user_data); });
}

int fire_ipv4(const std::string &device, int event, const Address &address)
{
    // The text and the record live only for this delivery and are shared by the callbacks, so a
    // callback that needs the address later must copy it.
    g_autofree gchar *text = address.address ? g_strdup(address.address->c_str()) : NULL;
    PeloIpv4Address record = {text, address.scope, 24, 1};
    return deliver(
        [&](const Subscription &s) {
            return s.kind == Kind::IPV4 && s.device == device && s.event == event;
        },
        [&](const Subscription &s) { s.ipv4_callback(event, &record, s.user_data); });
}

} // namespace fake_pelo

using fake_pelo::control;

int pelo_init(void)
{
    control().init_calls++;
    // A failed init is counted as a call but does not raise depth, so it needs no deinit.
    if (control().init_result != 0)
        return control().init_result;
    control().depth++;
    return 0;
}

int pelo_deinit(void)
{
    control().deinit_calls++;
    // depth stops at zero; a surplus deinit is counted apart, so a later init cannot hide it.
    if (control().depth == 0) {
        control().unmatched_deinits++;
        return -EINVAL;
    }
    control().depth--;
    return 0;
}

int pelo_device_switching_get_active_devices(PeloDevice ***devices)
{
    if (control().get_active_devices_result != 0)
        return control().get_active_devices_result;
    const auto &active = control().active;
    // The extra zeroed slot is the terminator that pelo_device_array_free stops at: two devices
    // take three slots. A nameless device is still a non-NULL entry and does not end the array
    // early.
    PeloDevice **array = g_new0(PeloDevice *, active.size() + 1);
    for (size_t i = 0; i < active.size(); i++)
        array[i] = fake_pelo::new_device(active[i] ? active[i]->c_str() : NULL);
    control().live_device_arrays++;
    *devices = array;
    return 0;
}

void pelo_device_array_free(PeloDevice **devices)
{
    if (devices == NULL)
        return;
    for (size_t i = 0; devices[i] != NULL; i++)
        fake_pelo::free_device(devices[i]);
    // The devices inside were never added to live_devices, so only the array count goes down.
    g_free(devices);
    control().live_device_arrays--;
}

// Lends the device's own string, which is gone once the device is freed.
int pelo_device_get_name(PeloDevice *device, const char **name)
{
    *name = device->name;
    return 0;
}

int pelo_get_device_by_name(const char *name, PeloDevice **device)
{
    // The scripted failure comes before the lookup, so it applies to existing and unknown names
    // alike. On any failure *device is left untouched.
    if (control().get_device_by_name_result != 0)
        return control().get_device_by_name_result;
    if (name == NULL || !fake_pelo::device_exists(name))
        return -ENODEV;
    *device = fake_pelo::new_device(name);
    control().live_devices++;
    return 0;
}

void pelo_device_free(PeloDevice *device)
{
    if (device == NULL)
        return;
    fake_pelo::free_device(device);
    control().live_devices--;
}

int pelo_device_ipv4_get_addresses(PeloDevice *device, PeloIpv4Address ***addresses)
{
    if (control().get_addresses_result != 0)
        return control().get_addresses_result;
    auto found = control().devices.find(device->name != NULL ? device->name : "");
    // Success with a NULL array is not counted, which matches the free function ignoring NULL.
    if (found != control().devices.end() && found->second.null_addresses) {
        *addresses = NULL;
        return 0;
    }
    std::vector<fake_pelo::Address> records;
    if (found != control().devices.end())
        records = found->second.addresses;
    // A device without a devices entry gets an array holding just the terminator. It is counted
    // like any other and must be freed.
    PeloIpv4Address **array = g_new0(PeloIpv4Address *, records.size() + 1);
    for (size_t i = 0; i < records.size(); i++) {
        array[i] = g_new0(PeloIpv4Address, 1);
        array[i]->address = records[i].address ? g_strdup(records[i].address->c_str()) : NULL;
        array[i]->scope = records[i].scope;
        array[i]->prefix_length = 24;
        array[i]->ifindex = 1;
    }
    control().live_address_arrays++;
    *addresses = array;
    return 0;
}

void pelo_device_ipv4_address_array_free(PeloIpv4Address **addresses)
{
    if (addresses == NULL)
        return;
    for (size_t i = 0; addresses[i] != NULL; i++) {
        g_free(addresses[i]->address);
        g_free(addresses[i]);
    }
    g_free(addresses);
    control().live_address_arrays--;
}

int pelo_device_ipv4_event_address_subscribe(PeloDevice *device, int event,
                                             PeloIpv4AddressCallback callback, gpointer user_data,
                                             guint *handle)
{
    // Must come before the next check, which uses event as an index into the two-entry
    // ipv4_subscribe_result.
    if (event != PELO_IPV4_EVENT_ADDRESS_ADDED && event != PELO_IPV4_EVENT_ADDRESS_REMOVED)
        return -EINVAL;
    if (control().ipv4_subscribe_result[event] != 0)
        return control().ipv4_subscribe_result[event];
    fake_pelo::Subscription s;
    s.kind = fake_pelo::Kind::IPV4;
    s.event = event;
    // The name is copied, so the subscription outlives the device it was made from.
    s.device = device->name != NULL ? device->name : "";
    s.ipv4_callback = callback;
    s.user_data = user_data;
    *handle = fake_pelo::add_subscription(s);
    return 0;
}

void pelo_device_ipv4_event_address_unsubscribe(guint handle)
{
    fake_pelo::remove_subscription(handle);
}

int pelo_device_switching_subscribe_to_event(int event, PeloDeviceSwitchingCallback callback,
                                             gpointer user_data, guint *handle)
{
    if (control().switching_subscribe_result != 0)
        return control().switching_subscribe_result;
    fake_pelo::Subscription s;
    s.kind = fake_pelo::Kind::SWITCHING;
    // Any event value is accepted and recorded here, so a test can inspect it through
    // subscriptions().
    s.event = event;
    s.switching_callback = callback;
    s.user_data = user_data;
    *handle = fake_pelo::add_subscription(s);
    return 0;
}

void pelo_device_switching_event_unsubscribe(guint handle)
{
    fake_pelo::remove_subscription(handle);
}
