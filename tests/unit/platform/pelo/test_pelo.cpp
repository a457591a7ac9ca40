// The real libpelo against the kernel, inside the network namespace that this
// process makes for itself at start (see netns.h). Links are ifb devices,
// changed with ip(8).

#include "netns.h"
#include "pelo.h"
#include "test_support.h"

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

using test::ip;
using test::ip_batch;
using test::run_ip;

// Upper bound for one wait, in milliseconds. Tests that queue hundreds or thousands of changes
// allow ten times as much.
constexpr int kEventTimeoutMs = 5000;

// A flat copy of an address record that can be compared as a whole, used for callbacks and for
// query results. Queries have no event kind and store -1, which the library refuses as a kind, so
// the two cannot be confused.
struct AddressEvent {
    int event;
    std::string address;
    int scope;
    int prefix_length;
    int ifindex;
    bool operator==(const AddressEvent &) const = default;
};

// gtest finds this operator through the type's namespace and prints readable values when a
// comparison fails.
std::ostream &operator<<(std::ostream &os, const AddressEvent &e)
{
    return os << "{" << e.event << " " << e.address << " scope " << e.scope << " /"
              << e.prefix_length << " if " << e.ifindex << "}";
}

// Collects what the callbacks deliver, in order of arrival. Its address is the user data of a
// subscription, so it must stay alive while the main loop can still deliver events to it.
struct Recorder {
    std::vector<AddressEvent> addresses;
    std::vector<std::string> switches; // "" for no device

    // Strings are copied, so the entries do not depend on the record after the callback returns. A
    // null address becomes "(null)" and shows up as a mismatch rather than a crash.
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

int ifindex_of(const std::string &name)
{
    // if_nametoindex gives 0 for an unknown name, so the link must exist when this is called.
    return (int)if_nametoindex(name.c_str());
}

// Opens the library for a test and undoes the test's subscriptions and links afterwards. Tests use
// the helpers below, which note what they created so that TearDown can release it even after a
// failed assertion.
class PeloTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // gtest still runs TearDown after a skip here, which is why initialised_ is set only once
        // pelo_init has succeeded.
        if (!test::netns_ready())
            GTEST_SKIP() << "no private network namespace: " << test::netns_problem();
        ASSERT_EQ(pelo_init(), 0);
        initialised_ = true;
    }

    void TearDown() override
    {
        // Subscriptions go first: the recorders were locals of the test body and are gone by now,
        // so the link removals below must not be reported to them.
        for (guint h : address_handles_)
            pelo_device_ipv4_event_address_unsubscribe(h);
        for (guint h : switching_handles_)
            pelo_device_switching_event_unsubscribe(h);
        remove_links();
        // False when SetUp skipped or failed, or when the test closed the library itself; closing
        // again would then break the balance of pairs.
        if (initialised_) {
            EXPECT_EQ(pelo_deinit(), 0);
        }
    }

    // An ifb link, up, with no IPv4 address. Created in call order, so ifindexes rise.
    void add_link(const std::string &name)
    {
        ASSERT_TRUE(ip("link add " + name + " type ifb"));
        // Noted before the link is brought up, so a link that was created but could not be set up
        // is still removed.
        links_.push_back(name);
        ASSERT_TRUE(ip("link set " + name + " up"));
    }

    void remove_links()
    {
        // The result is ignored on purpose of clearing as much as possible: one link that is
        // already gone does not keep the others from being deleted.
        for (const auto &name : links_)
            run_ip({"link", "del", name});
        // With the list empty, the function can run between the cases of a test and once more in
        // TearDown.
        links_.clear();
    }

    // Looks the device up by name, subscribes and remembers the handle for TearDown. The checks do
    // not stop the helper, so the caller gets the handle back in either case, 0 meaning that
    // nothing was subscribed.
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
        // TearDown releases whatever is in this list, so a test that unsubscribes by itself should
        // also take its handle out.
        switching_handles_.push_back(handle);
        return handle;
    }

    // Returns the names in the order the library ranks the devices, which is what the tests
    // compare. The array ends with a null pointer, and a query that leaves the pointer null gives
    // an empty list plus a recorded failure.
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
        // The names were copied into strings above, so the array can be freed before they are
        // returned.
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
        // The -1 stands where a callback's event kind would be, so expected values for queries are
        // written with -1 as well.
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

// Callbacks for calls where a non-null function is needed but its events do not matter.
void ignore_switch(int, const char *, gpointer) {}
void ignore_address(int, const PeloIpv4Address *, gpointer) {}

