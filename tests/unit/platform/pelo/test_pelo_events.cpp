// libpelo's events: address and switching events, bursts, the context they
// arrive on, and notifications not from the kernel.

#include "pelo_fixture.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace
{

using namespace pelo_test;

TEST_F(PeloTest, AddressEventsOnlyForTheSubscribedDeviceAndKind)
{
    add_link("a0");
    add_link("a1");
    Recorder added, removed;
    subscribe_address("a0", PELO_IPV4_EVENT_ADDRESS_ADDED, &added);
    subscribe_address("a0", PELO_IPV4_EVENT_ADDRESS_REMOVED, &removed);
    // Subscriptions keep working without the library held open.
    ASSERT_EQ(pelo_deinit(), 0);
    initialised_ = false;
    const int a0 = ifindex_of("a0");

    // a1's change comes first, so it would be seen before a0's if it leaked.
    ASSERT_TRUE(ip("addr add 10.2.0.2/24 dev a1"));
    ASSERT_TRUE(ip("addr add 10.1.0.2/24 dev a0"));
    ASSERT_TRUE(test::wait_until([&] { return !added.addresses.empty(); }, kEventTimeoutMs));
    EXPECT_EQ(added.addresses,
              std::vector<AddressEvent>(
                  {{PELO_IPV4_EVENT_ADDRESS_ADDED, "10.1.0.2", PELO_SCOPE_PRIVATE, 24, a0}}));
    EXPECT_TRUE(removed.addresses.empty());

    ASSERT_TRUE(ip("addr del 10.2.0.2/24 dev a1"));
    ASSERT_TRUE(ip("addr del 10.1.0.2/24 dev a0"));
    ASSERT_TRUE(test::wait_until([&] { return !removed.addresses.empty(); }, kEventTimeoutMs));
    EXPECT_EQ(removed.addresses,
              std::vector<AddressEvent>(
                  {{PELO_IPV4_EVENT_ADDRESS_REMOVED, "10.1.0.2", PELO_SCOPE_PRIVATE, 24, a0}}));
    EXPECT_EQ(added.addresses.size(), 1u);

    // Deleting the device takes its addresses with it.
    ASSERT_TRUE(ip("addr add 203.0.113.9/24 dev a0"));
    ASSERT_TRUE(test::wait_until([&] { return added.addresses.size() == 2; }, kEventTimeoutMs));
    ASSERT_TRUE(ip("link del a0"));
    links_.erase(links_.begin());
    ASSERT_TRUE(test::wait_until([&] { return removed.addresses.size() == 2; }, kEventTimeoutMs));
    EXPECT_EQ(removed.addresses.back(), (AddressEvent{PELO_IPV4_EVENT_ADDRESS_REMOVED,
                                                      "203.0.113.9", PELO_SCOPE_GLOBAL, 24, a0}));

    ASSERT_EQ(pelo_init(), 0);
    initialised_ = true;
}

TEST_F(PeloTest, SwitchingEventFollowsTheFirstActiveDevice)
{
    add_link("a0");
    add_link("a1");
    Recorder recorder;
    subscribe_switching(&recorder);

    struct Step {
        const char *command;
        const char *now_first; // nullptr: no change expected
    } steps[] = {
        {"addr add 10.0.0.2/24 dev a0", "a0"},
        {"addr add 10.0.1.2/24 dev a1", nullptr},
        {"route add default via 10.0.1.1 dev a1 metric 100", "a1"},
        {"route add default via 10.0.0.1 dev a0 metric 50", "a0"},
        {"route del default via 10.0.0.1 dev a0 metric 50", "a1"},
        // Taking a1 down drops its route without a route notification.
        {"link set a1 down", "a0"},
        {"addr del 10.0.0.2/24 dev a0", ""},
    };
    std::vector<std::string> expected;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.command);
        ASSERT_TRUE(ip(step.command));
        if (step.now_first == nullptr)
            continue;
        expected.push_back(step.now_first);
        ASSERT_TRUE(test::wait_until([&] { return recorder.switches.size() >= expected.size(); },
                                     kEventTimeoutMs));
        EXPECT_EQ(recorder.switches, expected);
    }
}

std::set<std::string> addresses_in(const Recorder &recorder, int event)
{
    std::set<std::string> out;
    for (const auto &e : recorder.addresses) {
        if (e.event == event)
            out.insert(e.address);
    }
    return out;
}

TEST_F(PeloTest, QuickChangesAreAllReported)
{
    add_link("a0");
    Recorder added, removed;
    subscribe_address("a0", PELO_IPV4_EVENT_ADDRESS_ADDED, &added);
    subscribe_address("a0", PELO_IPV4_EVENT_ADDRESS_REMOVED, &removed);

    // A few changes, and then far more than the receive queue holds while the
    // main loop is not running: the overrun must be made up for.
    test::LogCapture log;
    for (int count : {5, 3000}) {
        SCOPED_TRACE(count);
        added.addresses.clear();
        removed.addresses.clear();
        std::vector<std::string> commands;
        std::set<std::string> want;
        for (int i = 0; i < count; i++) {
            std::string text =
                "10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            commands.push_back("addr add " + text + "/16 dev a0");
            want.insert(text);
        }
        ASSERT_TRUE(ip_batch(commands));
        ASSERT_TRUE(test::wait_until([&] { return added.addresses.size() >= want.size(); },
                                     10 * kEventTimeoutMs))
            << added.addresses.size();
        EXPECT_EQ(added.addresses.size(), want.size());
        EXPECT_EQ(addresses_in(added, PELO_IPV4_EVENT_ADDRESS_ADDED), want);

        ASSERT_TRUE(ip("addr flush dev a0"));
        ASSERT_TRUE(test::wait_until([&] { return removed.addresses.size() >= want.size(); },
                                     10 * kEventTimeoutMs))
            << removed.addresses.size();
        EXPECT_EQ(removed.addresses.size(), want.size());
        EXPECT_EQ(addresses_in(removed, PELO_IPV4_EVENT_ADDRESS_REMOVED), want);
    }
    EXPECT_GE(log.count_containing("overrun"), 1u) << log.dump();
}

