// Broken and hostile gateways, from a small fake of the tests (fake_gateway.py)
// in the router's place, against the real upnpd of the whole chain: no crash,
// no stall of the device side, inactive reported with the reason.

#include "nat_test.h"

namespace nat
{
namespace
{

const char *const NAT_ON = "[Network.UPnP.NATTraversal]\nEnabled=yes\nActive=no\nRouter=\n"
                           "ExternalIPAddress=\nMaxPort=40010\nMinPort=40000\n";

class NatGatewayTest : public NatTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(set_up_chain(NAT_ON, false));
    }

    void service(const char *method)
    {
        e2e::Reply reply = client_->call("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                         "org.freedesktop.systemd1.Manager", method,
                                         g_variant_new("(ss)", "upnp.service", "replace"), 20000);
        ASSERT_TRUE(reply.ok) << reply.describe();
    }

    void start_fake(const std::string &mode)
    {
        e2e::HostProcess::Options options;
        options.binary = "nsenter";
        options.isolate_network = false;
        std::vector<std::string> argv =
            lan_->in(ROUTER, {"python3", SOURCE_DIR "/tests/nat/fake_gateway.py", "10.77.0.1", mode,
                              EXTERNAL_IP, CHANGED_EXTERNAL_IP});
        options.extra_args.assign(argv.begin() + 1, argv.end());
        fake_ = std::make_unique<e2e::HostProcess>(options);
        ASSERT_TRUE(fake_->wait_for_line("ready")) << fake_->output();
    }

    // The device's own description, fetched from the client while NAT
    // traversal deals with the gateway.
    std::string description_status()
    {
        std::string url = std::string("http://") + DEVICE_IP + ":" +
                          std::to_string(UPNPD_HTTP_PORT) + "/description.xml";
        return lan_
            ->run(CLIENT, {"python3", "-c",
                           "import sys, urllib.request\n"
                           "print(urllib.request.urlopen(sys.argv[1], timeout=2).status)",
                           url})
            .out;
    }

    std::unique_ptr<e2e::HostProcess> fake_;
};

TEST_F(NatGatewayTest, BrokenAnswersLeaveItInactiveWithTheReason)
{
    struct Case {
        const char *mode;
        const char *reason; // in the daemon's log
        bool active;
        const char *external = EXTERNAL_IP;
    } cases[] = {
        {"huge-description", "answer larger than 131072 bytes", false},
        {"endless-description", "answer larger than 131072 bytes", false},
        {"truncated-description", "is not a UPnP description", false},
        {"binary-description", "is not a UPnP description", false},
        {"no-wan-service", "the device has no WAN connection service", false},
        {"foreign-control-url", "the control URL is not on the host of the description", false},
        {"redirect", "HTTP status 302", false},
        {"silent-description", "no answer within 10 s", false},
        {"external-not-ipv4", "the gateway's external address is not an IPv4 address", false},
        {"external-empty", "the gateway has no external address", false},
        {"soap-huge", "answer larger than 32768 bytes", false},
        {"soap-malformed", "the answer is not XML", false},
        {"soap-silent", "no answer within 10 s", false},
        {"add-refused", "UPnP error 501", false},
        {"external-private", "is private or shared: another NAT lies in front of it", true,
         "10.99.0.1"},
        {"permanent-only", "(permanent lease)", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_NO_FATAL_FAILURE(start_fake(c.mode));
        size_t seen = daemon_log().size();
        ASSERT_NO_FATAL_FAILURE(service("StartUnit"));
        EXPECT_TRUE(test::wait_until(
            [&] { return daemon_log().find(c.reason, seen) != std::string::npos; }, 15000))
            << daemon_log().substr(seen);
        EXPECT_EQ(description_status(), "200\n");
        if (c.active) {
            EXPECT_TRUE(test::wait_until([&] { return active(); })) << daemon_log().substr(seen);
            EXPECT_EQ(external_address(), c.external);
            // Kept in the state directory so that a crash leaves nothing behind.
            std::string record = test::read_file(state_dir_ + "/nat-permanent-mappings");
            EXPECT_EQ(record.find("InternalClient=10.77.0.10") != std::string::npos,
                      std::string(c.mode) == "permanent-only")
                << record;
        } else {
            EXPECT_FALSE(active());
            EXPECT_EQ(external_address(), "");
        }
        gint64 stop = g_get_monotonic_time();
        ASSERT_NO_FATAL_FAILURE(service("StopUnit"));
        EXPECT_LT(g_get_monotonic_time() - stop, 5 * G_USEC_PER_SEC);
        EXPECT_EQ(daemon_log().find("CRITICAL", seen), std::string::npos) << daemon_log();
        fake_.reset();
    }
}

// Permanent mappings recorded by an earlier run that ended without removing
// them: the device's own is removed at the next start, another host's (the
// port reused since) is only forgotten.
TEST_F(NatGatewayTest, APermanentMappingLeftByACrashIsRemovedAtTheNextStart)
{
    std::string record = state_dir_ + "/nat-permanent-mappings";
    std::string stale;
    for (const char *port : {"40005", "40006"})
        stale += std::string("[Mapping TCP ") + port + "]\nProtocol=TCP\nExternalPort=" + port +
                 "\nInternalClient=" + DEVICE_IP + "\nInternalPort=8080\n";
    ASSERT_TRUE(g_file_set_contents(record.c_str(), stale.c_str(), -1, nullptr));
    ASSERT_NO_FATAL_FAILURE(start_fake("stale"));
    ASSERT_NO_FATAL_FAILURE(service("StartUnit"));
    ASSERT_TRUE(test::wait_until([&] { return active(); }, 15000)) << daemon_log();
    const std::string calls = fake_->output();
    EXPECT_NE(calls.find("GetSpecificPortMappingEntry 40005\nDeletePortMapping 40005\n"),
              std::string::npos)
        << calls;
    EXPECT_NE(calls.find("GetSpecificPortMappingEntry 40006\n"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("DeletePortMapping 40006"), std::string::npos) << calls;
    EXPECT_FALSE(g_file_test(record.c_str(), G_FILE_TEST_EXISTS)) << test::read_file(record);
}

// A short lease (the tests' knob), so that renewals come within the test.
class NatRenewalTest : public NatGatewayTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(set_up_chain(NAT_ON, false, {{"UPNPD_NAT_LEASE", "2"}}));
    }
};

// The gateway's external address read again at a renewal, changed since the
// mapping: the new one is reported, and the mapping stays active.
TEST_F(NatRenewalTest, AnExternalAddressChangedAtARenewalIsReported)
{
    ASSERT_NO_FATAL_FAILURE(start_fake("external-changes"));
    ASSERT_NO_FATAL_FAILURE(service("StartUnit"));
    ASSERT_TRUE(test::wait_until([&] { return active(); }, 15000)) << daemon_log();
    EXPECT_EQ(external_address(), EXTERNAL_IP);
    EXPECT_TRUE(test::wait_until([&] { return external_address() == CHANGED_EXTERNAL_IP; }, 10000))
        << fake_->output() << daemon_log();
    EXPECT_TRUE(active());
}

} // namespace
} // namespace nat
