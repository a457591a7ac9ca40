/*
 * Builds a small routed network out of network namespaces and runs miniupnpd on its routers. The
 * constructor starts one idle process per namespace, then make_topology() links them with veth
 * pairs and loads the nftables rules; start_router() comes after that. Commands reach a namespace
 * through the pid of its idle process, so these processes must live as long as the Lan. Set-up
 * failures are kept as text rather than thrown, so callers check ok() before using anything else.
 */
#include "lan.h"

#include "test_support.h"

#include <glib/gstdio.h>
#include <signal.h>
#include <sys/wait.h>

namespace nat
{

// Only a label: miniupnpd refuses private and reserved ext_ip values, and
// reports this one as its external address. No packet is ever sent to it; the
// WAN side reaches mappings through the router's private WAN address.
const char *const EXTERNAL_IP = "45.1.2.3";
// The same kind of label: the fake gateway's external address once it has
// changed.
const char *const CHANGED_EXTERNAL_IP = "45.1.2.4";
// Both hosts lie inside the range that miniupnpd_conf() allows. In secure mode miniupnpd maps
// ports only to the address that asks, so each host has to request its own mappings.
const char *const DEVICE_IP = "10.77.0.10";
const char *const CLIENT_IP = "10.77.0.20";

namespace
{

// The miniupnpd chains start empty for the daemon to fill, and their names must match those in
// miniupnpd_conf(). Forwarding drops by default, so a new connection from the WAN gets through
// only if the daemon has added an accept rule. Its postrouting chain is visited before the general
// masquerade, which would otherwise decide first.
const char *const RULESET = R"(table inet filter {
  chain miniupnpd {
  }
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "br0" oifname "w0" accept
    jump miniupnpd
  }
}
table inet nat {
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "w0" masquerade
  }
}
)";

// Indexed by router number: 0 is ROUTER, 1 is ROUTER2.
const char *const LAN_ADDRESS[2] = {"10.77.0.1", "10.77.0.2"};
const char *const LAN_IFACE[2] = {"br0", "lan0"};

// The router number keeps the lease file and uuid distinct, so two routers on one LAN appear as
// two devices. Permission lines are tried in order and the first match wins: port 80 falls through
// the allow line to the final deny, while 8080 is allowed for a LAN host.
std::string miniupnpd_conf(int which, const std::string &dir)
{
    std::string conf = std::string("ext_ifname=w0\n") + "ext_ip=" + EXTERNAL_IP + "\n" +
                       "listening_ip=" + LAN_IFACE[which] + "\n" +
                       "http_port=5000\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\n" +
                       "system_uptime=yes\nlease_file=" + dir + "/leases" + std::to_string(which) +
                       "\n" + "uuid=3d3cec3a-8cf0-11e0-98ee-00000000000" + std::to_string(which) +
                       "\n" +
                       "upnp_table_name=filter\nupnp_nat_table_name=nat\n"
                       "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
                       "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                       "allow 1024-65535 10.77.0.0/24 1024-65535\n"
                       "deny 0-65535 0.0.0.0/0 0-65535\n";
    // The forward chain's LAN side is the router's own LAN interface.
    return conf;
}

} // namespace

Lan::Lan(bool second_router)
{
    if (!e2e::running_as_root()) {
        error_ = "needs root for network namespaces";
        return;
    }
    g_autofree gchar *dir = g_dir_make_tmp("nat-lan-XXXXXX", nullptr);
    dir_ = dir != nullptr ? dir : "";
    for (int i = 0; i < NS_COUNT; i++) {
        // unshare replaces itself with sleep, so the spawned pid is the one that holds the
        // namespace. Processes start in enum order, which lets holders_ be indexed by Ns; ROUTER2
        // gets one even when it is not used.
        const char *argv[] = {"unshare", "--net", "--", "sleep", "100000", nullptr};
        GPid pid = 0;
        if (!g_spawn_async(nullptr, const_cast<char **>(argv), nullptr,
                           (GSpawnFlags)(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                         G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                           nullptr, nullptr, &pid, nullptr)) {
            fail("cannot spawn unshare");
            return;
        }
        holders_.push_back(pid);
    }
    // unshare has made its namespace once its program runs.
    for (GPid pid : holders_) {
        // Until the exec, this link still names unshare or the test itself, and entering by pid
        // could reach the wrong namespace.
        std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        test::wait_until(
            [&] {
                g_autofree gchar *target = g_file_read_link(exe.c_str(), nullptr);
                return target != nullptr && g_str_has_suffix(target, "/sleep");
            },
            5000);
    }
    make_topology(second_router);
}

Lan::~Lan()
{
    // The routers go first, as they run inside the namespaces. The holders were spawned unreaped,
    // so each needs waitpid() after the kill.
    for (auto &process : miniupnpd_)
        process.reset();
    for (GPid pid : holders_) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        g_spawn_close_pid(pid);
    }
    if (!dir_.empty())
        e2e::run_command({"rm", "-rf", dir_});
}

