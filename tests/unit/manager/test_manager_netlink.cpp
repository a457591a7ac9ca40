// The manager's start with the real network-device and service-control
// libraries: links in the test's own network namespace, the service manager a
// stand-in on a private system bus. The options file must follow the active
// device's widest address, and the service must be restarted, stopped and
// started as that address changes, comes and goes.

#include "netns.h"
#include "test_bus.h"
#include "test_support.h"
#include "upnp_manager.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

constexpr const char *kManager = "org.freedesktop.systemd1.Manager";
constexpr const char *kOptions = "/run/libupnp/libupnp.options";
constexpr int kTimeoutMs = 5000;
constexpr int kFlapRounds = 24;

// The stand-in's own StartUnit ends its job the same way; delay_ms > 0: the
// job takes that long.
std::string finished_job(int delay_ms = 0)
{
    std::string wait =
        delay_ms > 0 ? "time.sleep(" + std::to_string(delay_ms / 1000.0) + ")\n" : "";
    return wait + "self.EmitSignal('org.freedesktop.systemd1.Manager', 'JobRemoved', 'uoss', "
                  "[7, '/org/freedesktop/systemd1/Job/7', args[0], 'done'])\n"
                  "ret = '/org/freedesktop/systemd1/Job/7'\n";
}

class ManagerOnRealNetwork : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!test::netns_ready())
            GTEST_SKIP() << "no private network namespace: " << test::netns_problem();
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        bus_.export_as_system_bus();
        systemd_ = bus_.start_template("systemd");
        ASSERT_NE(systemd_, nullptr) << bus_.error();
        g_autoptr(GVariant) added = systemd_->call("org.freedesktop.DBus.Mock", "AddMockUnit",
                                                   g_variant_new("(s)", "upnp.service"));
        ASSERT_NE(added, nullptr) << systemd_->last_error();
        ASSERT_TRUE(systemd_->add_method(kManager, "RestartUnit", "ss", "o", finished_job()));
        ASSERT_TRUE(systemd_->add_method(kManager, "ReloadUnit", "ss", "o", finished_job()));
        root_.write("/etc/upnp/upnp", "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Media Player'");
        root_.write("/etc/upnp/nat_traversal", "[Network.UPnP.NATTraversal]\nEnabled=no\n"
                                               "Active=no\nRouter=\nExternalIPAddress=\n"
                                               "MaxPort=65535\nMinPort=32768\n");
        g_mkdir_with_parents(root_.at("/run/libupnp").c_str(), 0755);
        systemd_->clear_calls();
    }

    void TearDown() override
    {
        if (started_)
            upnp_manager_teardown();
        for (const char *name : {"a0", "a1"})
            test::run_ip({"link", "del", name});
    }

    std::string options() const
    {
        std::string contents;
        return root_.read(kOptions, &contents) ? contents : "(none)";
    }

    test::LogCapture log_;
    test::SandboxRoot root_;
    test::PrivateBus bus_;
    test::DbusMock *systemd_ = nullptr;
    bool started_ = false;
};

std::string options_for(const char *address)
{
    return std::string("LIBUPNPOPTIONS='-i ") + address + "'";
}