// Needs no namespace: only the loopback device, present everywhere, is looked up.
TEST(PeloInit, NestedPairsHoldTheLibraryOpen)
{
    PeloDevice *device = nullptr;
    // Starting from a value other than 0 shows that a refused subscription really resets the
    // handle.
    guint handle = 99;
    // Holds only while nothing else in the process has the library open, so every test must leave
    // its pairs balanced.
    EXPECT_EQ(pelo_deinit(), -EINVAL);
    EXPECT_EQ(pelo_get_device_by_name("lo", &device), -ENOTCONN);
    EXPECT_EQ(pelo_device_switching_subscribe_to_event(0, ignore_switch, nullptr, &handle),
              -ENOTCONN);
    EXPECT_EQ(handle, 0u);

    // Three opens and two closes leave one pair outstanding, so the lookup must still work. The
    // third close then shuts the library.
    ASSERT_EQ(pelo_init(), 0);
    ASSERT_EQ(pelo_init(), 0);
    ASSERT_EQ(pelo_init(), 0);
    EXPECT_EQ(pelo_deinit(), 0);
    EXPECT_EQ(pelo_deinit(), 0);
    ASSERT_EQ(pelo_get_device_by_name("lo", &device), 0);
    const char *name = nullptr;
    EXPECT_EQ(pelo_device_get_name(device, &name), 0);
    EXPECT_STREQ(name, "lo");
    pelo_device_free(device);
    EXPECT_EQ(pelo_deinit(), 0);

    // The old pointer was freed above, so it is cleared before the check that a refused lookup
    // yields no device.
    device = nullptr;
    EXPECT_EQ(pelo_get_device_by_name("lo", &device), -ENOTCONN);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(pelo_deinit(), -EINVAL);
    // A later pair opens the library again.
    ASSERT_EQ(pelo_init(), 0);
    ASSERT_EQ(pelo_get_device_by_name("lo", &device), 0);
    pelo_device_free(device);
    EXPECT_EQ(pelo_deinit(), 0);
}

TEST(PeloInit, BadArgumentsAreRefused)
{
    ASSERT_EQ(pelo_init(), 0);
    PeloDevice *lo = nullptr;
    ASSERT_EQ(pelo_get_device_by_name("lo", &lo), 0);

    // An interface name has room for 15 characters and a NUL. The third name has 16, so it is
    // refused as malformed, while "nosuchdev0" is well formed and merely absent.
    struct NameCase {
        const char *name;
        int expected;
    } names[] = {
        {nullptr, -EINVAL},
        {"", -EINVAL},
        {"sixteen-chars-xx", -EINVAL},
        {"nosuchdev0", -ENODEV},
    };
    for (const auto &c : names) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        // Preset to a real device, so a failing lookup that left its output untouched would be
        // noticed.
        PeloDevice *device = lo;
        EXPECT_EQ(pelo_get_device_by_name(c.name, &device), c.expected);
        EXPECT_EQ(device, nullptr);
    }
    EXPECT_EQ(pelo_get_device_by_name("lo", nullptr), -EINVAL);

    const char *name = "x";
    EXPECT_EQ(pelo_device_get_name(nullptr, &name), -EINVAL);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(pelo_device_get_name(lo, nullptr), -EINVAL);
    // A non-null array holding just the end marker, so the check below can tell that the failed
    // query cleared the pointer.
    PeloIpv4Address *none[] = {nullptr};
    PeloIpv4Address **records = none;
    EXPECT_EQ(pelo_device_ipv4_get_addresses(nullptr, &records), -EINVAL);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(pelo_device_ipv4_get_addresses(lo, nullptr), -EINVAL);
    EXPECT_EQ(pelo_device_switching_get_active_devices(nullptr), -EINVAL);

    // Address events come in the kinds 0 and 1, so 2 and -1 are the nearest values outside the
    // range. Each row has one bad argument and is otherwise valid.
    struct SubscribeCase {
        const char *what;
        PeloDevice *device;
        int event;
        PeloIpv4AddressCallback callback;
    } subscribes[] = {
        {"no device", nullptr, 0, ignore_address},
        {"kind 2", lo, 2, ignore_address},
        {"kind -1", lo, -1, ignore_address},
        {"no callback", lo, 1, nullptr},
    };
    for (const auto &c : subscribes) {
        SCOPED_TRACE(c.what);
        guint handle = 5;
        EXPECT_EQ(pelo_device_ipv4_event_address_subscribe(c.device, c.event, c.callback, nullptr,
                                                           &handle),
                  -EINVAL);
        EXPECT_EQ(handle, 0u);
    }
    EXPECT_EQ(pelo_device_ipv4_event_address_subscribe(lo, 0, ignore_address, nullptr, nullptr),
              -EINVAL);
    // Switching has the single kind 0, so 1, valid for address events, is refused here.
    guint handle = 5;
    EXPECT_EQ(pelo_device_switching_subscribe_to_event(1, ignore_switch, nullptr, &handle),
              -EINVAL);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(pelo_device_switching_subscribe_to_event(0, nullptr, nullptr, &handle), -EINVAL);
    EXPECT_EQ(pelo_device_switching_subscribe_to_event(0, ignore_switch, nullptr, nullptr),
              -EINVAL);

    // Releasing nothing, or what was never handed out, is harmless.
    pelo_device_ipv4_event_address_unsubscribe(0);
    pelo_device_ipv4_event_address_unsubscribe(424242);
    pelo_device_switching_event_unsubscribe(0);
    pelo_device_switching_event_unsubscribe(424242);
    pelo_device_free(nullptr);
    pelo_device_array_free(nullptr);
    pelo_device_ipv4_address_array_free(nullptr);

    // The device taken at the start is given back before the library is closed.
    pelo_device_free(lo);
    EXPECT_EQ(pelo_deinit(), 0);
}