void Lan::fail(const std::string &what)
{
    // Keeps the first failure, which is the cause of any later ones.
    if (error_.empty())
        error_ = what;
}

std::vector<std::string> Lan::in(Ns ns, const std::vector<std::string> &argv) const
{
    // Enters the network namespace only. The file system stays shared, so paths under dir_ work
    // unchanged inside.
    std::vector<std::string> out = {"nsenter", "-t", std::to_string(holders_[ns]), "-n", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

e2e::CommandResult Lan::run(Ns ns, const std::vector<std::string> &argv, int timeout_ms)
{
    return e2e::run_command(in(ns, argv), {}, timeout_ms);
}

bool Lan::make_topology(bool second_router)
{
    auto pid = [this](Ns ns) { return std::to_string(holders_[ns]); };
    // Bridge netfilter is turned off so that frames between device and client are not caught by
    // the forward chain's drop policy. With multicast snooping off, the bridge floods discovery
    // packets to all ports.
    std::string router = R"(set -e
ip link set lo up
sysctl -qw net.ipv4.ip_forward=1
for f in iptables ip6tables arptables; do
  p=/proc/sys/net/bridge/bridge-nf-call-$f; [ -e $p ] && echo 0 > $p
done
ip link add br0 type bridge
ip link set br0 type bridge mcast_snooping 0
ip addr add 10.77.0.1/24 dev br0
ip link add d0 type veth peer name eth0 netns )" +
                         pid(DEVICE) + R"(
ip link add c0 type veth peer name eth0 netns )" +
                         pid(CLIENT) + R"(
ip link add w0 type veth peer name eth0 netns )" +
                         pid(WAN) + R"(
ip link set d0 master br0
ip link set c0 master br0
ip addr add 10.88.0.1/24 dev w0
for l in br0 d0 c0 w0; do ip link set $l up; done
)";
    if (second_router)
        router += "ip link add r2 type veth peer name lan0 netns " + pid(ROUTER2) +
                  "\nip link set r2 master br0\nip link set r2 up\n";
    auto host = [](const std::string &address, const std::string &gateway) {
        return "set -e\nip link set lo up\nip addr add " + address +
               "/24 dev eth0\nip link set eth0 up\nip route add default via " + gateway + "\n";
    };
    // The order matters: the ROUTER script creates the veth pairs and moves each eth0 into its
    // peer, so the other scripts find it there. The WAN host has no default route and can answer
    // only addresses on its own link, such as the one masquerading puts on outgoing packets.
    std::vector<std::pair<Ns, std::string>> scripts = {
        {ROUTER, router},
        {DEVICE, host(DEVICE_IP, "10.77.0.1")},
        {CLIENT, host(CLIENT_IP, "10.77.0.1")},
        {WAN,
         "set -e\nip link set lo up\nip addr add 10.88.0.2/24 dev eth0\nip link set eth0 up\n"},
    };
    if (second_router) {
        // Creates the WAN host's eth1, so the second WAN script has to follow it.
        scripts.push_back({ROUTER2, "set -e\nip link set lo up\nsysctl -qw net.ipv4.ip_forward=1\n"
                                    "ip addr add 10.77.0.2/24 dev lan0\nip link set lan0 up\n"
                                    "ip link add w0 type veth peer name eth1 netns " +
                                        pid(WAN) +
                                        "\nip addr add 10.89.0.1/24 dev w0\nip link set w0 up\n"});
        scripts.push_back(
            {WAN, "set -e\nip addr add 10.89.0.2/24 dev eth1\nip link set eth1 up\n"});
    }
    for (const auto &[ns, script] : scripts) {
        e2e::CommandResult result = run(ns, {"sh", "-c", script});
        if (result.status != 0) {
            fail("namespace set-up failed: " + result.err);
            return false;
        }
    }
    std::string rules = dir_ + "/rules.nft";
    g_file_set_contents(rules.c_str(), RULESET, -1, nullptr);
    for (Ns ns : {ROUTER, ROUTER2}) {
        if (ns == ROUTER2 && !second_router)
            continue;
        // The LAN interface is named once in the ruleset, and the five characters replaced include
        // its quotes. Both routers call their WAN link w0, so the rest fits either.
        std::string own =
            ns == ROUTER
                ? std::string(RULESET)
                : std::string(RULESET).replace(std::string(RULESET).find("\"br0\""), 5, "\"lan0\"");
        // Numbered by Ns value, not router number: ROUTER writes rules0.nft and ROUTER2 writes
        // rules4.nft.
        std::string path = dir_ + "/rules" + std::to_string(ns) + ".nft";
        g_file_set_contents(path.c_str(), own.c_str(), -1, nullptr);
        e2e::CommandResult result = run(ns, {"nft", "-f", path});
        if (result.status != 0) {
            fail("nft failed: " + result.err);
            return false;
        }
    }
    return true;
}

