// Service jobs as a queue: one at a time, in order, each request judged when
// its turn comes; failed starts and failed options writes tried again.

#include <glib/gstdio.h>

#include <functional>
#include <ostream>

#include "fake_pelo.h"
#include "manager_fixture.h"
#include "upnp_manager.h"

using namespace mtest;

namespace
{

// The trailing return type removes this operator for types without a name member. For the row
// structs it lets GoogleTest print a failing parameter by its name.
template <typename Row>
auto operator<<(std::ostream &os, const Row &row) -> decltype((void)row.name, os)
{
    return os << row.name;
}

const char FILE_NEW[] = "LIBUPNPOPTIONS='-i 10.0.0.9'";

fake_tavrel::Control &tavrel()
{
    return fake_tavrel::control();
}

void rename_to(const char *name)
{
    EXPECT_TRUE(upnp_manager_set_friendlyname(name));
}

// Flips the current value, so the request is a change whatever the state. In these tests it leads
// to a restart where a rename leads to a reload.
void toggle_nat(void)
{
    EXPECT_TRUE(upnp_manager_nat_set_enabled(!upnp_manager_nat_get_enabled()));
}

// eth0 is active and has one global address, written at start.
class JobsTest : public ManagerTest
{
  protected:
    // The base set-up comes first because it resets the pelo fake; eth0 must then be in place
    // before the test calls start().
    void SetUp() override
    {
        ManagerTest::SetUp();
        fake_pelo::control().active = {"eth0"};
        fake_pelo::control().devices["eth0"].addresses = {{"10.0.0.2", PELO_SCOPE_GLOBAL}};
    }

    // The address list changes before the event fires, so a handler that looks the device up again
    // finds the same address the event names.
    void new_address()
    {
        fake_pelo::control().devices["eth0"].addresses = {{"10.0.0.9", PELO_SCOPE_GLOBAL}};
        fake_pelo::fire_ipv4("eth0", PELO_IPV4_EVENT_ADDRESS_ADDED, {"10.0.0.9", 5});
        fake_tavrel::settle();
    }

