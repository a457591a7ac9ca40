// Following the active interface, built twice from this one source: on the
// fake libpelo (test-manager) and on real netlink in a network namespace of
// the test's own (test-manager-following-netlink). Only what both networks can
// show is here; the fake's subscriptions and failures, and bursts fired faster
// than a kernel sends them, are in test_manager_network*.cpp.

#include <glib/gstdio.h>

#include <ostream>

#include "network_fixture.h"
#include "pelo.h"
#include "upnp_manager.h"

using namespace mtest;

namespace
{

const std::vector<int> BOTH_EVENTS = {PELO_IPV4_EVENT_ADDRESS_ADDED,
                                      PELO_IPV4_EVENT_ADDRESS_REMOVED};

// Failure output names the table row instead of dumping its bytes.
template <typename Row>
auto operator<<(std::ostream &os, const Row &row) -> decltype((void)row.name, os)
{
    return os << row.name;
}

TEST_F(NetworkTest, EnabledStartStartsThenRestartsWithTheFileInPlace)
{
    seed("UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Den'", NAT_CONFIG);
    ASSERT_TRUE(upnp_manager_init());
    fake_tavrel::settle();

    const auto &calls = fake_tavrel::control().calls;
    ASSERT_EQ(fake_tavrel::actions(), (std::vector<std::string>{"start", "restart"}));
    EXPECT_EQ(calls[0].snapshot, FILE_FIRST);
    EXPECT_EQ(calls[1].snapshot, FILE_FIRST);
}

TEST_F(NetworkTest, NoActiveInterfaceAtStartThenOneAppears)
{
    net::set_up("eth0", false);
    start();
    if (auto switching = net::switching_events()) {
        EXPECT_EQ(*switching, std::vector<int>{PELO_DEVICE_SWITCHING_EVENT_ACTIVE_CHANGED});
    }
    if (auto events = net::ipv4_events("")) {
        EXPECT_TRUE(events->empty());
    }
    EXPECT_EQ(read(OPTIONS_PATH), MARKER);

    net::set_up("eth0", true);
    fake_tavrel::settle();

    if (auto events = net::ipv4_events("eth0")) {
        EXPECT_EQ(*events, BOTH_EVENTS);
    }
    EXPECT_EQ(read(OPTIONS_PATH), FILE_FIRST);
}

TEST_F(NetworkTest, SwitchingMovesTheAddressSubscriptions)
{
    start();
    net::add_up_device("wlan0", "192.168.5.5");
    net::add_default_route("wlan0", 10);
    fake_tavrel::settle();

    if (auto events = net::ipv4_events("eth0")) {
        EXPECT_TRUE(events->empty());
    }
    if (auto events = net::ipv4_events("wlan0")) {
        EXPECT_EQ(*events, BOTH_EVENTS);
    }
    EXPECT_EQ(read(OPTIONS_PATH), "LIBUPNPOPTIONS='-i 192.168.5.5'");
    // Events of the old interface no longer reach the manager.
    forget();
    net::add_address("eth0", "10.0.0.7");
    fake_tavrel::settle();
    EXPECT_EQ(read(OPTIONS_PATH), "LIBUPNPOPTIONS='-i 192.168.5.5'");
    EXPECT_TRUE(fake_tavrel::control().calls.empty());
    EXPECT_EQ(logs.lines().size(), 0u) << logs.dump();
}

// The situations of a network change, from: eth0 with 10.0.0.2 written at
// start, then the given service state. NO_ADDRESS, an active device left
// without an address, exists on the fake network only.
enum class Change { NO_INTERFACE, NO_ADDRESS, SAME_ADDRESS, NEW_ADDRESS };

void apply(Change change)
{
    switch (change) {
    case Change::NO_INTERFACE:
        net::set_up("eth0", false);
        break;
    case Change::NO_ADDRESS:
        ASSERT_TRUE(net::strip_addresses_keeping_route("eth0"));
        break;
    case Change::SAME_ADDRESS:
        net::add_address("eth0", "169.254.3.3");
        break;
    case Change::NEW_ADDRESS:
        net::add_address("eth0", "10.0.0.9");
        net::remove_address("eth0", "10.0.0.2");
        break;
    }
    fake_tavrel::settle();
}

// The rows whose change this network can make.
template <typename Row> std::vector<Row> on_this_network(std::vector<Row> rows, Change Row::*change)
{
    if (net::real())
        std::erase_if(rows, [&](const Row &row) { return row.*change == Change::NO_ADDRESS; });
    return rows;
}

struct ChangeRow {
    const char *name;
    bool running;
    bool enabled;
    Change change;
    fake_tavrel::Result result;
    std::vector<std::string> actions;
    const char *file; // nullptr: not rewritten
    const char *error_line;
    bool running_after;
};

class ChangeTable : public NetworkTest, public ::testing::WithParamInterface<ChangeRow>
{
};

TEST_P(ChangeTable, ActsAsTheSituationSays)
{
    const ChangeRow &row = GetParam();
    start_at(row.running, row.enabled);
    root.write(OPTIONS_PATH, MARKER);
    fake_tavrel::control().script.push_back(row.result);

    apply(row.change);

    EXPECT_EQ(fake_tavrel::actions(), row.actions);
    EXPECT_EQ(read(OPTIONS_PATH), row.file != nullptr ? row.file : MARKER);
    // The daemon always finds the new address when it comes up.
    for (const auto &call : fake_tavrel::control().calls) {
        if (call.action != "stop" && row.file != nullptr) {
            EXPECT_EQ(call.snapshot, row.file);
        }
    }
    if (row.error_line != nullptr) {
        EXPECT_TRUE(logs.has(UPNP_LOG_LEVEL_ERROR, row.error_line)) << logs.dump();
    } else {
        EXPECT_EQ(error_lines(logs), 0u) << logs.dump();
    }
    fake_tavrel::control().script.clear();
    EXPECT_EQ(probe_running(), row.running_after);
}

const fake_tavrel::Result OK;
const fake_tavrel::Result BUSY = fake_tavrel::failure("busy");

INSTANTIATE_TEST_SUITE_P(
    Manager, ChangeTable,
    ::testing::ValuesIn(on_this_network<ChangeRow>(
        {ChangeRow{"no_interface_stopped",
                   false,
                   true,
                   Change::NO_INTERFACE,
                   OK,
                   {},
                   nullptr,
                   nullptr,
                   false},
         ChangeRow{"no_interface_stops",
                   true,
                   true,
                   Change::NO_INTERFACE,
                   OK,
                   {"stop"},
                   nullptr,
                   nullptr,
                   false},
         ChangeRow{"no_interface_stop_fails",
                   true,
                   true,
                   Change::NO_INTERFACE,
                   BUSY,
                   {"stop"},
                   nullptr,
                   "[UPnP] Failed to stop upnp service: busy",
                   true},
         ChangeRow{"no_address_stopped",
                   false,
                   true,
                   Change::NO_ADDRESS,
                   OK,
                   {},
                   nullptr,
                   nullptr,
                   false},
         ChangeRow{"no_address_stops",
                   true,
                   true,
                   Change::NO_ADDRESS,
                   OK,
                   {"stop"},
                   nullptr,
                   nullptr,
                   false},
         ChangeRow{"no_address_stop_fails",
                   true,
                   true,
                   Change::NO_ADDRESS,
                   BUSY,
                   {"stop"},
                   nullptr,
                   "[UPnP] Failed to stop UPnP service: busy",
                   true},
         ChangeRow{"stop_judged_by_error_not_result",
                   true,
                   true,
                   Change::NO_ADDRESS,
                   fake_tavrel::Result{false, ""},
                   {"stop"},
                   nullptr,
                   nullptr,
                   false},
         ChangeRow{
             "same_address", true, true, Change::SAME_ADDRESS, OK, {}, nullptr, nullptr, true},
         ChangeRow{"new_address_restarts",
                   true,
                   true,
                   Change::NEW_ADDRESS,
                   OK,
                   {"restart"},
                   FILE_NEW,
                   nullptr,
                   true},
         ChangeRow{"new_address_restarts_even_when_disabled",
                   true,
                   false,
                   Change::NEW_ADDRESS,
                   OK,
                   {"restart"},
                   FILE_NEW,
                   nullptr,
                   true},
         ChangeRow{"new_address_restart_fails",
                   true,
                   true,
                   Change::NEW_ADDRESS,
                   BUSY,
                   {"restart"},
                   FILE_NEW,
                   "[UPnP] Failed to restart UPnP service: busy",
                   true},
         ChangeRow{"new_address_starts",
                   false,
                   true,
                   Change::NEW_ADDRESS,
                   OK,
                   {"start"},
                   FILE_NEW,
                   nullptr,
                   true},
         ChangeRow{"new_address_start_fails",
                   false,
                   true,
                   Change::NEW_ADDRESS,
                   BUSY,
                   {"start"},
                   FILE_NEW,
                   "[UPnP] Failed to start UPnP service: busy",
                   false},
         ChangeRow{"start_judged_by_error_not_result",
                   false,
                   true,
                   Change::NEW_ADDRESS,
                   fake_tavrel::Result{true, "late failure"},
                   {"start"},
                   FILE_NEW,
                   "[UPnP] Failed to start UPnP service: late failure",
                   false},
         ChangeRow{"new_address_disabled_only_writes",
                   false,
                   false,
                   Change::NEW_ADDRESS,
                   OK,
                   {},
                   FILE_NEW,
                   nullptr,
                   false}},
        &ChangeRow::change)),
    [](const ::testing::TestParamInfo<ChangeRow> &info) { return info.param.name; });

// Whether a lost address is forgotten shows when the same address returns: a
// forgotten one is written again. A daemon that is enabled but not running
// (its start failed) is started either way.
struct ReturnRow {
    const char *name;
    bool running;
    bool enabled;
    Change loss;
    fake_tavrel::Result stop_result;
    std::vector<std::string> on_return;
    bool rewritten;
};

class AddressReturns : public NetworkTest, public ::testing::WithParamInterface<ReturnRow>
{
};

TEST_P(AddressReturns, CountsAsNewOnlyWhenForgotten)
{
    const ReturnRow &row = GetParam();
    start_at(row.running, row.enabled);
    fake_tavrel::control().script.push_back(row.stop_result);
    apply(row.loss);
    fake_tavrel::control().script.clear();
    root.write(OPTIONS_PATH, MARKER);
    forget();

    if (row.loss == Change::NO_INTERFACE)
        net::set_up("eth0", true);
    else
        net::add_address("eth0", "10.0.0.2");
    fake_tavrel::settle();

    EXPECT_EQ(fake_tavrel::actions(), row.on_return);
    EXPECT_EQ(read(OPTIONS_PATH), row.rewritten ? FILE_FIRST : MARKER);
}

INSTANTIATE_TEST_SUITE_P(
    Manager, AddressReturns,
    ::testing::ValuesIn(on_this_network<ReturnRow>(
        {ReturnRow{
             "interface_gone_while_running", true, true, Change::NO_INTERFACE, {}, {"start"}, true},
         ReturnRow{"interface_gone_stop_failed",
                   true,
                   true,
                   Change::NO_INTERFACE,
                   fake_tavrel::failure("busy"),
                   {"restart"},
                   true},
         ReturnRow{
             "address_gone_while_running", true, true, Change::NO_ADDRESS, {}, {"start"}, true},
         ReturnRow{"address_gone_stop_failed",
                   true,
                   true,
                   Change::NO_ADDRESS,
                   fake_tavrel::failure("busy"),
                   {"restart"},
                   true},
         ReturnRow{
             "address_gone_while_stopped", false, true, Change::NO_ADDRESS, {}, {"start"}, false},
         ReturnRow{"interface_gone_while_stopped",
                   false,
                   true,
                   Change::NO_INTERFACE,
                   {},
                   {"start"},
                   false},
         ReturnRow{"address_gone_while_disabled", false, false, Change::NO_ADDRESS, {}, {}, false},
         ReturnRow{
             "interface_gone_while_disabled", false, false, Change::NO_INTERFACE, {}, {}, false}},
        &ReturnRow::loss)),
    [](const ::testing::TestParamInfo<ReturnRow> &info) { return info.param.name; });

} // namespace