bool Lan::start_router(int which)
{
    std::string conf = dir_ + "/miniupnpd" + std::to_string(which) + ".conf";
    std::string text = miniupnpd_conf(which, dir_);
    g_file_set_contents(conf.c_str(), text.c_str(), -1, nullptr);
    e2e::HostProcess::Options options;
    options.binary = "nsenter";
    options.isolate_network = false;
    // The first element is nsenter itself, already given as the binary, so only the rest become
    // arguments. nsenter execs miniupnpd without forking here, so the process's pid is the
    // daemon's own. The -d flag keeps it in the foreground with its log on the output searched
    // below.
    std::vector<std::string> argv =
        in(which == 0 ? ROUTER : ROUTER2, {"miniupnpd", "-d", "-f", conf, "-P",
                                           dir_ + "/miniupnpd" + std::to_string(which) + ".pid"});
    options.extra_args.assign(argv.begin() + 1, argv.end());
    miniupnpd_[which] = std::make_unique<e2e::HostProcess>(options);
    if (!miniupnpd_[which]->spawned())
        return false;
    // Listening once it says so; its description then answers.
    return test::wait_until(
        [&] {
            return miniupnpd_[which]->output().find("HTTP listening on port") != std::string::npos;
        },
        10000);
}

// SIGKILL leaves the daemon no chance to clean up, so its rules stay in the namespace's nftables;
// any other value goes through terminate(). Emptying the slot makes a second stop do nothing and
// lets start_router() run again.
void Lan::stop_router(int which, int signal)
{
    if (!miniupnpd_[which])
        return;
    if (signal == SIGKILL)
        kill(miniupnpd_[which]->pid(), SIGKILL);
    else
        miniupnpd_[which]->terminate();
    miniupnpd_[which]->wait_exit();
    miniupnpd_[which].reset();
}

std::string Lan::router_url(int which) const
{
    // The port must match http_port in miniupnpd_conf().
    return std::string("http://") + LAN_ADDRESS[which] + ":5000/rootDesc.xml";
}

e2e::CommandResult Lan::upnpc(Ns from, int which, const std::vector<std::string> &args)
{
    // Naming the URL with -u skips discovery, so the request goes to the chosen router even when
    // two share the LAN.
    std::vector<std::string> argv = {"upnpc", "-u", router_url(which)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(from, argv);
}

std::string Lan::rules(int which)
{
    // Lists only the address translation side; the matching accept rules are in the filter table's
    // miniupnpd chain.
    return run(which == 0 ? ROUTER : ROUTER2,
               {"nft", "list", "chain", "inet", "nat", "prerouting_miniupnpd"})
        .out;
}

} // namespace nat
