#pragma once

// A LAN with a real router, in network namespaces of the test's own: the
// router holds the LAN bridge (10.77.0.1/24) with the device (10.77.0.10) and
// a client (10.77.0.20) on it, and a link to the WAN namespace (router
// 10.88.0.1, WAN host 10.88.0.2). Optionally a second router on the same LAN
// (10.77.0.2, its WAN 10.89.0.1 to the WAN host's 10.89.0.2). Each router runs
// miniupnpd in secure mode over an nftables ruleset of the test's own; its
// external address is the label EXTERNAL_IP, to which nothing is ever sent
// (nor to CHANGED_EXTERNAL_IP, the fake gateway's after a change).
// Every namespace is held by a process of the test, so nothing is left under
// /run. Needs root; the tests skip without it.

#include "harness.h"

#include <memory>
#include <string>
#include <vector>

namespace nat
{

extern const char *const EXTERNAL_IP;
extern const char *const CHANGED_EXTERNAL_IP;
extern const char *const DEVICE_IP;
extern const char *const CLIENT_IP;

enum Ns { ROUTER, DEVICE, CLIENT, WAN, ROUTER2, NS_COUNT };

class Lan
{
  public:
    Lan(bool second_router = false);
    ~Lan();
    Lan(const Lan &) = delete;
    Lan &operator=(const Lan &) = delete;

    bool ok() const
    {
        return error_.empty();
    }
    const std::string &error() const
    {
        return error_;
    }
    const std::string &dir() const
    {
        return dir_;
    }

    // A command inside a namespace, to its end.
    e2e::CommandResult run(Ns ns, const std::vector<std::string> &argv, int timeout_ms = 20000);
    // The argv that runs a program inside a namespace (for HostProcess).
    std::vector<std::string> in(Ns ns, const std::vector<std::string> &argv) const;

    // miniupnpd on router 0 or 1; started and answering, or FALSE.
    bool start_router(int which = 0);
    void stop_router(int which, int signal);
    e2e::HostProcess *router(int which)
    {
        return miniupnpd_[which].get();
    }
    // The router's description URL, for upnpc -u.
    std::string router_url(int which = 0) const;
    // upnpc from a namespace, on the router's URL.
    e2e::CommandResult upnpc(Ns from, int which, const std::vector<std::string> &args);
    // The router's port-forwarding rules (its nftables chain).
    std::string rules(int which = 0);

  private:
    void fail(const std::string &what);
    bool make_topology(bool second_router);

    std::string error_;
    std::string dir_;
    std::vector<GPid> holders_;
    std::unique_ptr<e2e::HostProcess> miniupnpd_[2];
};

} // namespace nat