// Devices with a default route in the main table come first, by lowest metric and then by ifindex;
// the other devices that are up and have an IPv4 address follow by ifindex. With metrics 200 on a2
// and 100 on a1, the order is a1, a2 and then a0, which has no default route.
TEST_F(PeloTest, ActiveDevicesByDefaultRouteThenFallback)
{
    struct Case {
        const char *what;
        std::vector<std::string> commands;
        // In the equal-metric case a1 and a2 both have 50, and a1 wins by its lower ifindex
        // although its route was added later. The second route of a2, at 400, does not push it
        // behind a0 at 300.
        std::vector<std::string> expected;
    } cases[] = {
        {"up devices without IPv4 and loopback do not count", {}, {}},
        {"fallback by ifindex, down devices skipped",
         {"addr add 10.0.2.2/24 dev a2", "addr add 10.0.0.2/24 dev a0",
          "addr add 10.0.1.2/24 dev a1", "link set a1 down"},
         {"a0", "a2"}},
        {"default routes by metric, then the fallback",
         {"addr add 10.0.0.2/24 dev a0", "addr add 10.0.1.2/24 dev a1",
          "addr add 10.0.2.2/24 dev a2", "route add default via 10.0.2.1 dev a2 metric 200",
          "route add default via 10.0.1.1 dev a1 metric 100"},
         {"a1", "a2", "a0"}},
        {"equal metrics by ifindex; a device's best metric counts",
         {"addr add 10.0.0.2/24 dev a0", "addr add 10.0.1.2/24 dev a1",
          "addr add 10.0.2.2/24 dev a2", "route add default via 10.0.2.1 dev a2 metric 50",
          "route append default via 10.0.1.1 dev a1 metric 50",
          "route add default via 10.0.0.1 dev a0 metric 300",
          "route add default via 10.0.2.1 dev a2 metric 400"},
         {"a1", "a2", "a0"}},
        {"a default route outside the main table does not count",
         {"addr add 10.0.1.2/24 dev a1", "addr add 10.0.0.2/24 dev a0",
          "route add default via 10.0.1.1 dev a1 table 100"},
         {"a0", "a1"}},
        {"a device without address cannot carry a route; none active",
         {"addr add 10.0.0.2/24 dev a0", "route add default via 10.0.0.1 dev a0",
          "addr del 10.0.0.2/24 dev a0"},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Creating the links anew for each case drops the addresses and routes of the previous
        // one, and the fixed order gives a0 the lowest ifindex.
        for (const char *name : {"a0", "a1", "a2"})
            add_link(name);
        for (const auto &command : c.commands)
            ASSERT_TRUE(ip(command));
        EXPECT_EQ(active_names(), c.expected);
        remove_links();
    }
}

// Expected records are built while the addresses are added, then compared with one query. The
// private, link-local and loopback ranges decide the scope by the address itself; elsewhere the
// scope set in the kernel counts, and one without a matching constant gives 0.
TEST_F(PeloTest, AddressRecordsCarryScopePrefixAndIfindex)
{
    add_link("a0");
    add_link("a1");
    struct Case {
        // Pasted into the ip command as it stands, so a row can add its own scope. The 169.254 and
        // 127 rows ask for global and must still come back as link and host.
        const char *add;
        const char *text;
        int scope;
        int prefix;
    } cases[] = {
        {"10.1.0.2/24", "10.1.0.2", PELO_SCOPE_PRIVATE, 24},
        {"172.31.255.1/16", "172.31.255.1", PELO_SCOPE_PRIVATE, 16},
        {"172.32.0.1/16", "172.32.0.1", PELO_SCOPE_GLOBAL, 16},
        {"192.168.3.4/24", "192.168.3.4", PELO_SCOPE_PRIVATE, 24},
        {"100.64.0.9/10", "100.64.0.9", PELO_SCOPE_PRIVATE, 10},
        {"100.128.0.1/16", "100.128.0.1", PELO_SCOPE_GLOBAL, 16},
        {"203.0.113.5/32", "203.0.113.5", PELO_SCOPE_GLOBAL, 32},
        {"169.254.3.3/16 scope global", "169.254.3.3", PELO_SCOPE_LINK, 16},
        {"198.51.100.7/24 scope link", "198.51.100.7", PELO_SCOPE_LINK, 24},
        {"198.18.0.1/24 scope site", "198.18.0.1", PELO_SCOPE_SITE, 24},
        {"198.19.0.1/24 scope host", "198.19.0.1", PELO_SCOPE_HOST, 24},
        {"127.1.2.3/16 scope global", "127.1.2.3", PELO_SCOPE_HOST, 16},
        {"192.0.2.1/24 scope nowhere", "192.0.2.1", 0, 24},
    };
    std::vector<AddressEvent> expected;
    for (const auto &c : cases) {
        ASSERT_TRUE(ip(std::string("addr add ") + c.add + " dev a0"));
        expected.push_back({-1, c.text, c.scope, c.prefix, ifindex_of("a0")});
    }
    // An address on the other link must not turn up in the records of a0.
    ASSERT_TRUE(ip("addr add 10.9.0.1/24 dev a1"));

    auto records = addresses_of("a0");
    auto by_text = [](const AddressEvent &x, const AddressEvent &y) {
        return x.address < y.address;
    };
    // The test does not rely on the order of the answer, so both lists are sorted by the address
    // text. That is an unambiguous key, as no address occurs twice.
    std::sort(records.begin(), records.end(), by_text);
    std::sort(expected.begin(), expected.end(), by_text);
    EXPECT_EQ(records, expected);

    // A device without addresses yields an empty, NULL-ended array.
    ASSERT_TRUE(ip("addr flush dev a1"));
    EXPECT_TRUE(addresses_of("a1").empty());
}

TEST_F(PeloTest, AddressEventsOnlyForTheSubscribedDeviceAndKind)
{
    add_link("a0");
    add_link("a1");
    // One recorder per kind, so an event delivered to the wrong subscription lands in the wrong
    // list.
    Recorder added, removed;
    subscribe_address("a0", PELO_IPV4_EVENT_ADDRESS_ADDED, &added);
    subscribe_address("a0", PELO_IPV4_EVENT_ADDRESS_REMOVED, &removed);
    // Subscriptions keep working without the library held open.
    ASSERT_EQ(pelo_deinit(), 0);
    // Cleared at once, so TearDown does not close the library a second time if an assertion ends
    // the test early.
    initialised_ = false;
    // Read now because the link is deleted further down, when its name could no longer be looked
    // up.
    const int a0 = ifindex_of("a0");

    // a1's change comes first, so it would be seen before a0's if it leaked.
    ASSERT_TRUE(ip("addr add 10.2.0.2/24 dev a1"));
    ASSERT_TRUE(ip("addr add 10.1.0.2/24 dev a0"));
    ASSERT_TRUE(test::wait_until([&] { return !added.addresses.empty(); }, kEventTimeoutMs));
    EXPECT_EQ(added.addresses,
              std::vector<AddressEvent>(
                  {{PELO_IPV4_EVENT_ADDRESS_ADDED, "10.1.0.2", PELO_SCOPE_PRIVATE, 24, a0}}));
    EXPECT_TRUE(removed.addresses.empty());

    // The same order as above: had the removal on a1 leaked through, it would be the first entry
    // in the list.
    ASSERT_TRUE(ip("addr del 10.2.0.2/24 dev a1"));
    ASSERT_TRUE(ip("addr del 10.1.0.2/24 dev a0"));
    ASSERT_TRUE(test::wait_until([&] { return !removed.addresses.empty(); }, kEventTimeoutMs));
    EXPECT_EQ(removed.addresses,
              std::vector<AddressEvent>(
                  {{PELO_IPV4_EVENT_ADDRESS_REMOVED, "10.1.0.2", PELO_SCOPE_PRIVATE, 24, a0}}));
    EXPECT_EQ(added.addresses.size(), 1u);

    // Deleting the device takes its addresses with it.
    ASSERT_TRUE(ip("addr add 203.0.113.9/24 dev a0"));
    // Waits for this addition to be delivered before the link goes, so the removal that follows
    // has a reported address to match.
    ASSERT_TRUE(test::wait_until([&] { return added.addresses.size() == 2; }, kEventTimeoutMs));
    ASSERT_TRUE(ip("link del a0"));
    // a0 was added first and is therefore the first entry. It no longer exists, so it is taken off
    // the list of links to delete.
    links_.erase(links_.begin());
    ASSERT_TRUE(test::wait_until([&] { return removed.addresses.size() == 2; }, kEventTimeoutMs));
    EXPECT_EQ(removed.addresses.back(), (AddressEvent{PELO_IPV4_EVENT_ADDRESS_REMOVED,
                                                      "203.0.113.9", PELO_SCOPE_GLOBAL, 24, a0}));

    // Opened again so that TearDown can close it and check the result.
    ASSERT_EQ(pelo_init(), 0);
    initialised_ = true;
}

TEST_F(PeloTest, SwitchingEventFollowsTheFirstActiveDevice)
{
    // a0 is created first and has the lower ifindex, which makes it the first device as long as
    // neither link has a default route.
    add_link("a0");
    add_link("a1");
    Recorder recorder;
    subscribe_switching(&recorder);

    // Commands run in sequence on the same links, and a row builds on the state left by the ones
    // before it. With both addresses set, the route of metric 100 puts a1 first, metric 50 brings
    // a0 forward, and deleting that route returns the lead to a1.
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
    // Grows by one name per expected switch and is compared with the full history, so the order
    // and number of events are checked as well.
    std::vector<std::string> expected;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.command);
        ASSERT_TRUE(ip(step.command));
        // Nothing is waited for here. An event sent by mistake would show up as an extra entry
        // when the next expected change is compared.
        if (step.now_first == nullptr)
            continue;
        expected.push_back(step.now_first);
        // Using >= ends the wait when there are too many events too, and the comparison below then
        // reports them.
        ASSERT_TRUE(test::wait_until([&] { return recorder.switches.size() >= expected.size(); },
                                     kEventTimeoutMs));
        EXPECT_EQ(recorder.switches, expected);
    }
}

