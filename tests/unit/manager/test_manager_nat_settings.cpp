// The NAT traversal settings as the manager serves them: the flag, address and
// port setters, their notifications and the restarts they lead to.

#include <functional>
#include <ostream>

#include "manager_fixture.h"
#include "upnp_manager.h"

using namespace mtest;

namespace
{

const GLogLevelFlags WARNING = G_LOG_LEVEL_WARNING;

// Failure output names the table row instead of dumping its bytes.
template <typename Row>
auto operator<<(std::ostream &os, const Row &row) -> decltype((void)row.name, os)
{
    return os << row.name;
}

// NAT flag and address setters, from NAT_CONFIG with the service running and
// UPnP enabled, so that a restart request shows as a "restart".
struct NatRow {
    const char *name;
    std::function<gboolean()> call;
    gboolean result;
    const char *key;   // the key the change lands in
    const char *value; // its value in the file afterwards; nullptr: file not rewritten
    std::vector<int> notified;
    bool restart;
    std::vector<const char *> warnings;
};

class NatSetters : public ManagerTest, public ::testing::WithParamInterface<NatRow>
{
};

TEST_P(NatSetters, StoreNotifyAndRestartAsTheSettingNeeds)
{
    const NatRow &row = GetParam();
    start_at(true, true);
    upnp_manager_nat_register_property_changed_callback(record_nat);
    root.write(NAT_PATH, MARKER);

    EXPECT_EQ(row.call(), row.result);
    fake_tavrel::settle();

    if (row.value == nullptr) {
        EXPECT_EQ(read(NAT_PATH), MARKER);
    } else {
        EXPECT_EQ(nat_value(row.key), row.value);
    }
    std::vector<std::vector<int>> expected_notes;
    if (!row.notified.empty())
        expected_notes.push_back(row.notified);
    EXPECT_EQ(ids_of(nat_notes), expected_notes);
    if (!nat_notes.empty()) {
        EXPECT_EQ(nat_notes[0].service_calls_before, 0u);
    }
    EXPECT_EQ(fake_tavrel::actions(),
              row.restart ? std::vector<std::string>{"restart"} : std::vector<std::string>{});
    for (const char *warning : row.warnings) {
        EXPECT_TRUE(logs.has(WARNING, warning)) << logs.dump();
    }
    EXPECT_EQ(logs.lines().size(), row.warnings.size()) << logs.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Manager, NatSetters,
    ::testing::Values(NatRow{"enable_unchanged",
                             [] { return upnp_manager_nat_set_enabled(TRUE); },
                             TRUE,
                             "Enabled",
                             nullptr,
                             {},
                             false,
                             {}},
                      NatRow{"enable_any_nonzero_unchanged",
                             [] { return upnp_manager_nat_set_enabled(7); },
                             TRUE,
                             "Enabled",
                             nullptr,
                             {},
                             false,
                             {}},
                      NatRow{"disable_restarts",
                             [] { return upnp_manager_nat_set_enabled(FALSE); },
                             TRUE,
                             "Enabled",
                             "no",
                             {UPNP_NAT_PROPERTY_ENABLED},
                             true,
                             {}},
                      NatRow{"active_never_restarts",
                             [] { return upnp_manager_nat_set_active(TRUE); },
                             TRUE,
                             "Active",
                             "yes",
                             {UPNP_NAT_PROPERTY_ACTIVE},
                             false,
                             {}},
                      NatRow{"active_unchanged",
                             [] { return upnp_manager_nat_set_active(FALSE); },
                             TRUE,
                             "Active",
                             nullptr,
                             {},
                             false,
                             {}},
                      NatRow{"router_cleared",
                             [] { return upnp_manager_nat_set_router(""); },
                             TRUE,
                             "Router",
                             "",
                             {UPNP_NAT_PROPERTY_ROUTER},
                             false,
                             {}},
                      NatRow{"router_changed",
                             [] { return upnp_manager_nat_set_router("10.0.0.1"); },
                             TRUE,
                             "Router",
                             "10.0.0.1",
                             {UPNP_NAT_PROPERTY_ROUTER},
                             false,
                             {}},
                      NatRow{"router_unchanged",
                             [] { return upnp_manager_nat_set_router("192.168.1.1"); },
                             TRUE,
                             "Router",
                             nullptr,
                             {},
                             false,
                             {}},
                      NatRow{"router_invalid",
                             [] { return upnp_manager_nat_set_router("300.1.1.1"); },
                             FALSE,
                             "Router",
                             nullptr,
                             {},
                             false,
                             {"[UPnP] Provided ip address is not a valid IPv4 address",
                              "[UPnP] Router value is invalid"}},
                      NatRow{"external_changed",
                             [] { return upnp_manager_nat_set_externalipaddress("203.0.113.5"); },
                             TRUE,
                             "ExternalIPAddress",
                             "203.0.113.5",
                             {UPNP_NAT_PROPERTY_EXTERNAL_IP_ADDRESS},
                             false,
                             {}},
                      NatRow{"external_unchanged",
                             [] { return upnp_manager_nat_set_externalipaddress(""); },
                             TRUE,
                             "ExternalIPAddress",
                             nullptr,
                             {},
                             false,
                             {}},
                      NatRow{"external_invalid",
                             [] { return upnp_manager_nat_set_externalipaddress("1.2.3"); },
                             FALSE,
                             "ExternalIPAddress",
                             nullptr,
                             {},
                             false,
                             {"[UPnP] Provided ip address is not a valid IPv4 address",
                              "[UPnP] ExternalIPAddress value is invalid"}}),
    [](const ::testing::TestParamInfo<NatRow> &info) { return info.param.name; });

// The port setters. Seeded range min..max; nat_enabled decides the restart.
enum class PortOp { MAX, MIN, RANGE };

struct PortRow {
    const char *name;
    guint seed_min;
    guint seed_max;
    bool nat_enabled;
    PortOp op;
    guint a; // the port, or the range's minimum
    guint b; // the range's maximum
    gboolean result;
    const char *warning;
    std::vector<Note> notes; // service_calls_before is not compared
    bool restart;
};

std::string nat_config_with(bool enabled, guint min, guint max)
{
    return std::string("[Network.UPnP.NATTraversal]\nEnabled=") + (enabled ? "yes" : "no") +
           "\nActive=no\nRouter=\nExternalIPAddress=\nMaxPort=" + std::to_string(max) +
           "\nMinPort=" + std::to_string(min) + "\n";
}

class PortSetters : public ManagerTest, public ::testing::WithParamInterface<PortRow>
{
};

TEST_P(PortSetters, CheckBoundsAndTheOtherEnd)
{
    const PortRow &row = GetParam();
    seed(UPNP_CONFIG, nat_config_with(row.nat_enabled, row.seed_min, row.seed_max));
    start_at(true, true);
    upnp_manager_nat_register_property_changed_callback(record_nat);
    root.write(NAT_PATH, MARKER);
    test::ReplacementCounter writes(root.at(NAT_PATH));

    gboolean result = row.op == PortOp::MAX   ? upnp_manager_nat_set_maxport(row.a)
                      : row.op == PortOp::MIN ? upnp_manager_nat_set_minport(row.a)
                                              : upnp_manager_nat_set_portrange(row.a, row.b);
    fake_tavrel::settle();

    EXPECT_EQ(result, row.result);
    if (row.warning != nullptr) {
        EXPECT_TRUE(logs.has(WARNING, row.warning)) << logs.dump();
    }
    EXPECT_EQ(logs.lines().size(), row.warning != nullptr ? 1u : 0u) << logs.dump();
    ASSERT_EQ(nat_notes.size(), row.notes.size());
    for (size_t i = 0; i < row.notes.size(); i++) {
        EXPECT_EQ(nat_notes[i].ids, row.notes[i].ids);
        EXPECT_EQ(nat_notes[i].min_port, row.notes[i].min_port);
        EXPECT_EQ(nat_notes[i].max_port, row.notes[i].max_port);
        EXPECT_EQ(nat_notes[i].service_calls_before, 0u);
    }
    // One write per change, so that no crash can leave half a range on disk.
    EXPECT_EQ(writes.count(), row.notes.empty() ? 0 : 1);
    if (row.notes.empty()) {
        EXPECT_EQ(read(NAT_PATH), MARKER);
    } else {
        const Note &last = row.notes.back();
        EXPECT_EQ(nat_value("MinPort"), std::to_string(last.min_port));
        EXPECT_EQ(nat_value("MaxPort"), std::to_string(last.max_port));
        guint min = 0, max = 0;
        upnp_manager_nat_get_portrange(&min, &max);
        EXPECT_EQ(min, last.min_port);
        EXPECT_EQ(max, last.max_port);
    }
    EXPECT_EQ(fake_tavrel::actions(),
              row.restart ? std::vector<std::string>{"restart"} : std::vector<std::string>{});
}

const int MAXP = UPNP_NAT_PROPERTY_MAXPORT;
const int MINP = UPNP_NAT_PROPERTY_MINPORT;

INSTANTIATE_TEST_SUITE_P(
    Manager, PortSetters,
    ::testing::Values(PortRow{.name = "max_zero",
                              .seed_min = 32768,
                              .seed_max = 65535,
                              .nat_enabled = true,
                              .op = PortOp::MAX,
                              .a = 0,
                              .b = 0,
                              .result = FALSE,
                              .warning = "[UPnP] Maxport value is out of bounds, 0",
                              .notes = {},
                              .restart = false},
                      PortRow{.name = "max_above_range",
                              .seed_min = 32768,
                              .seed_max = 65535,
                              .nat_enabled = true,
                              .op = PortOp::MAX,
                              .a = 65536,
                              .b = 0,
                              .result = FALSE,
                              .warning = "[UPnP] Maxport value is out of bounds, 65536",
                              .notes = {},
                              .restart = false},
                      PortRow{.name = "max_printed_signed",
                              .seed_min = 32768,
                              .seed_max = 65535,
                              .nat_enabled = true,
                              .op = PortOp::MAX,
                              .a = 4294967295u,
                              .b = 0,
                              .result = FALSE,
                              .warning = "[UPnP] Maxport value is out of bounds, -1",
                              .notes = {},
                              .restart = false},
                      PortRow{.name = "max_below_min",
                              .seed_min = 32768,
                              .seed_max = 65535,
                              .nat_enabled = true,
                              .op = PortOp::MAX,
                              .a = 1000,
                              .b = 0,
                              .result = FALSE,
                              .warning = "[UPnP] Maxport value is less than minport, 1000 < 32768",
                              .notes = {},
                              .restart = false},
                      PortRow{.name = "max_equal_to_min",
                              .seed_min = 32768,
                              .seed_max = 65535,
                              .nat_enabled = true,
                              .op = PortOp::MAX,
                              .a = 32768,
                              .b = 0,
                              .result = TRUE,
                              .warning = nullptr,
                              .notes = {{{MAXP}, 0, 32768, 32768}},
                              .restart = true},
                      PortRow{.name = "max_unchanged",
                              .seed_min = 32768,
                              .seed_max = 65535,
                              .nat_enabled = true,
                              .op = PortOp::MAX,
                              .a = 65535,
                              .b = 0,
                              .result = TRUE,
                              .warning = nullptr,
                              .notes = {},
                              .restart = false},
                      PortRow{.name = "max_with_nat_disabled",
                              .seed_min = 32768,
                              .seed_max = 65535,
                              .nat_enabled = false,
                              .op = PortOp::MAX,
                              .a = 40000,
                              .b = 0,
                              .result = TRUE,
                              .warning = nullptr,
                              .notes = {{{MAXP}, 0, 32768, 40000}},
                              .restart = false},
                      PortRow{.name = "min_zero",
                              .seed_min = 32768,
                              .seed_max = 65535,
                              .nat_enabled = true,
                              .op = PortOp::MIN,
                              .a = 0,
                              .b = 0,
                              .result = FALSE,
                              .warning = "[UPnP] Minport value is out of bounds, 0",
                              .notes = {},
                              .restart = false},
                      PortRow{.name = "min_above_range",
                              .seed_min = 32768,
                              .seed_max = 65535,
                              .nat_enabled = true,
                              .op = PortOp::MIN,
                              .a = 65536,
                              .b = 0,
                              .result = FALSE,
                              .warning = "[UPnP] Minport value is out of bounds, 65536",
                              .notes = {},
                              .restart = false},
                      PortRow{
                          .name = "min_above_max",
                          .seed_min = 1000,
                          .seed_max = 40000,
                          .nat_enabled = true,
                          .op = PortOp::MIN,
                          .a = 40001,
                          .b = 0,
                          .result = FALSE,
                          .warning = "[UPnP] Minport value is greater than maxport, 40001 > 40000",
                          .notes = {},
                          .restart = false},
                      PortRow{.name = "min_equal_to_max",
                              .seed_min = 32768,
                              .seed_max = 65535,
                              .nat_enabled = true,
                              .op = PortOp::MIN,
                              .a = 65535,
                              .b = 0,
                              .result = TRUE,
                              .warning = nullptr,
                              .notes = {{{MINP}, 0, 65535, 65535}},
                              .restart = true},
                      PortRow{.name = "min_unchanged",
                              .seed_min = 32768,
                              .seed_max = 65535,
                              .nat_enabled = true,
                              .op = PortOp::MIN,
                              .a = 32768,
                              .b = 0,
                              .result = TRUE,
                              .warning = nullptr,
                              .notes = {},
                              .restart = false},
                      PortRow{.name = "min_with_nat_disabled",
                              .seed_min = 32768,
                              .seed_max = 65535,
                              .nat_enabled = false,
                              .op = PortOp::MIN,
                              .a = 1,
                              .b = 0,
                              .result = TRUE,
                              .warning = nullptr,
                              .notes = {{{MINP}, 0, 1, 65535}},
                              .restart = false},
                      PortRow{.name = "range_reversed",
                              .seed_min = 32768,
                              .seed_max = 65535,
                              .nat_enabled = true,
                              .op = PortOp::RANGE,
                              .a = 65535,
                              .b = 32768,
                              .result = FALSE,
                              .warning = "[UPnP] Failed to validate port range, 65535 vs 32768",
                              .notes = {},
                              .restart = false},
                      PortRow{.name = "range_from_zero",
                              .seed_min = 32768,
                              .seed_max = 65535,
                              .nat_enabled = true,
                              .op = PortOp::RANGE,
                              .a = 0,
                              .b = 10,
                              .result = FALSE,
                              .warning = "[UPnP] Failed to validate port range, 0 vs 10",
                              .notes = {},
                              .restart = false},
                      PortRow{.name = "range_above_limit",
                              .seed_min = 32768,
                              .seed_max = 65535,
                              .nat_enabled = true,
                              .op = PortOp::RANGE,
                              .a = 1,
                              .b = 70000,
                              .result = FALSE,
                              .warning = "[UPnP] Failed to validate port range, 1 vs 70000",
                              .notes = {},
                              .restart = false},
                      PortRow{.name = "range_single_port",
                              .seed_min = 32768,
                              .seed_max = 65535,
                              .nat_enabled = true,
                              .op = PortOp::RANGE,
                              .a = 1,
                              .b = 1,
                              .result = TRUE,
                              .warning = nullptr,
                              .notes = {{{MAXP}, 0, 1, 1}, {{MINP}, 0, 1, 1}},
                              .restart = true},
                      PortRow{.name = "range_below_current_in_one_call",
                              .seed_min = 32768,
                              .seed_max = 65535,
                              .nat_enabled = true,
                              .op = PortOp::RANGE,
                              .a = 1000,
                              .b = 2000,
                              .result = TRUE,
                              .warning = nullptr,
                              .notes = {{{MAXP}, 0, 1000, 2000}, {{MINP}, 0, 1000, 2000}},
                              .restart = true},
                      PortRow{.name = "range_unchanged_still_stores",
                              .seed_min = 32768,
                              .seed_max = 65535,
                              .nat_enabled = true,
                              .op = PortOp::RANGE,
                              .a = 32768,
                              .b = 65535,
                              .result = TRUE,
                              .warning = nullptr,
                              .notes = {{{MAXP}, 0, 32768, 65535}, {{MINP}, 0, 32768, 65535}},
                              .restart = true},
                      PortRow{.name = "range_with_nat_disabled",
                              .seed_min = 32768,
                              .seed_max = 65535,
                              .nat_enabled = false,
                              .op = PortOp::RANGE,
                              .a = 100,
                              .b = 200,
                              .result = TRUE,
                              .warning = nullptr,
                              .notes = {{{MAXP}, 0, 100, 200}, {{MINP}, 0, 100, 200}},
                              .restart = false}),
    [](const ::testing::TestParamInfo<PortRow> &info) { return info.param.name; });

} // namespace
