#pragma once

// Test double of libpelo, driven by a scripted network state. Every handle and
// array it hands out is counted until released, init/deinit pairs are counted,
// and a test fires switching and address events synchronously.

#include <glib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pelo.h"

namespace fake_pelo
{

struct Address {
    std::optional<std::string> address; // nullopt: a record without address text
    int scope = PELO_SCOPE_GLOBAL;
};

struct Device {
    std::vector<Address> addresses;
    // pelo_device_ipv4_get_addresses succeeds with a NULL array.
    bool null_addresses = false;
};

enum class Kind { SWITCHING, IPV4 };

struct Subscription {
    guint handle = 0;
    Kind kind = Kind::SWITCHING;
    int event = 0;
    std::string device; // IPV4: the device's name at subscription
    PeloDeviceSwitchingCallback switching_callback = nullptr;
    PeloIpv4AddressCallback ipv4_callback = nullptr;
    gpointer user_data = nullptr;
};

struct Control {
    // Active devices, first wins; nullopt is a device without a name.
    std::vector<std::optional<std::string>> active;
    // Devices by name. An active device missing here exists with no addresses.
    std::map<std::string, Device> devices;

    // Results of the calls: non-zero (a negative errno) makes that call fail.
    int init_result = 0;
    int get_active_devices_result = 0;
    int get_device_by_name_result = 0;
    int get_addresses_result = 0;
    int switching_subscribe_result = 0;
    int ipv4_subscribe_result[2] = {0, 0}; // by event kind: added, removed

    int init_calls = 0;
    int deinit_calls = 0;
    int depth = 0;              // successful inits not yet ended
    int unmatched_deinits = 0;  // deinit calls with nothing to end
    int live_devices = 0;       // from pelo_get_device_by_name, not yet freed
    int live_device_arrays = 0; // from get_active_devices, not yet freed
    int live_address_arrays = 0;
    int bad_unsubscribes = 0; // unsubscribe of a handle that is not live

    std::vector<Subscription> subscriptions; // live ones, in subscription order
    guint next_handle = 1;
};

Control &control();
// Back to an empty network with nothing failing and nothing counted.
void reset();

// Everything obtained was released and every init ended.
bool balanced();

// The live subscriptions of one kind (IPV4: optionally of one device).
std::vector<Subscription> subscriptions(Kind kind, const std::string &device = "");

// Calls every live switching subscription; returns how many were called.
int fire_switching(int event, const char *device_name);
// Calls every live address subscription of this device and event kind.
int fire_ipv4(const std::string &device, int event, const Address &address);

} // namespace fake_pelo
