// The fake network: a model of the few kernel rules the manager meets, kept in
// the fake libpelo's state, with the events real netlink would send.

#include "network_world.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "fake_pelo.h"

namespace net
{

namespace
{

struct Device {
    int index = 0;
    bool up = false;
    std::vector<std::string> addresses;
    std::optional<int> route_metric;
};

std::map<std::string, Device> devices;
int next_index = 2; // 1 is lo

// As libpelo classifies an address of universe scope.
int scope_of(const std::string &address)
{
    in_addr a{};
    inet_pton(AF_INET, address.c_str(), &a);
    guint32 h = ntohl(a.s_addr);
    if ((h >> 24) == 127)
        return PELO_SCOPE_HOST;
    if ((h >> 16) == 0xa9fe)
        return PELO_SCOPE_LINK;
    if ((h >> 24) == 10 || (h >> 20) == 0xac1 || (h >> 16) == 0xc0a8 || (h >> 22) == 0x191)
        return PELO_SCOPE_PRIVATE;
    return PELO_SCOPE_GLOBAL;
}

// Default-route carriers by (metric, index), then the other up devices with
// an address, by index.
std::vector<std::optional<std::string>> active_order()
{
    std::vector<std::tuple<int, int, std::string>> routed, rest;
    for (const auto &[name, d] : devices) {
        if (d.route_metric)
            routed.emplace_back(*d.route_metric, d.index, name);
        else if (d.up && !d.addresses.empty())
            rest.emplace_back(0, d.index, name);
    }
    std::sort(routed.begin(), routed.end());
    std::sort(rest.begin(), rest.end());
    std::vector<std::optional<std::string>> order;
    for (const auto &r : routed)
        order.emplace_back(std::get<2>(r));
    for (const auto &r : rest)
        order.emplace_back(std::get<2>(r));
    return order;
}

// Hands the model to the fake and reports a new first active device.
void publish()
{
    fake_pelo::Control &c = fake_pelo::control();
    std::optional<std::string> before = c.active.empty() ? std::nullopt : c.active[0];
    c.active = active_order();
    for (const auto &[name, d] : devices) {
        c.devices[name].addresses.clear();
        for (const auto &a : d.addresses)
            c.devices[name].addresses.push_back({a, scope_of(a)});
    }
    std::optional<std::string> after = c.active.empty() ? std::nullopt : c.active[0];
    if (before != after)
        fake_pelo::fire_switching(PELO_DEVICE_SWITCHING_EVENT_ACTIVE_CHANGED,
                                  after ? after->c_str() : nullptr);
}

void fire(const std::string &name, int event, const std::string &address)
{
    fake_pelo::fire_ipv4(name, event, {address, scope_of(address)});
}

} // namespace

bool real()
{
    return false;
}

std::string unavailable()
{
    return "";
}

void reset()
{
    devices.clear();
    next_index = 2;
    fake_pelo::reset();
}

void check_released()
{
    EXPECT_TRUE(fake_pelo::balanced());
    EXPECT_EQ(fake_pelo::control().bad_unsubscribes, 0);
    EXPECT_TRUE(fake_pelo::control().subscriptions.empty());
}

void add_device(const std::string &name)
{
    devices[name] = Device{next_index++, false, {}, std::nullopt};
    publish();
}

void set_up(const std::string &name, bool up)
{
    Device &d = devices.at(name);
    d.up = up;
    if (!up)
        d.route_metric.reset();
    publish();
}

void add_address(const std::string &name, const std::string &address)
{
    devices.at(name).addresses.push_back(address);
    publish();
    fire(name, PELO_IPV4_EVENT_ADDRESS_ADDED, address);
}

void remove_address(const std::string &name, const std::string &address)
{
    Device &d = devices.at(name);
    std::erase(d.addresses, address);
    if (d.addresses.empty())
        d.route_metric.reset();
    publish();
    fire(name, PELO_IPV4_EVENT_ADDRESS_REMOVED, address);
}

void add_default_route(const std::string &name, int metric)
{
    devices.at(name).route_metric = metric;
    publish();
}

bool strip_addresses_keeping_route(const std::string &name)
{
    Device &d = devices.at(name);
    if (!d.route_metric)
        d.route_metric = 100;
    std::vector<std::string> gone;
    gone.swap(d.addresses);
    publish();
    for (const auto &a : gone)
        fire(name, PELO_IPV4_EVENT_ADDRESS_REMOVED, a);
    return true;
}

std::optional<std::vector<int>> ipv4_events(const std::string &device)
{
    std::vector<int> events;
    for (const auto &s : fake_pelo::subscriptions(fake_pelo::Kind::IPV4, device))
        events.push_back(s.event);
    return events;
}

std::optional<std::vector<int>> switching_events()
{
    std::vector<int> events;
    for (const auto &s : fake_pelo::subscriptions(fake_pelo::Kind::SWITCHING))
        events.push_back(s.event);
    return events;
}

} // namespace net
