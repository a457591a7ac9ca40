#pragma once

// The network a manager test runs on: the fake libpelo, driven through a small
// model of the kernel's rules, or real links in the test's own network
// namespace with the real libpelo. Tests written against these calls are built
// once for each, so the fake cannot drift from what netlink really reports.
// Every change is made at once; its events reach the manager when the main
// context next runs (fake_tavrel::settle()).

#include <optional>
#include <string>
#include <vector>

namespace net
{

// Whether this build runs on real netlink.
bool real();
// Empty when the network can be used; otherwise why not (tests then skip).
std::string unavailable();

// Back to a network with no devices and nothing failing.
void reset();
// After teardown: everything the manager obtained was given back (as far as
// this network can see).
void check_released();

// A device that is down and has no address (the real one an ifb link).
void add_device(const std::string &name);
// Down flushes the device's routes; its addresses stay.
void set_up(const std::string &name, bool up);
// A host address (/32): no subnet of its own to clash with another address.
void add_address(const std::string &name, const std::string &address);
// Removing the last address also removes the device's routes.
void remove_address(const std::string &name, const std::string &address);
// A default route through the device: the lowest metric leads the active devices.
void add_default_route(const std::string &name, int metric);
// add_device, set_up and add_address in one.
inline void add_up_device(const std::string &name, const std::string &address)
{
    add_device(name);
    set_up(name, true);
    add_address(name, address);
}

// The kernel drops a device's routes with its last address, so only the fake
// network can show an active device without one: FALSE on the real one.
bool strip_addresses_keeping_route(const std::string &name);

// The events the manager subscribed to for a device's addresses, in
// subscription order; nullopt where the network cannot see subscriptions.
std::optional<std::vector<int>> ipv4_events(const std::string &device);
// The events of the active-device subscriptions; nullopt where unseen.
std::optional<std::vector<int>> switching_events();

} // namespace net