    // A plain file where the options file's directory should be.
    void break_options_file()
    {
        // The file goes first because g_rmdir removes only an empty directory. With a plain file
        // under the directory's name, no path below it can be opened or created.
        g_unlink(root.at(OPTIONS_PATH).c_str());
        g_rmdir(root.at("/run/libupnp").c_str());
        root.write("/run/libupnp", "not a directory");
    }
    // Restores the directory but not the options file, so whatever a test reads there afterwards
    // was written after the mend.
    void mend_options_file()
    {
        g_unlink(root.at("/run/libupnp").c_str());
        g_mkdir(root.at("/run/libupnp").c_str(), 0755);
    }
};

// "One" goes out at once and is held. "Two" and "Three" merge into one reload, the NAT change adds
// a restart, and "Four" stays a separate reload because the restart stands between it and the
// earlier ones.
TEST_F(JobsTest, OneJobAtATimeInOrderAndARepeatedRequestMerges)
{
    start_at(true, true);
    tavrel().hold = true;

    rename_to("One");
    // Answered while the reload runs; these wait behind it.
    rename_to("Two");
    rename_to("Three");
    toggle_nat();
    rename_to("Four");
    // Five requests have been accepted by now, yet only the first has reached the service.
    EXPECT_EQ(fake_tavrel::actions(), std::vector<std::string>{"reload"});
    EXPECT_EQ(fake_tavrel::held(), 1u);

    while (fake_tavrel::complete()) {
    }
    // "Two" and "Three" asked for the same, one after the other: one reload.
    EXPECT_EQ(fake_tavrel::actions(),
              (std::vector<std::string>{"reload", "reload", "restart", "reload"}));
    EXPECT_EQ(error_lines(logs), 0u) << logs.dump();
}

// The first request's job ends with first_result only after the second
// request has come in.
struct OrderRow {
    const char *name;
    // Whether the service counts as running before the first request; UPnP is enabled in every
    // row.
    bool running;
    std::function<void()> first;
    // An empty result stands for success.
    fake_tavrel::Result first_result;
    std::function<void()> second;
    // The service calls of both requests together, in order.
    std::vector<std::string> actions;
    bool running_after;
};

class JudgedInTurn : public JobsTest, public ::testing::WithParamInterface<OrderRow>
{
};

// Holds the first job so that the second request arrives while its outcome is still open, then
// ends it with the row's result. The second action shows which state the request was judged by.
TEST_P(JudgedInTurn, ByWhatTheJobsBeforeLeft)
{
    const OrderRow &row = GetParam();
    start_at(row.running, true);
    tavrel().hold = true;

    row.first();
    row.second();
    ASSERT_EQ(fake_tavrel::held(), 1u);
    fake_tavrel::complete(row.first_result);
    // The second job may already have gone out under hold, so lifting the flag is not enough; the
    // loop ends what is still held.
    tavrel().hold = false;
    while (fake_tavrel::complete()) {
    }

    // Compared before the probe, which can add a service call of its own.
    EXPECT_EQ(fake_tavrel::actions(), row.actions);
    EXPECT_EQ(probe_running(), row.running_after);
}

// In the first row "A1" sends a start that ends in failure, so "A2" meets a stopped service and
// sends a second start. In the last row the stop fails, so the rename finds UPnP disabled with the
// service still running and sends another stop. The row names also become the test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Manager, JudgedInTurn,
    ::testing::Values(
        // The start failed, so the rename that followed starts rather than reloads.
        OrderRow{"failed_start_then_rename",
                 false,
                 [] { rename_to("A1"); },
                 fake_tavrel::failure("busy"),
                 [] { rename_to("A2"); },
                 {"start", "start"},
                 true},
        OrderRow{"start_then_rename",
                 false,
                 [] { rename_to("B1"); },
                 {},
                 [] { rename_to("B2"); },
                 {"start", "reload"},
                 true},
        // Disabled while the reload ran: the stop is decided after it.
        OrderRow{"reload_then_disable",
                 true,
                 [] { rename_to("C1"); },
                 {},
                 [] { upnp_manager_set_enabled(FALSE); },
                 {"reload", "stop"},
                 false},
        // A failed stop leaves the service counted as running.
        OrderRow{"failed_stop_then_rename",
                 true,
                 [] { upnp_manager_set_enabled(FALSE); },
                 fake_tavrel::failure("busy"),
                 [] { rename_to("D1"); },
                 {"stop", "stop"},
                 false}),
    [](const ::testing::TestParamInfo<OrderRow> &info) { return info.param.name; });

// START_FAILS lets the options file be written but fails the next service call; WRITE_FAILS blocks
// the file itself.
enum class Fault { START_FAILS, WRITE_FAILS };
// SAME_ADDRESS_EVENT repeats an address already reported, so a new action comes from the earlier
// failure and not from a change. RESTART_REQUEST comes through the NAT setting.
enum class Retry { SAME_ADDRESS_EVENT, RESTART_REQUEST };

struct RetryRow {
    const char *name;
    bool running;
    bool enabled;
    Fault fault;
    std::vector<std::string> at_fault; // actions of the new address's evaluation
    Retry retry;
    // When false, the directory stays broken through the retry as well.
    bool writable_at_retry;
    std::vector<std::string> at_retry;
    const char *file; // at the end; nullptr: none could be written
};

class RetryTable : public JobsTest, public ::testing::WithParamInterface<RetryRow>
{
};

// Each row breaks one step, reports a new address, then clears the records and gives the manager a
// reason to try again. The retry's actions are checked apart from those of the fault.
TEST_P(RetryTable, WhatFailedIsTriedAgain)
{
    const RetryRow &row = GetParam();
    start_at(row.running, row.enabled);
    tavrel().snapshot_path = root.at(OPTIONS_PATH);
    // Set up after start_at(), which needs working calls to reach its state and asserts that no
    // scripted result is left.
    if (row.fault == Fault::START_FAILS)
        tavrel().script.push_back(fake_tavrel::failure("busy"));
    else
        break_options_file();

    new_address();
    EXPECT_EQ(fake_tavrel::actions(), row.at_fault);
    if (row.fault == Fault::WRITE_FAILS) {
        // A failed write must be logged exactly once for the one address change.
        EXPECT_EQ(logs.count_containing("[UPnP] Failed to write UPnP options file, "), 1u)
            << logs.dump();
    }

    forget();
    if (row.writable_at_retry)
        mend_options_file();
    if (row.retry == Retry::SAME_ADDRESS_EVENT) {
        fake_pelo::fire_ipv4("eth0", PELO_IPV4_EVENT_ADDRESS_ADDED, {"10.0.0.9", 5});
    } else {
        toggle_nat();
    }
    fake_tavrel::settle();

    EXPECT_EQ(fake_tavrel::actions(), row.at_retry);
    // The daemon never comes up on a file without the address.
    for (const auto &call : tavrel().calls) {
        // The snapshot is the file as it stood at the call, so this proves the write came before
        // the start or restart, which the final contents alone could not show.
        EXPECT_EQ(call.snapshot, FILE_NEW) << call.action;
    }
    EXPECT_EQ(read(OPTIONS_PATH), row.file != nullptr ? row.file : "<missing>");
    // This row never mended the directory, so it is put back before TearDown() runs.
    if (row.file == nullptr)
        mend_options_file();
}