TEST_F(ManagerOnRealNetwork, OptionsFileAndServiceFollowTheActiveAddress)
{
    for (const char *command :
         {"link add a0 type ifb", "link set a0 up", "addr add 10.1.0.2/24 dev a0",
          "route add default via 10.1.0.1 dev a0 metric 100"})
        ASSERT_TRUE(test::ip(command));

    ASSERT_TRUE(upnp_manager_init()) << log_.dump();
    started_ = true;
    EXPECT_EQ(options(), options_for("10.1.0.2"));
    // The start, then init's own restart once the start has ended.
    const std::vector<std::string> at_start = {"StartUnit", "RestartUnit"};
    EXPECT_TRUE(test::wait_until([&] { return systemd_->calls() == at_start; }, kTimeoutMs))
        << log_.dump();
    systemd_->clear_calls();

    struct Step {
        const char *what;
        std::vector<std::string> commands;
        std::string options;            // the file afterwards
        std::vector<std::string> calls; // empty: nothing to wait for; checked by the next step
    } steps[] = {
        {"a wider address on the active device",
         {"addr add 203.0.113.5/24 dev a0"},
         options_for("203.0.113.5"),
         {"RestartUnit"}},
        {"a narrower address changes nothing", {"addr add 169.254.0.9/16 dev a0"}, "", {}},
        {"the default route moves to another device",
         {"link add a1 type ifb", "link set a1 up", "addr add 10.2.0.2/24 dev a1",
          "route add default via 10.2.0.1 dev a1 metric 10"},
         options_for("10.2.0.2"),
         {"RestartUnit"}},
        {"that device goes down",
         {"link set a1 down"},
         options_for("203.0.113.5"),
         {"RestartUnit"}},
        {"the first device still leads without its route",
         {"route del default via 10.1.0.1 dev a0 metric 100"},
         "",
         {}},
        {"no device left: stopped, the file kept",
         {"link set a0 down"},
         options_for("203.0.113.5"),
         {"StopUnit"}},
        {"a device with a new address: started",
         {"addr del 203.0.113.5/24 dev a0", "link set a0 up"},
         options_for("10.1.0.2"),
         {"StartUnit"}},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        for (const auto &command : step.commands)
            ASSERT_TRUE(test::ip(command));
        if (step.calls.empty())
            continue;
        bool done = test::wait_until(
            [&] { return options() == step.options && systemd_->calls() == step.calls; },
            kTimeoutMs);
        EXPECT_TRUE(done) << options() << "\n" << log_.dump();
        EXPECT_EQ(options(), step.options);
        EXPECT_EQ(systemd_->calls(), step.calls);
        systemd_->clear_calls();
    }
}

// Jobs of every kind that take delay_ms to finish.
::testing::AssertionResult set_job_time(test::DbusMock *systemd, int delay_ms)
{
    for (const char *method : {"StartUnit", "StopUnit", "RestartUnit", "ReloadUnit"}) {
        if (!systemd->add_method(kManager, method, "ss", "o", finished_job(delay_ms)))
            return ::testing::AssertionFailure() << method << ": " << systemd->last_error();
    }
    return ::testing::AssertionSuccess();
}

bool ends_running(const std::vector<std::string> &calls)
{
    return calls.empty() || calls.back() != "StopUnit";
}

// The active device's only address flaps while the service jobs that the
// changes cause take their time. Whatever the timing, the plug-in must end up
// serving the address, and still hear the device's later changes. Which job
// durations and gaps expose a race depends on the machine, so the rounds vary
// both.
TEST_F(ManagerOnRealNetwork, FlappingAddressLeavesTheServiceFollowingTheDevice)
{
    for (const char *command :
         {"link add a0 type ifb", "link set a0 up", "addr add 10.1.0.2/24 dev a0"})
        ASSERT_TRUE(test::ip(command));
    ASSERT_TRUE(upnp_manager_init()) << log_.dump();
    started_ = true;
    const std::string serving = options_for("10.1.0.2");
    ASSERT_EQ(options(), serving);

    const int job_ms[] = {20, 0, 5, 40, 10, 30, 15, 25};
    const char *gaps[] = {"sleep 0", "sleep 0.001", "sleep 0.003"};
    for (int round = 0; round < kFlapRounds; round++) {
        int delay_ms = job_ms[round % G_N_ELEMENTS(job_ms)];
        const char *gap = gaps[round / G_N_ELEMENTS(job_ms) % G_N_ELEMENTS(gaps)];
        SCOPED_TRACE("round " + std::to_string(round) + ": jobs taking " +
                     std::to_string(delay_ms) + " ms, " + gap);
        ASSERT_TRUE(set_job_time(systemd_, delay_ms));
        systemd_->clear_calls();
        test::IpLoop flap({"addr del 10.1.0.2/24 dev a0", gap, "addr add 10.1.0.2/24 dev a0"}, 10);
        ASSERT_TRUE(flap.started());
        ASSERT_TRUE(test::wait_until([&] { return flap.done(); }, 4 * kTimeoutMs));
        ASSERT_TRUE(flap.exit_ok());
        bool settled = test::wait_until(
            [&] { return options() == serving && ends_running(systemd_->calls()); }, 1000);
        ASSERT_TRUE(settled) << options() << "\n" << ::testing::PrintToString(systemd_->calls());
    }

    // A wider address on the same device still reaches the manager, and the
    // daemon is brought up on it: restarted, or started when the last round's
    // stop and start were still on their way (the round only waits until the
    // file and the last call look right, not until the jobs are over).
    systemd_->clear_calls();
    ASSERT_TRUE(test::ip("addr add 203.0.113.5/24 dev a0"));
    EXPECT_TRUE(test::wait_until(
        [&] {
            const std::vector<std::string> calls = systemd_->calls();
            return options() == options_for("203.0.113.5") && !calls.empty() &&
                   (calls.back() == "RestartUnit" || calls.back() == "StartUnit");
        },
        kTimeoutMs))
        << options() << "\n"
        << ::testing::PrintToString(systemd_->calls());
}

