#pragma once

// The fixture of the tests against a real router: the real host and sandbox
// plug-in on a private bus, the LAN of lan.h with miniupnpd, and upnpd's NAT
// traversal in the device's namespace reporting to the plug-in.

#include "host_test.h"
#include "lan.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nat
{

// One line of `upnpc -l`.
struct RouterMapping {
    std::string protocol;
    int external_port = 0;
    std::string client;
    int internal_port = 0;
    std::string description;
    int lease = 0; // seconds left
};
std::vector<RouterMapping> parse_upnpc_list(const std::string &out);

// The one service most tests map.
extern const char *const WEB_SERVICE;

// How the NAT traversal under test is started.
struct Driver {
    int min_port = 40000;
    int max_port = 40010;
    std::string router;
    std::string services = WEB_SERVICE;
    // UPNPD_NAT_LEASE, when set.
    std::string lease;
};

class NatTest : public e2e::HostTest
{
  protected:
    // For SetUp: skips without root; the LAN, router 0 and the host running.
    void set_up_lan(bool second_router = false);
    void TearDown() override;

    void start_nat(const Driver &driver = Driver());
    // SIGTERM, and its exit status.
    int stop_nat();

    // The plug-in's view over the bus.
    bool active();
    std::string external_address();
    // Until the plug-in holds active (and the router's address) or inactive and "".
    bool wait_reported(bool active, int timeout_ms = 10000);
    bool wait_output(const std::string &text, int timeout_ms = 10000);

    // The whole chain instead: the host in the device's namespace, and the
    // service manager's stand-in running the real upnpd there as upnp.service
    // does (its address from the options file the plug-in wrote).
    void set_up_chain(const std::string &nat_file, bool real_router = true,
                      const std::map<std::string, std::string> &daemon_env = {});
    e2e::CommandResult upnpctl(const std::vector<std::string> &args);
    // upnpd's log so far, when the chain runs it.
    std::string daemon_log();

    std::vector<RouterMapping> router_mappings(int which = 0);
    // Until the router lists exactly `count` mappings.
    bool wait_router_mappings(size_t count, int which = 0, int timeout_ms = 10000);
    // The daemon's published mappings (its runtime directory's nat-mappings).
    std::string published();

    std::unique_ptr<Lan> lan_;
    std::unique_ptr<e2e::HostProcess> nat_;
    bool chain_ = false;
    std::string runtime_dir_;
    std::string state_dir_;
};

} // namespace nat
