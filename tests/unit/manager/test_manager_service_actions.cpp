// The service actions a settings change leads to, as the service's state says.

#include <ostream>

#include "manager_fixture.h"
#include "upnp_manager.h"

using namespace mtest;

namespace
{

// Failure output names the table row instead of dumping its bytes.
template <typename Row>
auto operator<<(std::ostream &os, const Row &row) -> decltype((void)row.name, os)
{
    return os << row.name;
}

// A change whose restart or reload request reaches the service routine
// without touching the UPnP Enabled value.
enum class Trigger { RESTART_REQUEST, RELOAD_REQUEST };

void pull(Trigger trigger)
{
    if (trigger == Trigger::RESTART_REQUEST) {
        upnp_manager_nat_set_enabled(!upnp_manager_nat_get_enabled());
    } else {
        static int n = 0;
        std::string name = "Kitchen " + std::to_string(++n);
        upnp_manager_set_friendlyname(name.c_str());
    }
    fake_tavrel::settle();
}

struct ServiceRow {
    const char *name;
    bool running;
    bool enabled;
    Trigger trigger;
    fake_tavrel::Result result;
    std::vector<std::string> actions;
    const char *error_line; // nullptr: no error logged
    bool running_after;
};

class ServiceTable : public ManagerTest, public ::testing::WithParamInterface<ServiceRow>
{
};

TEST_P(ServiceTable, ActsAsTheStateSays)
{
    const ServiceRow &row = GetParam();
    start_at(row.running, row.enabled);
    fake_tavrel::control().script.push_back(row.result);

    pull(row.trigger);

    EXPECT_EQ(fake_tavrel::actions(), row.actions);
    for (const auto &call : fake_tavrel::control().calls) {
        EXPECT_EQ(call.name, "upnp");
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
const fake_tavrel::Result BOOM = fake_tavrel::failure("boom");

INSTANTIATE_TEST_SUITE_P(Manager, ServiceTable,
                         ::testing::Values(ServiceRow{"stopped_disabled_restart",
                                                      false,
                                                      false,
                                                      Trigger::RESTART_REQUEST,
                                                      OK,
                                                      {},
                                                      nullptr,
                                                      false},
                                           ServiceRow{"stopped_disabled_reload",
                                                      false,
                                                      false,
                                                      Trigger::RELOAD_REQUEST,
                                                      OK,
                                                      {},
                                                      nullptr,
                                                      false},
                                           ServiceRow{"stopped_enabled_reload_starts",
                                                      false,
                                                      true,
                                                      Trigger::RELOAD_REQUEST,
                                                      OK,
                                                      {"start"},
                                                      nullptr,
                                                      true},
                                           ServiceRow{"start_fails",
                                                      false,
                                                      true,
                                                      Trigger::RELOAD_REQUEST,
                                                      BOOM,
                                                      {"start"},
                                                      "[UPnP] Failed to start UPnP service: boom",
                                                      false},
                                           ServiceRow{"start_judged_by_result_not_error",
                                                      false,
                                                      true,
                                                      Trigger::RELOAD_REQUEST,
                                                      fake_tavrel::Result{true, "noise"},
                                                      {"start"},
                                                      nullptr,
                                                      true},
                                           ServiceRow{"stopped_enabled_restart_restarts",
                                                      false,
                                                      true,
                                                      Trigger::RESTART_REQUEST,
                                                      OK,
                                                      {"restart"},
                                                      nullptr,
                                                      true},
                                           ServiceRow{"restart_from_stopped_fails",
                                                      false,
                                                      true,
                                                      Trigger::RESTART_REQUEST,
                                                      BOOM,
                                                      {"restart"},
                                                      "[UPnP] Failed to restart UPnP service: boom",
                                                      false},
                                           ServiceRow{"running_disabled_restart_stops",
                                                      true,
                                                      false,
                                                      Trigger::RESTART_REQUEST,
                                                      OK,
                                                      {"stop"},
                                                      nullptr,
                                                      false},
                                           ServiceRow{"running_disabled_reload_stops",
                                                      true,
                                                      false,
                                                      Trigger::RELOAD_REQUEST,
                                                      OK,
                                                      {"stop"},
                                                      nullptr,
                                                      false},
                                           ServiceRow{"stop_fails",
                                                      true,
                                                      false,
                                                      Trigger::RESTART_REQUEST,
                                                      BOOM,
                                                      {"stop"},
                                                      "[UPnP] Failed to stop UPnP service: boom",
                                                      true},
                                           ServiceRow{"running_enabled_restart",
                                                      true,
                                                      true,
                                                      Trigger::RESTART_REQUEST,
                                                      OK,
                                                      {"restart"},
                                                      nullptr,
                                                      true},
                                           ServiceRow{"running_restart_fails",
                                                      true,
                                                      true,
                                                      Trigger::RESTART_REQUEST,
                                                      BOOM,
                                                      {"restart"},
                                                      "[UPnP] Failed to restart UPnP service: boom",
                                                      true},
                                           ServiceRow{"running_enabled_reload",
                                                      true,
                                                      true,
                                                      Trigger::RELOAD_REQUEST,
                                                      OK,
                                                      {"reload"},
                                                      nullptr,
                                                      true},
                                           ServiceRow{"reload_fails",
                                                      true,
                                                      true,
                                                      Trigger::RELOAD_REQUEST,
                                                      BOOM,
                                                      {"reload"},
                                                      "[UPnP] Failed to reload UPnP service: boom",
                                                      true}),
                         [](const ::testing::TestParamInfo<ServiceRow> &info) {
                             return info.param.name;
                         });

} // namespace