// A job of the stand-in's that changes the network once, right before it
// finishes: the change lands while the manager is busy with the job.
std::string job_changing_network_once(const std::string &method, const std::string &ip_command)
{
    g_autofree gchar *found = g_find_program_in_path("ip");
    std::string ip = found != nullptr ? found : "/usr/sbin/ip";
    std::string flag = "'changed_network_in_" + method + "'";
    return "if not getattr(self, " + flag +
           ", False):\n"
           "    setattr(self, " +
           flag +
           ", True)\n"
           "    os.system('" +
           ip + " " + ip_command + "')\n" + finished_job();
}

// The network changes back and forth while the jobs it causes run: the active
// device moves to a0, whose address goes away during the restart that follows
// and comes back during the stop that its loss causes: the manager must still
// end up serving the address and hear the next one.
TEST_F(ManagerOnRealNetwork, ChangesDuringServiceJobsAreFollowed)
{
    for (const char *command :
         {"link add a0 type ifb", "link set a0 up", "addr add 10.1.0.2/24 dev a0",
          "link add a1 type ifb", "link set a1 up", "addr add 10.2.0.2/24 dev a1",
          "route add default via 10.2.0.1 dev a1"})
        ASSERT_TRUE(test::ip(command));
    ASSERT_TRUE(upnp_manager_init()) << log_.dump();
    started_ = true;
    ASSERT_EQ(options(), options_for("10.2.0.2"));
    struct {
        const char *method;
        const char *change;
    } jobs[] = {{"RestartUnit", "addr del 10.1.0.2/24 dev a0"},
                {"StopUnit", "addr add 10.1.0.2/24 dev a0"}};
    for (const auto &job : jobs)
        ASSERT_TRUE(systemd_->add_method(kManager, job.method, "ss", "o",
                                         job_changing_network_once(job.method, job.change)));
    systemd_->clear_calls();

    ASSERT_TRUE(test::ip("addr del 10.2.0.2/24 dev a1"));
    EXPECT_TRUE(test::wait_until(
        [&] {
            return options() == options_for("10.1.0.2") && ends_running(systemd_->calls()) &&
                   !systemd_->calls().empty();
        },
        2000))
        << options() << "\n"
        << ::testing::PrintToString(systemd_->calls());

    systemd_->clear_calls();
    ASSERT_TRUE(test::ip("addr add 203.0.113.5/24 dev a0"));
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto calls = systemd_->calls();
            return options() == options_for("203.0.113.5") && !calls.empty() &&
                   calls.back() != "StopUnit";
        },
        2000))
        << options() << "\n"
        << ::testing::PrintToString(systemd_->calls());
}

} // namespace