// The set hides duplicates and order, so the callers also compare the raw number of events.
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
        // The count is reached at the latest with the last missing address, provided nothing is
        // repeated. The exact size check and the set after it catch a repeated or a wrong address.
        ASSERT_TRUE(test::wait_until([&] { return added.addresses.size() >= want.size(); },
                                     10 * kEventTimeoutMs))
            << added.addresses.size();
        EXPECT_EQ(added.addresses.size(), want.size());
        EXPECT_EQ(addresses_in(added, PELO_IPV4_EVENT_ADDRESS_ADDED), want);

        // Removes the whole round's addresses with one command, which tests the removal side in
        // the same quantity and leaves the link empty for the next round.
        ASSERT_TRUE(ip("addr flush dev a0"));
        ASSERT_TRUE(test::wait_until([&] { return removed.addresses.size() >= want.size(); },
                                     10 * kEventTimeoutMs))
            << removed.addresses.size();
        EXPECT_EQ(removed.addresses.size(), want.size());
        EXPECT_EQ(addresses_in(removed, PELO_IPV4_EVENT_ADDRESS_REMOVED), want);
    }
    // Proves that the large round really overran the queue. Without that, the checks above would
    // pass without having tried the recovery.
    EXPECT_GE(log.count_containing("overrun"), 1u) << log.dump();
}

