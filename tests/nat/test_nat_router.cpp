// upnpd's NAT traversal against a real router (miniupnpd) in namespaces,
// checked with a real client (miniupnpc's upnpc), the router's rule table and
// a connection from the WAN through the mapping.

#include "nat_test.h"

#include <signal.h>

namespace nat
{
namespace
{

// A server of the device on port 8080 that greets one caller; from the WAN
// host, that greeting through the router's WAN address and the external port.
const char *const GREETER = R"(import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('10.77.0.10', 8080))
s.listen(1)
print('listening', flush=True)
c, _ = s.accept()
c.sendall(b'hello from the device\n')
c.close()
)";
const char *const CALLER = R"(import socket, sys
c = socket.create_connection(('10.88.0.1', int(sys.argv[1])), timeout=5)
print(c.recv(100).decode().strip())
)";

class NatRouterTest : public NatTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(set_up_lan());
    }
};

TEST_F(NatRouterTest, MapsTheServiceInRangeReachableFromTheWanAndRemovesItAtStop)
{
    ASSERT_NO_FATAL_FAILURE(start_nat());
    ASSERT_TRUE(wait_reported(true)) << nat_->output();

    std::vector<RouterMapping> mappings = router_mappings();
    ASSERT_EQ(mappings.size(), 1u) << nat_->output();
    EXPECT_EQ(mappings[0].protocol, "TCP");
    EXPECT_EQ(mappings[0].client, DEVICE_IP);
    EXPECT_EQ(mappings[0].internal_port, 8080);
    EXPECT_EQ(mappings[0].description, "Web UI");
    EXPECT_GE(mappings[0].external_port, 40000);
    EXPECT_LE(mappings[0].external_port, 40010);
    std::string port = std::to_string(mappings[0].external_port);
    EXPECT_NE(lan_->rules().find("dport " + port + " dnat ip to 10.77.0.10:8080"),
              std::string::npos)
        << lan_->rules();

    // What upnpctl shows, the external ports from the daemon's runtime file.
    e2e::CommandResult status = e2e::run_command(
        {BUILD_DIR "/upnpctl/upnpctl", "status"},
        {{"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()}, {"UPNPD_RUNTIME_DIRECTORY", runtime_dir_}});
    EXPECT_NE(status.out.find("   NAT traversal: enabled (active)\n"), std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find(std::string("External address: ") + EXTERNAL_IP + "\n"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("  External ports: TCP " + port + " -> 8080 (web), lease 3600 s, "),
              std::string::npos)
        << status.out;

    e2e::HostProcess::Options server;
    server.binary = "nsenter";
    server.isolate_network = false;
    std::vector<std::string> argv = lan_->in(DEVICE, {"python3", "-c", GREETER});
    server.extra_args.assign(argv.begin() + 1, argv.end());
    e2e::HostProcess greeter(server);
    ASSERT_TRUE(greeter.wait_for_line("listening")) << greeter.output();
    e2e::CommandResult call = lan_->run(WAN, {"python3", "-c", CALLER, port});
    EXPECT_EQ(call.out, "hello from the device\n") << call.err;

    EXPECT_EQ(stop_nat(), 0) << nat_->output();
    EXPECT_TRUE(router_mappings().empty());
    EXPECT_EQ(lan_->rules().find("dnat"), std::string::npos) << lan_->rules();
    EXPECT_FALSE(active());
    EXPECT_EQ(external_address(), "");
    EXPECT_FALSE(g_file_test((runtime_dir_ + "/nat-mappings").c_str(), G_FILE_TEST_EXISTS));
}

// Another host holds the range's first port(s); the device gets the next
// free one, or, with none left, no mapping at all and never one outside.
TEST_F(NatRouterTest, TakenPortsInTheRange)
{
    struct Case {
        int min_port, max_port;
        std::vector<int> taken;
        int expected; // 0: none
    } cases[] = {
        {40000, 40001, {40000}, 40001},
        {40000, 40002, {40000, 40001, 40002}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.min_port) + "-" + std::to_string(c.max_port));
        for (int port : c.taken) {
            e2e::CommandResult add = lan_->upnpc(
                CLIENT, 0, {"-e", "other", "-a", CLIENT_IP, "9000", std::to_string(port), "TCP"});
            ASSERT_EQ(add.status, 0) << add.out << add.err;
        }
        ASSERT_NO_FATAL_FAILURE(start_nat({c.min_port, c.max_port, "", WEB_SERVICE, ""}));
        if (c.expected != 0) {
            ASSERT_TRUE(wait_reported(true)) << nat_->output();
        } else {
            ASSERT_TRUE(wait_output("no free port in 40000 to 40002 after 3 tries"))
                << nat_->output();
            EXPECT_FALSE(active());
            EXPECT_EQ(external_address(), "");
        }
        int ours = 0;
        for (const RouterMapping &m : router_mappings()) {
            if (m.client == DEVICE_IP)
                ours = m.external_port;
        }
        EXPECT_EQ(ours, c.expected) << nat_->output();
        EXPECT_EQ(stop_nat(), 0);
        for (int port : c.taken)
            lan_->upnpc(CLIENT, 0, {"-d", std::to_string(port), "TCP"});
    }
}

// Killed (no byebye: seen by its new BOOTID) or stopped (byebye) and started
// again, the router has lost the mapping; the device maps again.
TEST_F(NatRouterTest, MapsAgainAfterTheRouterRestarts)
{
    ASSERT_NO_FATAL_FAILURE(start_nat());
    ASSERT_TRUE(wait_reported(true)) << nat_->output();
    for (int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal == SIGKILL ? "killed" : "stopped");
        lan_->stop_router(0, signal);
        if (signal == SIGTERM) {
            EXPECT_TRUE(wait_reported(false)) << nat_->output();
        }
        ASSERT_TRUE(lan_->start_router(0));
        EXPECT_TRUE(wait_router_mappings(1, 0, 10000)) << nat_->output();
        EXPECT_TRUE(wait_reported(true)) << nat_->output();
    }
}

// The plug-in restarted (it starts from inactive, and the name of its internal
// object gets a new owner): the mapping stays and is reported again.
TEST_F(NatRouterTest, AReportIsSentAgainToARestartedPlugin)
{
    ASSERT_NO_FATAL_FAILURE(start_nat());
    ASSERT_TRUE(wait_reported(true)) << nat_->output();
    EXPECT_EQ(host_->terminate(), 0);
    ASSERT_NO_FATAL_FAILURE(start_host());
    EXPECT_TRUE(wait_reported(true)) << nat_->output();
    EXPECT_EQ(router_mappings().size(), 1u);
}

// A reload with another services file: the old mapping goes, the new one comes.
TEST_F(NatRouterTest, AReloadMapsTheNewServicesInstead)
{
    ASSERT_NO_FATAL_FAILURE(start_nat());
    ASSERT_TRUE(wait_reported(true)) << nat_->output();
    root_.write("/etc/upnp/upnpd.conf", "[Service voice]\nProtocol=UDP\nInternalPort=5060\n");
    kill(nat_->pid(), SIGHUP);
    ASSERT_TRUE(test::wait_until([&] {
        std::vector<RouterMapping> now = router_mappings();
        return now.size() == 1 && now[0].protocol == "UDP" && now[0].internal_port == 5060;
    })) << nat_->output();
    EXPECT_TRUE(wait_reported(true)) << nat_->output();
}

// The daemon's record of its last renewal (seconds since the epoch), 0 if none.
gint64 renewed_at(const std::string &published)
{
    size_t at = published.find("Renewed=");
    return at == std::string::npos ? 0 : g_ascii_strtoll(published.c_str() + at + 8, nullptr, 10);
}

// A short lease (the tests' knob) outlives itself: renewed at half time, the
// router holds it without a lapse, on the same port and with a fresh lease,
// more than a lease length on. Paused, the daemon renews nothing and the router lets it expire
// (what the renewals saved it from); resumed, it is mapped again.
TEST_F(NatRouterTest, AShortLeaseIsRenewedBeforeItRunsOut)
{
    Driver driver;
    driver.lease = "3";
    ASSERT_NO_FATAL_FAILURE(start_nat(driver));
    ASSERT_TRUE(wait_reported(true)) << nat_->output();
    std::vector<RouterMapping> first = router_mappings();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_LE(first[0].lease, 3);
    EXPECT_NE(published().find("Lease=3\n"), std::string::npos) << published();

    // Watched on the router all along: a lapse between two renewals would show.
    gint64 mapped = renewed_at(published());
    bool lapsed = false;
    ASSERT_TRUE(test::wait_until(
        [&] {
            lapsed = lapsed || router_mappings().size() != 1;
            return renewed_at(published()) >= mapped + 4;
        },
        10000))
        << published() << nat_->output();
    EXPECT_FALSE(lapsed) << nat_->output();
    std::vector<RouterMapping> now = router_mappings();
    ASSERT_EQ(now.size(), 1u) << lan_->rules();
    EXPECT_EQ(now[0].external_port, first[0].external_port);
    EXPECT_GE(now[0].lease, 1);
    EXPECT_LE(now[0].lease, 3);
    EXPECT_TRUE(wait_reported(true));

    kill(nat_->pid(), SIGSTOP);
    EXPECT_TRUE(wait_router_mappings(0, 0, 10000)) << lan_->rules();
    kill(nat_->pid(), SIGCONT);
    EXPECT_TRUE(wait_router_mappings(1, 0, 10000)) << nat_->output();
}

// The knob takes 2 to 3600 s; anything else leaves the lease at 3600 s, with a warning.
TEST_F(NatRouterTest, ABadLeaseKnobFallsBackToTheDefault)
{
    for (const char *value : {"0", "1", "3601", "-2", "2s", " 2", "many"}) {
        SCOPED_TRACE(value);
        Driver driver;
        driver.lease = value;
        ASSERT_NO_FATAL_FAILURE(start_nat(driver));
        ASSERT_TRUE(wait_reported(true)) << nat_->output();
        EXPECT_NE(published().find("Lease=3600\n"), std::string::npos) << published();
        std::vector<RouterMapping> mappings = router_mappings();
        ASSERT_EQ(mappings.size(), 1u);
        EXPECT_GT(mappings[0].lease, 3500);
        EXPECT_TRUE(wait_output("is not 2 to 3600 s; leases are 3600 s")) << nat_->output();
        EXPECT_EQ(stop_nat(), 0);
    }
}

class TwoRoutersTest : public NatTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(set_up_lan(true));
        ASSERT_TRUE(lan_->start_router(1)) << lan_->router(1)->output();
    }
};

TEST_F(TwoRoutersTest, MapsOnTheConfiguredRouterOnly)
{
    ASSERT_NO_FATAL_FAILURE(start_nat({40000, 40010, "10.77.0.2", WEB_SERVICE, ""}));
    ASSERT_TRUE(wait_reported(true)) << nat_->output();
    EXPECT_EQ(router_mappings(1).size(), 1u);
    EXPECT_TRUE(router_mappings(0).empty());
    EXPECT_EQ(stop_nat(), 0);
    EXPECT_TRUE(router_mappings(1).empty());
}

TEST_F(TwoRoutersTest, ARouterSetWhereNoneAnswersMapsNowhere)
{
    ASSERT_NO_FATAL_FAILURE(start_nat({40000, 40010, CLIENT_IP, WEB_SERVICE, ""}));
    EXPECT_TRUE(
        wait_output(std::string("no Internet gateway found within 10 s at ") + CLIENT_IP, 15000))
        << nat_->output();
    EXPECT_FALSE(active());
    EXPECT_TRUE(router_mappings(0).empty());
    EXPECT_TRUE(router_mappings(1).empty());
}

} // namespace
} // namespace nat