TEST_F(PeloTest, ChangesBeforeASubscriptionAreNotItsEvents)
{
    add_link("a0");
    Recorder early, late;
    subscribe_address("a0", PELO_IPV4_EVENT_ADDRESS_ADDED, &early);
    // Each address brings its local route's notification too: together more
    // than one dispatch reads, still unread when the next subscription is made.
    std::vector<std::string> commands;
    for (int i = 0; i < 800; i++)
        commands.push_back("addr add 10.7." + std::to_string(i / 250) + "." +
                           std::to_string(i % 250 + 1) + "/16 dev a0");
    ASSERT_TRUE(ip_batch(commands));
    subscribe_address("a0", PELO_IPV4_EVENT_ADDRESS_ADDED, &late);
    ASSERT_TRUE(ip("addr add 10.8.0.1/16 dev a0"));
    ASSERT_TRUE(test::wait_until(
        [&] { return early.addresses.size() > commands.size() && !late.addresses.empty(); },
        10 * kEventTimeoutMs))
        << early.addresses.size();
    EXPECT_EQ(late.addresses,
              std::vector<AddressEvent>({{PELO_IPV4_EVENT_ADDRESS_ADDED, "10.8.0.1",
                                          PELO_SCOPE_PRIVATE, 16, ifindex_of("a0")}}));
    EXPECT_EQ(early.addresses.size(), commands.size() + 1);
}

TEST_F(PeloTest, EventsArriveOnTheContextOfTheSubscription)
{
    add_link("a0");
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Recorder recorder;
    subscribe_address("a0", PELO_IPV4_EVENT_ADDRESS_ADDED, &recorder);
    g_main_context_pop_thread_default(context);

    ASSERT_TRUE(ip("addr add 10.1.0.2/24 dev a0"));
    // Only the subscription's context is run; nothing else could deliver.
    EXPECT_TRUE(
        test::wait_until([&] { return recorder.addresses.size() == 1; }, kEventTimeoutMs, context));
    pelo_device_ipv4_event_address_unsubscribe(address_handles_.back());
    address_handles_.pop_back();
    g_main_context_unref(context);
}

// Sends a notification to the IPv4 address group as a privileged user-space
// process may: addressed to the sender itself, so the kernel never acts on it.
::testing::AssertionResult forge_address_added(int ifindex, const char *address)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return ::testing::AssertionFailure() << "socket: " << g_strerror(errno);
    struct sockaddr_nl self = {};
    self.nl_family = AF_NETLINK;
    socklen_t len = sizeof self;
    if (bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len) != 0) {
        close(fd);
        return ::testing::AssertionFailure() << "bind: " << g_strerror(errno);
    }
    struct {
        struct nlmsghdr header;
        struct ifaddrmsg ifa;
        char attributes[2 * RTA_SPACE(4)];
    } message = {};
    message.header.nlmsg_len = NLMSG_LENGTH(sizeof message.ifa) + sizeof message.attributes;
    message.header.nlmsg_type = RTM_NEWADDR;
    message.ifa.ifa_family = AF_INET;
    message.ifa.ifa_prefixlen = 24;
    message.ifa.ifa_index = (unsigned)ifindex;
    in_addr_t binary = inet_addr(address);
    char *at = message.attributes;
    for (unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
        auto *rta = reinterpret_cast<struct rtattr *>(at);
        rta->rta_type = type;
        rta->rta_len = RTA_LENGTH(4);
        memcpy(RTA_DATA(rta), &binary, 4);
        at += RTA_SPACE(4);
    }
    struct sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    to.nl_pid = self.nl_pid;
    to.nl_groups = 1u << (RTNLGRP_IPV4_IFADDR - 1);
    ssize_t sent = sendto(fd, &message, message.header.nlmsg_len, 0,
                          reinterpret_cast<sockaddr *>(&to), sizeof to);
    int saved = errno;
    close(fd);
    if (sent != (ssize_t)message.header.nlmsg_len)
        return ::testing::AssertionFailure() << "sendto: " << g_strerror(saved);
    return ::testing::AssertionSuccess();
}

TEST_F(PeloTest, NotificationsNotFromTheKernelAreIgnored)
{
    add_link("a0");
    Recorder added;
    subscribe_address("a0", PELO_IPV4_EVENT_ADDRESS_ADDED, &added);
    ASSERT_TRUE(forge_address_added(ifindex_of("a0"), "10.66.0.1"));
    ASSERT_TRUE(ip("addr add 10.1.0.2/24 dev a0"));
    ASSERT_TRUE(test::wait_until([&] { return !added.addresses.empty(); }, kEventTimeoutMs));
    ASSERT_EQ(added.addresses.size(), 1u);
    EXPECT_EQ(added.addresses[0].address, "10.1.0.2");
}

} // namespace