// A query made between two changes, before the main loop has run, must not
// leave its caller behind: the events still to come lead from the answer it
// gave to the final state, even when the monitor reads both changes at once.
TEST_F(PeloTest, QueriesAgreeWithTheEventsStillToCome)
{
    add_link("a0");
    // The address is there before the subscription, so a0 is already the first active device and
    // counts as the starting state.
    ASSERT_TRUE(ip("addr add 10.1.0.2/24 dev a0"));
    Recorder recorder;
    subscribe_switching(&recorder);

    ASSERT_TRUE(ip("addr del 10.1.0.2/24 dev a0"));
    // Gives the caller the intermediate answer, no active device, while the notification of the
    // removal is still unread.
    EXPECT_TRUE(active_names().empty());
    ASSERT_TRUE(ip("addr add 10.1.0.2/24 dev a0"));

    // At least one event is required. If removal and re-adding were merged into no change, a
    // caller that had just been told there is no active device would not hear of a0 again.
    ASSERT_TRUE(test::wait_until(
        [&] { return !recorder.switches.empty() && recorder.switches.back() == "a0"; },
        kEventTimeoutMs))
        << ::testing::PrintToString(recorder.switches);
    EXPECT_EQ(active_names(), std::vector<std::string>({"a0"}));
}

// A few hundred addresses take several messages to dump, and another device's
// address flapping all the while interrupts such dumps again and again: they
// are tried again until they hold, in queries and in a new monitor's first
// read alike, and none reports the device missing.
TEST_F(PeloTest, DumpsInterruptedByChangesAreTriedAgain)
{
    add_link("a0");
    add_link("a1");
    std::vector<std::string> commands;
    for (int i = 0; i < 300; i++)
        commands.push_back("addr add 10.7." + std::to_string(i / 250) + "." +
                           std::to_string(i % 250 + 1) + "/16 dev a0");
    commands.push_back("route add default via 10.7.1.254 dev a0");
    // The device a1 has an address but no default route, so its flapping cannot take the first
    // place from a0.
    commands.push_back("addr add 192.0.2.1/24 dev a1");
    ASSERT_TRUE(ip_batch(commands));
    // Bursts of changes as fast as ip(8) can make them, until the test ends.
    std::string flaps;
    // Each pair deletes the address and puts it back, so a complete batch ends in the state it
    // started from and can be run again.
    for (int i = 0; i < 100; i++)
        flaps += "addr del 192.0.2.1/24 dev a1\naddr add 192.0.2.1/24 dev a1\n";
    // Declared before the loop that reads the batch file and therefore destroyed after it.
    test::SandboxRoot scratch;
    scratch.write("/flaps", flaps);
    test::IpLoop churn({"-batch " + scratch.at("/flaps"), "sleep 0.03"}, 0);
    ASSERT_TRUE(churn.started());

    // Failures are collected instead of asserted, so the rounds go on, their resources are
    // released, and the final message can tell how many went wrong.
    std::vector<std::string> failures;
    for (int i = 0; i < 100; i++) {
        PeloDevice **devices = nullptr;
        int err = pelo_device_switching_get_active_devices(&devices);
        const char *first = nullptr;
        // The array is read only after a successful query. It then has at least its end marker, so
        // looking at the first element is valid even with no active device.
        if (err == 0 && devices[0] != nullptr)
            pelo_device_get_name(devices[0], &first);
        // g_strcmp0 accepts a null pointer, so a failed query, an empty answer and a wrong first
        // device are all caught by this one comparison.
        if (g_strcmp0(first, "a0") != 0)
            failures.push_back("active devices: " + std::string(g_strerror(-err)));
        pelo_device_array_free(devices);

        PeloDevice *a0 = nullptr;
        PeloIpv4Address **records = nullptr;
        err = pelo_get_device_by_name("a0", &a0);
        // Skipped when the lookup failed; records then stays null, the count is 0 and the check
        // below reports the lookup's error.
        if (err == 0)
            err = pelo_device_ipv4_get_addresses(a0, &records);
        guint count = 0;
        for (PeloIpv4Address **r = records; r != nullptr && *r != nullptr; r++)
            count++;
        // A dump that was cut short and taken for complete would give fewer than 300 records even
        // without an error code.
        if (count != 300)
            failures.push_back("addresses: " + std::string(g_strerror(-err)));
        pelo_device_ipv4_address_array_free(records);
        pelo_device_free(a0);

        guint handle = 0;
        err = pelo_device_switching_subscribe_to_event(0, ignore_switch, nullptr, &handle);
        if (err != 0)
            failures.push_back("subscription: " + std::string(g_strerror(-err)));
        // Unsubscribing in the same round means no subscription is left over, so the next round
        // has to start a monitor from nothing. After a failed subscription the handle is 0, which
        // is accepted here.
        pelo_device_switching_event_unsubscribe(handle);
    }
    // gtest evaluates the streamed part only when the check fails, so failures[0] is not touched
    // while the list is empty.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures[0];
}

