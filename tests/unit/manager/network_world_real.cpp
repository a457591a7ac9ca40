// The real network: links in the test's own network namespace (made by
// netns.cpp's main()), changed with ip(8). ip(8) returns only once the kernel
// has queued the change's notifications, so they are waiting on libpelo's
// socket when the test next runs the main context.

#include "network_world.h"

#include <gtest/gtest.h>

#include <set>

#include "netns.h"

namespace net
{

namespace
{

std::set<std::string> made;

void ip(const std::string &command)
{
    ASSERT_TRUE(test::netns_ready()) << "ip " << command << " outside a namespace of our own";
    ASSERT_TRUE(test::ip(command));
}

} // namespace

bool real()
{
    return true;
}

std::string unavailable()
{
    return test::netns_ready() ? "" : "no private network namespace: " + test::netns_problem();
}

void reset()
{
    if (!test::netns_ready())
        return;
    for (const auto &name : made)
        EXPECT_TRUE(test::run_ip({"link", "del", name}));
    made.clear();
}

void check_released() {}

void add_device(const std::string &name)
{
    ip("link add " + name + " type ifb");
    made.insert(name);
}

void set_up(const std::string &name, bool up)
{
    ip("link set " + name + (up ? " up" : " down"));
}

void add_address(const std::string &name, const std::string &address)
{
    ip("addr add " + address + "/32 dev " + name);
}

void remove_address(const std::string &name, const std::string &address)
{
    ip("addr del " + address + "/32 dev " + name);
}

void add_default_route(const std::string &name, int metric)
{
    ip("route add default dev " + name + " metric " + std::to_string(metric));
}

bool strip_addresses_keeping_route(const std::string &)
{
    return false;
}

std::optional<std::vector<int>> ipv4_events(const std::string &)
{
    return std::nullopt;
}

std::optional<std::vector<int>> switching_events()
{
    return std::nullopt;
}

} // namespace net
