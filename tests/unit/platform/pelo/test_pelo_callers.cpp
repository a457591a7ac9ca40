// libpelo as its callers use it: without privileges, and from inside its own
// callbacks.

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

// Drops the effective ids (and with them the effective capabilities) while alive.
class Unprivileged
{
  public:
    Unprivileged()
    {
        ok_ = setegid(65534) == 0 && seteuid(65534) == 0;
    }
    ~Unprivileged()
    {
        if (seteuid(0) != 0 || setegid(0) != 0)
            abort();
    }
    bool ok() const
    {
        return ok_;
    }

  private:
    bool ok_;
};

TEST_F(PeloTest, QueriesAndEventsNeedNoPrivileges)
{
    add_link("a0");
    ASSERT_TRUE(ip("addr add 10.1.0.2/24 dev a0"));
    Recorder recorder;
    {
        Unprivileged nobody;
        ASSERT_TRUE(nobody.ok());
        // Reopen the library's socket as the unprivileged user.
        ASSERT_EQ(pelo_deinit(), 0);
        ASSERT_EQ(pelo_init(), 0);
        EXPECT_EQ(active_names(), std::vector<std::string>({"a0"}));
        EXPECT_EQ(addresses_of("a0").size(), 1u);
        subscribe_address("a0", PELO_IPV4_EVENT_ADDRESS_ADDED, &recorder);
    }
    ASSERT_TRUE(ip("addr add 10.1.0.3/24 dev a0"));
    ASSERT_TRUE(test::wait_until([&] { return recorder.addresses.size() == 1; }, kEventTimeoutMs));
    EXPECT_EQ(recorder.addresses[0].address, "10.1.0.3");
}

// A user that follows the active device from its callbacks, as the plug-in does:
// it moves its address subscription and queries the library while being called.
struct Follower {
    guint address_handle = 0;
    std::vector<std::string> switches;
    std::vector<AddressEvent> addresses;

    static void on_switch(int, const char *name, gpointer self)
    {
        auto *f = static_cast<Follower *>(self);
        f->switches.push_back(name != nullptr ? name : "");
        pelo_device_ipv4_event_address_unsubscribe(f->address_handle);
        f->address_handle = 0;
        ASSERT_EQ(pelo_init(), 0);
        PeloDevice **devices = nullptr;
        ASSERT_EQ(pelo_device_switching_get_active_devices(&devices), 0);
        if (devices[0] != nullptr) {
            EXPECT_EQ(pelo_device_ipv4_event_address_subscribe(devices[0], 0, on_address, f,
                                                               &f->address_handle),
                      0);
        }
        pelo_device_array_free(devices);
        EXPECT_EQ(pelo_deinit(), 0);
    }
    static void on_address(int event, const PeloIpv4Address *a, gpointer self)
    {
        Recorder r;
        Recorder::on_address(event, a, &r);
        static_cast<Follower *>(self)->addresses.push_back(r.addresses[0]);
    }
};

TEST_F(PeloTest, CallbacksMayCallBackIntoTheLibrary)
{
    add_link("a0");
    add_link("a1");
    ASSERT_TRUE(ip("addr add 10.0.0.2/24 dev a0"));
    ASSERT_TRUE(ip("addr add 10.0.1.2/24 dev a1"));
    Follower follower;
    guint handle = 0;
    ASSERT_EQ(pelo_device_switching_subscribe_to_event(0, Follower::on_switch, &follower, &handle),
              0);
    switching_handles_.push_back(handle);

    ASSERT_TRUE(ip("route add default via 10.0.1.1 dev a1"));
    ASSERT_TRUE(test::wait_until([&] { return follower.switches.size() == 1; }, kEventTimeoutMs));
    ASSERT_TRUE(ip("addr add 10.0.0.3/24 dev a0"));
    ASSERT_TRUE(ip("addr add 10.0.1.3/24 dev a1"));
    ASSERT_TRUE(test::wait_until([&] { return follower.addresses.size() == 1; }, kEventTimeoutMs));
    EXPECT_EQ(follower.addresses[0].address, "10.0.1.3");

    ASSERT_TRUE(ip("route del default via 10.0.1.1 dev a1"));
    ASSERT_TRUE(test::wait_until([&] { return follower.switches.size() == 2; }, kEventTimeoutMs));
    ASSERT_TRUE(ip("addr add 10.0.1.4/24 dev a1"));
    ASSERT_TRUE(ip("addr add 10.0.0.4/24 dev a0"));
    ASSERT_TRUE(test::wait_until([&] { return follower.addresses.size() == 2; }, kEventTimeoutMs));
    EXPECT_EQ(follower.switches, std::vector<std::string>({"a1", "a0"}));
    EXPECT_EQ(follower.addresses[1].address, "10.0.0.4");
    pelo_device_ipv4_event_address_unsubscribe(follower.address_handle);
}

struct SelfRemover {
    guint handle = 0;
    int calls = 0;
    static void on_address(int, const PeloIpv4Address *, gpointer self)
    {
        auto *s = static_cast<SelfRemover *>(self);
        s->calls++;
        // The last subscription of its context goes away while its events are delivered.
        pelo_device_ipv4_event_address_unsubscribe(s->handle);
    }
};

TEST_F(PeloTest, UnsubscribingInsideTheCallbackStopsFurtherEvents)
{
    add_link("a0");
    PeloDevice *device = nullptr;
    ASSERT_EQ(pelo_get_device_by_name("a0", &device), 0);
    SelfRemover remover;
    ASSERT_EQ(pelo_device_ipv4_event_address_subscribe(device, 0, SelfRemover::on_address, &remover,
                                                       &remover.handle),
              0);
    pelo_device_free(device);

    ASSERT_TRUE(ip_batch({"addr add 10.1.0.2/24 dev a0", "addr add 10.1.0.3/24 dev a0"}));
    ASSERT_TRUE(test::wait_until([&] { return remover.calls > 0; }, kEventTimeoutMs));
    // A later subscriber sees the next change; the removed one must not.
    Recorder sentinel;
    subscribe_address("a0", PELO_IPV4_EVENT_ADDRESS_ADDED, &sentinel);
    ASSERT_TRUE(ip("addr add 10.1.0.4/24 dev a0"));
    ASSERT_TRUE(test::wait_until([&] { return !sentinel.addresses.empty(); }, kEventTimeoutMs));
    EXPECT_EQ(remover.calls, 1);
    EXPECT_EQ(sentinel.addresses.size(), 1u);
}

} // namespace