TEST_F(PeloTest, ChangesBeforeASubscriptionAreNotItsEvents)
{
    add_link("a0");
    // Both follow the same device and kind and differ only in when they subscribe, before or after
    // the batch.
    Recorder early, late;
    subscribe_address("a0", PELO_IPV4_EVENT_ADDRESS_ADDED, &early);
    // Each address brings its local route's notification too: together more
    // than one dispatch reads, still unread when the next subscription is made.
    std::vector<std::string> commands;
    for (int i = 0; i < 800; i++)
        commands.push_back("addr add 10.7." + std::to_string(i / 250) + "." +
                           std::to_string(i % 250 + 1) + "/16 dev a0");
    ASSERT_TRUE(ip_batch(commands));
    // Subscribed while the 800 additions are still unread. They are part of the state that this
    // subscription starts from and must not be reported to it.
    subscribe_address("a0", PELO_IPV4_EVENT_ADDRESS_ADDED, &late);
    ASSERT_TRUE(ip("addr add 10.8.0.1/16 dev a0"));
    // For early this means at least 801 events, the batch and the extra address; for late, the
    // first event it gets.
    ASSERT_TRUE(test::wait_until(
        [&] { return early.addresses.size() > commands.size() && !late.addresses.empty(); },
        10 * kEventTimeoutMs))
        << early.addresses.size();
    // An older addition passed on by mistake would be in this list as well, before or after the
    // expected one.
    EXPECT_EQ(late.addresses,
              std::vector<AddressEvent>({{PELO_IPV4_EVENT_ADDRESS_ADDED, "10.8.0.1",
                                          PELO_SCOPE_PRIVATE, 16, ifindex_of("a0")}}));
    EXPECT_EQ(early.addresses.size(), commands.size() + 1);
}

