#include "nat_test.h"

#include <glib/gstdio.h>
#include <sstream>

namespace nat
{

const char *const WEB_SERVICE = "[Service web]\nProtocol=TCP\nInternalPort=8080\n"
                                "Description=Web UI\n";

std::vector<RouterMapping> parse_upnpc_list(const std::string &out)
{
    // " 0 TCP 40009->10.77.0.10:8080  'Web UI' '' 3596"
    std::vector<RouterMapping> mappings;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        RouterMapping m;
        int index = 0;
        char protocol[8] = {}, client[64] = {}, description[128] = {};
        if (sscanf(line.c_str(), " %d %7s %d->%63[0-9.]:%d '%127[^']'", &index, protocol,
                   &m.external_port, client, &m.internal_port, description) < 5)
            continue;
        m.protocol = protocol;
        m.client = client;
        m.description = description;
        mappings.push_back(m);
    }
    return mappings;
}

void NatTest::set_up_lan(bool second_router)
{
    if (!e2e::running_as_root())
        GTEST_SKIP() << "needs root for network namespaces";
    e2e::World world;
    world.nat = "[Network.UPnP.NATTraversal]\nEnabled=yes\nActive=no\nRouter=\n"
                "ExternalIPAddress=\nMaxPort=65535\nMinPort=32768\n";
    ASSERT_NO_FATAL_FAILURE(set_up_world(world));
    ASSERT_NO_FATAL_FAILURE(start_host());
    lan_ = std::make_unique<Lan>(second_router);
    ASSERT_TRUE(lan_->ok()) << lan_->error();
    ASSERT_TRUE(lan_->start_router(0)) << lan_->router(0)->output();
    runtime_dir_ = root_.at("/run/upnpd");
    state_dir_ = root_.at("/var/lib/upnpd");
    g_mkdir_with_parents(runtime_dir_.c_str(), 0755);
    g_mkdir_with_parents(state_dir_.c_str(), 0700);
}

void NatTest::TearDown()
{
    if (nat_ && nat_->running())
        stop_nat();
    nat_.reset();
    lan_.reset();
}

void NatTest::start_nat(const Driver &driver)
{
    root_.write("/etc/upnp/upnpd.conf", driver.services);
    e2e::HostProcess::Options options;
    options.binary = "nsenter";
    options.isolate_network = false;
    options.bus_address = bus_->address();
    options.env = {{"UPNPD_SERVICES_FILE", root_.at("/etc/upnp/upnpd.conf")},
                   {"RUNTIME_DIRECTORY", runtime_dir_}};
    std::vector<std::string> argv = {BUILD_DIR "/tests/nat/nat-driver",
                                     "-i",
                                     DEVICE_IP,
                                     "-s",
                                     state_dir_,
                                     "--min",
                                     std::to_string(driver.min_port),
                                     "--max",
                                     std::to_string(driver.max_port)};
    if (!driver.router.empty())
        argv.insert(argv.end(), {"-r", driver.router});
    argv = lan_->in(DEVICE, argv);
    options.extra_args.assign(argv.begin() + 1, argv.end());
    nat_ = std::make_unique<e2e::HostProcess>(options);
    ASSERT_TRUE(nat_->spawned()) << nat_->spawn_error();
    ASSERT_TRUE(nat_->wait_for_line("ready")) << nat_->output();
}

int NatTest::stop_nat()
{
    return nat_->terminate(10000);
}

bool NatTest::active()
{
    e2e::Reply reply = client_->get(e2e::PUBLIC_NAME, e2e::PUBLIC_PATH, e2e::NAT_IFACE, "Active");
    return reply.ok && g_variant_get_boolean(reply.value.get());
}

std::string NatTest::external_address()
{
    e2e::Reply reply =
        client_->get(e2e::PUBLIC_NAME, e2e::PUBLIC_PATH, e2e::NAT_IFACE, "ExternalIPAddress");
    return reply.ok ? g_variant_get_string(reply.value.get(), nullptr) : "(error)";
}

bool NatTest::wait_reported(bool want, int timeout_ms)
{
    return test::wait_until(
        [&] { return active() == want && external_address() == (want ? EXTERNAL_IP : ""); },
        timeout_ms);
}

bool NatTest::wait_output(const std::string &text, int timeout_ms)
{
    return test::wait_until([&] { return nat_->output().find(text) != std::string::npos; },
                            timeout_ms);
}

std::vector<RouterMapping> NatTest::router_mappings(int which)
{
    return parse_upnpc_list(lan_->upnpc(CLIENT, which, {"-l"}).out);
}

bool NatTest::wait_router_mappings(size_t count, int which, int timeout_ms)
{
    // Each round asks the router itself; upnpc takes a few ms here.
    return test::wait_until([&] { return router_mappings(which).size() == count; }, timeout_ms);
}

} // namespace nat
