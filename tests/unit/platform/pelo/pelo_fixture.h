#pragma once

// The real libpelo inside the network namespace that the test program makes
// for itself at start (see netns.h): links are ifb devices changed with ip(8);
// a recorder of the events, and a fixture that undoes what a test set up.

#include "netns.h"
#include "pelo.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <ostream>
#include <string>
#include <vector>

namespace pelo_test
{

using test::ip;
using test::ip_batch;
using test::run_ip;

inline constexpr int kEventTimeoutMs = 5000;

struct AddressEvent {
    int event;
    std::string address;
    int scope;
    int prefix_length;
    int ifindex;
    bool operator==(const AddressEvent &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const AddressEvent &e)
{
    return os << "{" << e.event << " " << e.address << " scope " << e.scope << " /"
              << e.prefix_length << " if " << e.ifindex << "}";
}

struct Recorder {
    std::vector<AddressEvent> addresses;
    std::vector<std::string> switches; // "" for no device

    static void on_address(int event, const PeloIpv4Address *a, gpointer self)
    {
        static_cast<Recorder *>(self)->addresses.push_back(
            {event, a->address != nullptr ? a->address : "(null)", a->scope, a->prefix_length,
             a->ifindex});
    }
    static void on_switch(int, const char *name, gpointer self)
    {
        static_cast<Recorder *>(self)->switches.push_back(name != nullptr ? name : "");
    }
};

inline int ifindex_of(const std::string &name)
{
    return (int)if_nametoindex(name.c_str());
}

class PeloTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!test::netns_ready())
            GTEST_SKIP() << "no private network namespace: " << test::netns_problem();
        ASSERT_EQ(pelo_init(), 0);
        initialised_ = true;
    }

    void TearDown() override
    {
        for (guint h : address_handles_)
            pelo_device_ipv4_event_address_unsubscribe(h);
        for (guint h : switching_handles_)
            pelo_device_switching_event_unsubscribe(h);
        remove_links();
        if (initialised_) {
            EXPECT_EQ(pelo_deinit(), 0);
        }
    }

    // An ifb link, up, with no IPv4 address. Created in call order, so ifindexes rise.
    void add_link(const std::string &name)
    {
        ASSERT_TRUE(ip("link add " + name + " type ifb"));
        links_.push_back(name);
        ASSERT_TRUE(ip("link set " + name + " up"));
    }

    void remove_links()
    {
        for (const auto &name : links_)
            run_ip({"link", "del", name});
        links_.clear();
    }

    guint subscribe_address(const std::string &device_name, int event, Recorder *recorder)
    {
        PeloDevice *device = nullptr;
        EXPECT_EQ(pelo_get_device_by_name(device_name.c_str(), &device), 0);
        guint handle = 0;
        EXPECT_EQ(pelo_device_ipv4_event_address_subscribe(device, event, Recorder::on_address,
                                                           recorder, &handle),
                  0);
        EXPECT_NE(handle, 0u);
        // The subscription must not depend on the handle it was made from.
        pelo_device_free(device);
        address_handles_.push_back(handle);
        return handle;
    }

    guint subscribe_switching(Recorder *recorder)
    {
        guint handle = 0;
        EXPECT_EQ(
            pelo_device_switching_subscribe_to_event(PELO_DEVICE_SWITCHING_EVENT_ACTIVE_CHANGED,
                                                     Recorder::on_switch, recorder, &handle),
            0);
        EXPECT_NE(handle, 0u);
        switching_handles_.push_back(handle);
        return handle;
    }

    std::vector<std::string> active_names()
    {
        PeloDevice **devices = nullptr;
        EXPECT_EQ(pelo_device_switching_get_active_devices(&devices), 0);
        std::vector<std::string> names;
        for (PeloDevice **d = devices; d != nullptr && *d != nullptr; d++) {
            const char *name = nullptr;
            EXPECT_EQ(pelo_device_get_name(*d, &name), 0);
            names.push_back(name != nullptr ? name : "(null)");
        }
        pelo_device_array_free(devices);
        return names;
    }

    std::vector<AddressEvent> addresses_of(const std::string &device_name)
    {
        PeloDevice *device = nullptr;
        EXPECT_EQ(pelo_get_device_by_name(device_name.c_str(), &device), 0);
        PeloIpv4Address **records = nullptr;
        EXPECT_EQ(pelo_device_ipv4_get_addresses(device, &records), 0);
        std::vector<AddressEvent> out;
        for (PeloIpv4Address **r = records; r != nullptr && *r != nullptr; r++)
            out.push_back({-1, (*r)->address, (*r)->scope, (*r)->prefix_length, (*r)->ifindex});
        pelo_device_ipv4_address_array_free(records);
        pelo_device_free(device);
        return out;
    }

    bool initialised_ = false;
    std::vector<std::string> links_;
    std::vector<guint> address_handles_;
    std::vector<guint> switching_handles_;
};

inline void ignore_switch(int, const char *, gpointer) {}
inline void ignore_address(int, const PeloIpv4Address *, gpointer) {}

} // namespace pelo_test