TEST_F(PeloTest, EventsArriveOnTheContextOfTheSubscription)
{
    add_link("a0");
    // A context of its own, made the thread default just for the subscription, which takes it over
    // at that moment. After the pop, delivery has to rely on what was remembered.
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Recorder recorder;
    subscribe_address("a0", PELO_IPV4_EVENT_ADDRESS_ADDED, &recorder);
    g_main_context_pop_thread_default(context);

    ASSERT_TRUE(ip("addr add 10.1.0.2/24 dev a0"));
    // Only the subscription's context is run; nothing else could deliver.
    EXPECT_TRUE(
        test::wait_until([&] { return recorder.addresses.size() == 1; }, kEventTimeoutMs, context));
    // Ended while the context still exists, and the handle is dropped from the list so that
    // TearDown does not release it a second time.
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
    // The port id is left at 0, so bind lets the kernel choose one. getsockname then reads the
    // chosen id back, which is needed below as the destination.
    struct sockaddr_nl self = {};
    self.nl_family = AF_NETLINK;
    socklen_t len = sizeof self;
    if (bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len) != 0) {
        close(fd);
        return ::testing::AssertionFailure() << "bind: " << g_strerror(errno);
    }
    // The message in one block: a 16-byte netlink header, the 8-byte address header and two
    // attributes of 8 bytes, 40 in total. Zeroing it leaves flags and scope at 0.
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
    // inet_addr returns the address in network byte order, the form the attributes carry, so it is
    // copied without conversion.
    in_addr_t binary = inet_addr(address);
    char *at = message.attributes;
    // For an ordinary address the kernel sends the same value as local and as interface address,
    // so the forged message does likewise.
    for (unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
        auto *rta = reinterpret_cast<struct rtattr *>(at);
        rta->rta_type = type;
        // The length covers the 4-byte attribute header and 4 bytes of address, so 8. The step to
        // the next attribute uses RTA_SPACE, which adds padding where it is needed.
        rta->rta_len = RTA_LENGTH(4);
        memcpy(RTA_DATA(rta), &binary, 4);
        at += RTA_SPACE(4);
    }
    struct sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    to.nl_pid = self.nl_pid;
    // The field is a bit mask and groups are numbered from 1. RTNLGRP_IPV4_IFADDR is 5, so the bit
    // is 1 shifted by 4, or 16.
    to.nl_groups = 1u << (RTNLGRP_IPV4_IFADDR - 1);
    ssize_t sent = sendto(fd, &message, message.header.nlmsg_len, 0,
                          reinterpret_cast<sockaddr *>(&to), sizeof to);
    // close may overwrite errno, so the value from sendto is kept for the message.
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
    // Sent before the real change, so if it were accepted it would be the first entry in the list.
    ASSERT_TRUE(forge_address_added(ifindex_of("a0"), "10.66.0.1"));
    ASSERT_TRUE(ip("addr add 10.1.0.2/24 dev a0"));
    ASSERT_TRUE(test::wait_until([&] { return !added.addresses.empty(); }, kEventTimeoutMs));
    // Fatal because the next line reads the first element.
    ASSERT_EQ(added.addresses.size(), 1u);
    EXPECT_EQ(added.addresses[0].address, "10.1.0.2");
}

