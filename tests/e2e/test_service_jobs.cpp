// Service jobs that take long, never end, or lose their service manager: the
// real host must keep serving, stop in time, and still send the jobs its own
// stop causes.

#include <gtest/gtest.h>

#include "harness.h"
#include "host_test.h"
#include "test_support.h"

namespace
{

using namespace e2e;

const char *const MANAGER_IFACE = "org.freedesktop.systemd1.Manager";
const std::vector<std::string> ALL_NAMES = {PUBLIC_NAME, INTERNAL_NAME, LEGACY_NAME,
                                            LEGACY_NAT_NAME};

// A job the stand-in accepts and names but never ends.
const char HELD_JOB[] = "job = self.next_job_id\n"
                        "self.next_job_id += 1\n"
                        "ret = '/org/freedesktop/systemd1/Job/%d' % job\n";

// A job that ends "done" ms after its reply.
std::string late_job(int ms)
{
    return "job = self.next_job_id\n"
           "self.next_job_id += 1\n"
           "path = '/org/freedesktop/systemd1/Job/%d' % job\n"
           "from gi.repository import GLib\n"
           "GLib.timeout_add(" +
           std::to_string(ms) +
           ", lambda s=self, j=job, p=path, n=args[0]: "
           "s.EmitSignal('org.freedesktop.systemd1.Manager', 'JobRemoved', "
           "'uoss', [j, p, n, 'done']) and False)\n"
           "ret = path\n";
}

gint64 elapsed_ms(gint64 since)
{
    return (g_get_monotonic_time() - since) / 1000;
}

class ServiceJobs : public HostTest
{
  protected:
    void SetUp() override
    {
        World world;
        world.other_users = false;
        world.device_info.clear();
        ASSERT_NO_FATAL_FAILURE(set_up_world(world));
    }

    // Every job of the four kinds behaves as code says.
    void jobs_run(const std::string &code)
    {
        for (const char *method : {"StartUnit", "StopUnit", "RestartUnit", "ReloadUnit"})
            ASSERT_TRUE(systemd_->add_method(MANAGER_IFACE, method, "ss", "o", code))
                << systemd_->last_error();
    }

    // Spawns the host and returns the milliseconds until all four names were owned.
    gint64 start_host()
    {
        gint64 spawned = g_get_monotonic_time();
        spawn_host();
        EXPECT_TRUE(client_->wait_for_names(ALL_NAMES, 30000)) << host_->output();
        return elapsed_ms(spawned);
    }

    bool unit_called(const std::string &call)
    {
        return test::wait_until(
            [&] {
                for (const auto &c : unit_calls(systemd_)) {
                    if (c == call)
                        return true;
                }
                return false;
            },
            10000);
    }
};

TEST_F(ServiceJobs, JobsThatNeverEndHoldNothingUp)
{
    jobs_run(HELD_JOB);

    // The start's own restart never ends.
    EXPECT_LT(start_host(), 10000);
    ASSERT_TRUE(unit_called("RestartUnit upnp.service")) << host_->output();

    // A change is answered at once; its reload waits behind the restart, and
    // reads are served meanwhile.
    Reply renamed = client_->call(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "SetFriendlyName",
                                  g_variant_new("(s)", "Kitchen"), 5000);
    EXPECT_TRUE(renamed.ok) << renamed.describe();
    gint64 asked = g_get_monotonic_time();
    Reply name = client_->get(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "FriendlyName");
    EXPECT_LT(elapsed_ms(asked), 1000);
    EXPECT_EQ(print(name.value), "'Kitchen'") << name.describe();
    EXPECT_EQ(unit_calls(systemd_), std::vector<std::string>{"RestartUnit upnp.service"});

    gint64 stopping = g_get_monotonic_time();
    EXPECT_EQ(host_->terminate(10000), 0) << host_->output();
    EXPECT_LT(elapsed_ms(stopping), 10000);
    // The restart is given up, the start the rename then asked for goes out
    // and is given up in turn: one line each.
    for (const char *line : {"error: [UPnP] Failed to restart UPnP service: Stopped waiting for "
                             "the job for upnp.service (restart)",
                             "error: [UPnP] Failed to start UPnP service: Stopped waiting for "
                             "the job for upnp.service (start)"}) {
        EXPECT_TRUE(host_->has_line(line)) << host_->output();
    }
    EXPECT_EQ(unit_calls(systemd_),
              (std::vector<std::string>{"RestartUnit upnp.service", "StartUnit upnp.service"}));
}

TEST_F(ServiceJobs, AServiceManagerThatLeavesEndsTheWaitAtOnce)
{
    jobs_run(HELD_JOB);
    start_host();
    ASSERT_TRUE(unit_called("RestartUnit upnp.service")) << host_->output();

    gint64 left = g_get_monotonic_time();
    ASSERT_TRUE(bus_->stop_mock(systemd_));
    systemd_ = nullptr;
    EXPECT_TRUE(host_->wait_for_line("error: [UPnP] Failed to restart UPnP service: Job for "
                                     "upnp.service (restart) lost: the service manager left the "
                                     "bus",
                                     10000))
        << host_->output();
    EXPECT_LT(elapsed_ms(left), 10000);

    // Nothing is left waiting: the host stops without giving anything up.
    EXPECT_EQ(host_->terminate(10000), 0) << host_->output();
    EXPECT_EQ(host_->output().find("Abandoned"), std::string::npos) << host_->output();
}

TEST_F(ServiceJobs, AStopCausedByTheHostsOwnStopIsSentAndAwaited)
{
    jobs_run(late_job(300));
    start_host();
    ASSERT_TRUE(unit_called("RestartUnit upnp.service")) << host_->output();
    // Once the restart has ended, the service counts as running.
    Reply renamed = client_->call(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "SetFriendlyName",
                                  g_variant_new("(s)", "Kitchen"));
    ASSERT_TRUE(renamed.ok) << renamed.describe();
    ASSERT_TRUE(unit_called("ReloadUnit upnp.service")) << host_->output();

    // Written, not synced: the legacy object applies it while it is torn down.
    Reply disabled = client_->set(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "Enabled",
                                  g_variant_new_boolean(FALSE));
    ASSERT_TRUE(disabled.ok) << disabled.describe();
    systemd_->clear_calls();

    EXPECT_EQ(host_->terminate(10000), 0) << host_->output();
    EXPECT_EQ(unit_calls(systemd_), std::vector<std::string>{"StopUnit upnp.service"});
    EXPECT_EQ(host_->output().find("Abandoned"), std::string::npos) << host_->output();
    EXPECT_EQ(host_->output().find("error: "), std::string::npos) << host_->output();
}

} // namespace