// With a failed write the first action list is empty even when the service runs: the restart is
// put off until the file is right. With UPnP disabled the retry writes the file and calls nothing.
INSTANTIATE_TEST_SUITE_P(
    Manager, RetryTable,
    ::testing::Values(RetryRow{"start_failed_next_event_starts",
                               false,
                               true,
                               Fault::START_FAILS,
                               {"start"},
                               Retry::SAME_ADDRESS_EVENT,
                               true,
                               {"start"},
                               FILE_NEW},
                      RetryRow{"write_failed_no_restart_next_event_restarts",
                               true,
                               true,
                               Fault::WRITE_FAILS,
                               {},
                               Retry::SAME_ADDRESS_EVENT,
                               true,
                               {"restart"},
                               FILE_NEW},
                      RetryRow{"write_failed_no_start_next_event_starts",
                               false,
                               true,
                               Fault::WRITE_FAILS,
                               {},
                               Retry::SAME_ADDRESS_EVENT,
                               true,
                               {"start"},
                               FILE_NEW},
                      RetryRow{"write_failed_restart_request_writes_then_restarts",
                               true,
                               true,
                               Fault::WRITE_FAILS,
                               {},
                               Retry::RESTART_REQUEST,
                               true,
                               {"restart"},
                               FILE_NEW},
                      RetryRow{"write_failed_restart_request_writes_then_starts",
                               false,
                               true,
                               Fault::WRITE_FAILS,
                               {},
                               Retry::RESTART_REQUEST,
                               true,
                               {"start"},
                               FILE_NEW},
                      RetryRow{"write_still_failing_nothing_starts",
                               false,
                               true,
                               Fault::WRITE_FAILS,
                               {},
                               Retry::RESTART_REQUEST,
                               false,
                               {},
                               nullptr},
                      RetryRow{"write_failed_disabled_only_writes",
                               false,
                               false,
                               Fault::WRITE_FAILS,
                               {},
                               Retry::SAME_ADDRESS_EVENT,
                               true,
                               {},
                               FILE_NEW}),
    [](const ::testing::TestParamInfo<RetryRow> &info) { return info.param.name; });

// Teardown has to do the waiting here: it must see the reload end, send the stop and see that end
// too, leaving nothing held and nothing logged.
TEST_F(JobsTest, TeardownSendsAndAwaitsTheJobsStillDue)
{
    start_at(true, true);

    // Not settled: the reload is still out and the stop waits behind it, as
    // when the legacy object applies its last writes on the way down.
    rename_to("Last");
    upnp_manager_set_enabled(FALSE);
    upnp_manager_teardown();

    EXPECT_EQ(fake_tavrel::actions(), (std::vector<std::string>{"reload", "stop"}));
    EXPECT_EQ(fake_tavrel::held(), 0u);
    EXPECT_TRUE(logs.lines().empty()) << logs.dump();

    // The stop's outcome counted: the next start finds the service stopped.
    seed("UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Den'", NAT_CONFIG);
    // The records are not cleared, so the list below still opens with the first run's reload and
    // stop. The start right after them shows that the manager took the service for stopped.
    ASSERT_TRUE(upnp_manager_init());
    fake_tavrel::settle();
    EXPECT_EQ(fake_tavrel::actions(),
              (std::vector<std::string>{"reload", "stop", "start", "restart"}));
}

} // namespace