// Drops the effective ids (and with them the effective capabilities) while alive.
class Unprivileged
{
  public:
    Unprivileged()
    {
        // The group goes first, since changing it needs the privilege that seteuid gives up.
        ok_ = setegid(65534) == 0 && seteuid(65534) == 0;
    }
    ~Unprivileged()
    {
        // The reverse order: the user id must be 0 again before the group can be set. This works
        // because the real and saved ids were not changed. On failure the process aborts, as the
        // remaining tests would otherwise run without their privileges.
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
    // Declared outside the block, because events are delivered to it after the privileges have
    // come back.
    Recorder recorder;
    {
        Unprivileged nobody;
        ASSERT_TRUE(nobody.ok());
        // Reopen the library's socket as the unprivileged user.
        ASSERT_EQ(pelo_deinit(), 0);
        // Needed because a socket opened by SetUp would have been created with full privileges and
        // would prove nothing.
        ASSERT_EQ(pelo_init(), 0);
        EXPECT_EQ(active_names(), std::vector<std::string>({"a0"}));
        EXPECT_EQ(addresses_of("a0").size(), 1u);
        // Made with the ids still dropped, so setting up the monitoring has to work without
        // privileges as well.
        subscribe_address("a0", PELO_IPV4_EVENT_ADDRESS_ADDED, &recorder);
    }
    // Changing an address needs privileges, so this runs after the block has restored them.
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
        // On the first call the handle is still 0, which the library accepts as nothing to
        // release.
        pelo_device_ipv4_event_address_unsubscribe(f->address_handle);
        f->address_handle = 0;
        // A nested pair inside the callback: the test already holds the library open, so the
        // matching close below must not shut it.
        ASSERT_EQ(pelo_init(), 0);
        PeloDevice **devices = nullptr;
        ASSERT_EQ(pelo_device_switching_get_active_devices(&devices), 0);
        // Without an active device the handle stays 0, and no address events arrive until a later
        // switch.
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
        // Uses a temporary Recorder to turn the record into an AddressEvent, so the conversion
        // exists in one place.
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
    // The switching handle is left to TearDown. The address handle changes inside the callbacks
    // and is released by the test itself.
    switching_handles_.push_back(handle);

    // At first a0 leads by its lower ifindex. The default route moves a1 to the front, and the
    // callback subscribes to the addresses of a1.
    ASSERT_TRUE(ip("route add default via 10.0.1.1 dev a1"));
    ASSERT_TRUE(test::wait_until([&] { return follower.switches.size() == 1; }, kEventTimeoutMs));
    ASSERT_TRUE(ip("addr add 10.0.0.3/24 dev a0"));
    ASSERT_TRUE(ip("addr add 10.0.1.3/24 dev a1"));
    ASSERT_TRUE(test::wait_until([&] { return follower.addresses.size() == 1; }, kEventTimeoutMs));
    EXPECT_EQ(follower.addresses[0].address, "10.0.1.3");

    // Without the route a0 leads again, and the callback has to move its subscription from a1 to
    // a0.
    ASSERT_TRUE(ip("route del default via 10.0.1.1 dev a1"));
    ASSERT_TRUE(test::wait_until([&] { return follower.switches.size() == 2; }, kEventTimeoutMs));
    ASSERT_TRUE(ip("addr add 10.0.1.4/24 dev a1"));
    ASSERT_TRUE(ip("addr add 10.0.0.4/24 dev a0"));
    ASSERT_TRUE(test::wait_until([&] { return follower.addresses.size() == 2; }, kEventTimeoutMs));
    EXPECT_EQ(follower.switches, std::vector<std::string>({"a1", "a0"}));
    EXPECT_EQ(follower.addresses[1].address, "10.0.0.4");
    // This handle is in none of the fixture's lists, so it is released here while follower, its
    // user data, still exists.
    pelo_device_ipv4_event_address_unsubscribe(follower.address_handle);
}

// Ends its own subscription on the first event and counts the calls, so a call after that shows as
// a count above 1.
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
    // The handle is written straight into the object that the callback reads. Delivery waits for
    // the main loop, so it is in place before the first event.
    ASSERT_EQ(pelo_device_ipv4_event_address_subscribe(device, 0, SelfRemover::on_address, &remover,
                                                       &remover.handle),
              0);
    pelo_device_free(device);

    // Two additions in one batch, so the second can already be waiting when the first callback
    // unsubscribes. It must then be dropped.
    ASSERT_TRUE(ip_batch({"addr add 10.1.0.2/24 dev a0", "addr add 10.1.0.3/24 dev a0"}));
    ASSERT_TRUE(test::wait_until([&] { return remover.calls > 0; }, kEventTimeoutMs));
    // A later subscriber sees the next change; the removed one must not.
    Recorder sentinel;
    // Subscribed after the batch, so it is told only of 10.1.0.4. Its arrival shows that the
    // change has been processed, and the count of the removed subscriber can be checked without
    // guessing at a delay.
    subscribe_address("a0", PELO_IPV4_EVENT_ADDRESS_ADDED, &sentinel);
    ASSERT_TRUE(ip("addr add 10.1.0.4/24 dev a0"));
    ASSERT_TRUE(test::wait_until([&] { return !sentinel.addresses.empty(); }, kEventTimeoutMs));
    EXPECT_EQ(remover.calls, 1);
    EXPECT_EQ(sentinel.addresses.size(), 1u);
}

} // namespace
