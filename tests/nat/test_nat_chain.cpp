// The whole chain against a real router: upnpctl, the real host and plug-in,
// upnp.service run by the service manager's stand-in, the real upnpd, and
// miniupnpd; checked with upnpc and the plug-in's own properties.

#include "nat_test.h"

namespace nat
{
namespace
{

const char *const NAT_OFF = "[Network.UPnP.NATTraversal]\nEnabled=no\nActive=no\nRouter=\n"
                            "ExternalIPAddress=\nMaxPort=40010\nMinPort=40000\n";

class NatChainTest : public NatTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(set_up_chain(NAT_OFF));
    }

    void run_ok(const std::vector<std::string> &args)
    {
        e2e::CommandResult result = upnpctl(args);
        ASSERT_EQ(result.status, 0) << result.out << result.err;
    }
};

TEST_F(NatChainTest, EnableMapsTheServiceOnlyAndDisablingLeavesNothing)
{
    ASSERT_NO_FATAL_FAILURE(run_ok({"nat", "enable"}));
    ASSERT_TRUE(wait_reported(true)) << daemon_log();
    std::vector<RouterMapping> mappings = router_mappings();
    // The configured service, and not the description's own port.
    ASSERT_EQ(mappings.size(), 1u) << daemon_log();
    EXPECT_EQ(mappings[0].client, DEVICE_IP);
    EXPECT_EQ(mappings[0].internal_port, 8080);
    e2e::CommandResult status = upnpctl({"status"});
    EXPECT_NE(status.out.find("   NAT traversal: enabled (active)\n"), std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("  External ports: TCP " + std::to_string(mappings[0].external_port) +
                              " -> 8080 (web), lease 3600 s"),
              std::string::npos)
        << status.out;

    struct Case {
        std::vector<std::string> off, on;
    } cases[] = {{{"nat", "disable"}, {"nat", "enable"}}, {{"disable"}, {"enable"}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.off.back());
        ASSERT_NO_FATAL_FAILURE(run_ok(c.off));
        EXPECT_TRUE(wait_reported(false)) << daemon_log();
        EXPECT_TRUE(router_mappings().empty()) << daemon_log();
        EXPECT_EQ(lan_->rules().find("dnat"), std::string::npos) << lan_->rules();
        ASSERT_NO_FATAL_FAILURE(run_ok(c.on));
        ASSERT_TRUE(wait_reported(true)) << daemon_log();
    }
}

} // namespace
} // namespace nat
