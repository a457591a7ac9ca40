/*
 * Tests the plugin's entry point and the function table it fills, against fakes that record calls
 * by name and keep the callbacks the frame passes in. The fixture resets the fakes and fills a
 * fresh table; a test then runs dbus_setup, plays reports through the callbacks and reads
 * is_ready. The readiness flags outlive a single table, so each fixture test ends with
 * dbus_teardown.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_fakes.h"
#include "test_support.h"
#include "upnp_log.h"
#include "upnp_plugin.h"

namespace
{

using Calls = std::vector<std::string>;

class PluginFrame : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Also drops the teardown calls left by the previous test's TearDown, which would break
        // the exact call lists compared below.
        frame_fakes::reset();
        create_plugin(&iface_);
    }
    void TearDown() override
    {
        // Leaves the frame's flags FALSE for the next test.
        iface_.dbus_teardown();
    }

    // Reports the given values through the callbacks the frame handed out.
    void report(gboolean pub, gboolean internal, gboolean legacy, gboolean legacy_nat)
    {
        // The order matches the setup order, so index 0 is the public object and 3 the legacy NAT
        // one. dbus_setup must have run, since the callbacks are called without a check.
        const gboolean values[4] = {pub, internal, legacy, legacy_nat};
        for (int i = 0; i < 4; i++)
            frame_fakes::control().ready[i](values[i]);
    }

    PluginInterface iface_ = {};
};

TEST(PluginEntry, FillsTheTableAndLeavesHostEntriesAlone)
{
    test::LogCapture log;
    int host_marker = 0;
    PluginInterface iface = {};
    iface.host_data = &host_marker;
    // Starts non-null so that the nullptr check below proves the entry point wrote this field.
    iface.reserved = &host_marker;

    create_plugin(&iface);

    EXPECT_NE(iface.dbus_setup, nullptr);
    EXPECT_NE(iface.start, nullptr);
    EXPECT_NE(iface.is_ready, nullptr);
    EXPECT_NE(iface.dbus_teardown, nullptr);
    EXPECT_NE(iface.stop, nullptr);
    EXPECT_EQ(iface.host_data, &host_marker);
    EXPECT_EQ(iface.reserved, nullptr);
    EXPECT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_TRUE(log.has(G_LOG_LEVEL_INFO, "[UPnP] Loading plugin")) << log.dump();
    // Nothing else is started from the entry point.
    EXPECT_TRUE(frame_fakes::control().calls.empty());
}

TEST_F(PluginFrame, NotReadyBeforeSetup)
{
    EXPECT_FALSE(iface_.is_ready());
}

TEST_F(PluginFrame, SetupStartsAllFourObjectsInOrderEvenWhenTheyFail)
{
    // Each setup fails here, yet all four names are expected, so one failure must not stop the
    // ones after it.
    frame_fakes::control().setup_result = FALSE;
    iface_.dbus_setup();
    EXPECT_EQ(frame_fakes::control().calls,
              (Calls{"upnp_dbus_setup", "upnp_dbus_internal_setup", "upnp_dbus_legacy_setup",
                     "upnp_dbus_legacy_nat_setup"}));
    EXPECT_FALSE(iface_.is_ready());
}

TEST_F(PluginFrame, ReadyExactlyWhenAllFourReportedNonZero)
{
    iface_.dbus_setup();
    // Each bit is one object: mask 5 reports 1, 0, 4, 0 and is not ready, while 15 reports 1, 2,
    // 4, 8 and is. Flags carry over between rounds, so going from 7 to 8 also checks that a zero
    // clears earlier reports.
    for (int mask = 0; mask < 16; mask++) {
        SCOPED_TRACE("reported mask " + std::to_string(mask));
        report(mask & 1, mask & 2, mask & 4, mask & 8);
        EXPECT_EQ(iface_.is_ready(), mask == 15 ? TRUE : FALSE);
    }
}

TEST_F(PluginFrame, ReadinessFollowsLaterReports)
{
    iface_.dbus_setup();
    // Non-zero counts as ready, not only TRUE.
    report(TRUE, -1, 2, TRUE);
    EXPECT_TRUE(iface_.is_ready());

    // For example the public object losing its bus name.
    frame_fakes::control().ready[0](FALSE);
    EXPECT_FALSE(iface_.is_ready());
    frame_fakes::control().ready[0](TRUE);
    EXPECT_TRUE(iface_.is_ready());
    frame_fakes::control().ready[3](FALSE);
    EXPECT_FALSE(iface_.is_ready());
}

TEST_F(PluginFrame, TeardownGoesInReverseOrderAndClearsEveryFlag)
{
    iface_.dbus_setup();
    report(TRUE, TRUE, TRUE, TRUE);
    frame_fakes::control().calls.clear();
    // Has the fakes report ready while they are torn down, so a flag cleared too early would be
    // set again and fail the last check.
    frame_fakes::control().report_ready_in_teardown = true;

    iface_.dbus_teardown();

    EXPECT_EQ(frame_fakes::control().calls,
              (Calls{"upnp_dbus_legacy_nat_teardown", "upnp_dbus_legacy_teardown",
                     "upnp_dbus_internal_teardown", "upnp_dbus_teardown"}));
    EXPECT_FALSE(iface_.is_ready());
}

TEST_F(PluginFrame, FailedStartIsLoggedOnceAndDoesNotAffectReadiness)
{
    struct Case {
        gboolean init_result;
        bool logged;
    };
    for (const Case &c : {Case{FALSE, true}, Case{TRUE, false}}) {
        SCOPED_TRACE(c.init_result ? "init succeeds" : "init fails");
        frame_fakes::control().calls.clear();
        frame_fakes::control().init_result = c.init_result;
        // A new capture per round keeps the first round's error line out of the second round's
        // count.
        test::LogCapture log;

        iface_.start();

        EXPECT_EQ(frame_fakes::control().calls, (Calls{"upnp_manager_init"}));
        EXPECT_EQ(log.has(UPNP_LOG_LEVEL_ERROR, "[UPnP] Failed to start."), c.logged) << log.dump();
        EXPECT_EQ(log.lines().size(), c.logged ? 1u : 0u) << log.dump();
    }
    iface_.dbus_setup();
    report(TRUE, TRUE, TRUE, TRUE);
    EXPECT_TRUE(iface_.is_ready());
}

TEST_F(PluginFrame, StopOnlyTearsTheManagerDown)
{
    iface_.stop();
    EXPECT_EQ(frame_fakes::control().calls, (Calls{"upnp_manager_teardown"}));
}

} // namespace
