// NAT traversal as an operator meets it: from `upnpctl nat enable` returning
// to Active true read over D-Bus (the plug-in restarting upnpd, the daemon's
// search for the gateway and its mapping included), against a real router in
// namespaces; beside it the real client, miniupnpc's `upnpc`, discovering the
// same router and adding the same mapping, as the yardstick. p50 over 20
// rounds (BENCH_ROUNDS) of each, alternating. Target: ratio <= 1.5. Root only.

#include "nat_test.h"

#include <algorithm>
#include <cstdio>

namespace nat
{
namespace
{

const char *const NAT_OFF = "[Network.UPnP.NATTraversal]\nEnabled=no\nActive=no\nRouter=\n"
                            "ExternalIPAddress=\nMaxPort=40010\nMinPort=40000\n";

double ms_since(gint64 start)
{
    return (double)(g_get_monotonic_time() - start) / 1000.0;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[(size_t)(p * (double)(values.size() - 1) + 0.5)];
}

class NatBench : public NatTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(set_up_chain(NAT_OFF));
    }
};

TEST_F(NatBench, EnableToActiveBesideUpnpc)
{
    const char *rounds_env = g_getenv("BENCH_ROUNDS");
    int rounds = rounds_env != nullptr ? atoi(rounds_env) : 20;
    std::vector<double> ours, from_call, theirs;
    for (int round = 0; round < rounds; round++) {
        gint64 called = g_get_monotonic_time();
        ASSERT_EQ(upnpctl({"nat", "enable"}).status, 0);
        gint64 returned = g_get_monotonic_time();
        ASSERT_TRUE(test::wait_until([&] { return active(); }, 20000)) << daemon_log();
        ours.push_back(ms_since(returned));
        from_call.push_back(ms_since(called));
        ASSERT_EQ(upnpctl({"nat", "disable"}).status, 0);
        ASSERT_TRUE(wait_reported(false)) << daemon_log();
        ASSERT_TRUE(wait_router_mappings(0)) << daemon_log();

        // The same mapping by the real client, found by its own discovery.
        gint64 start = g_get_monotonic_time();
        e2e::CommandResult add =
            lan_->run(DEVICE, {"upnpc", "-e", "Web UI", "-a", DEVICE_IP, "8080", "40000", "TCP"});
        theirs.push_back(ms_since(start));
        ASSERT_EQ(add.status, 0) << add.out << add.err;
        ASSERT_EQ(router_mappings().size(), 1u);
        lan_->upnpc(DEVICE, 0, {"-d", "40000", "TCP"});
    }
    double p50 = percentile(ours, 0.5), yardstick = percentile(theirs, 0.5);
    printf("nat enable returned -> Active true: p50 %.1f ms, p99 %.1f ms (from the call: p50 "
           "%.1f ms)\n",
           p50, percentile(ours, 0.99), percentile(from_call, 0.5));
    printf("upnpc discover + add:               p50 %.1f ms, p99 %.1f ms\n", yardstick,
           percentile(theirs, 0.99));
    printf("ratio (p50): %.2f (target <= 1.5)\n", p50 / yardstick);
}

} // namespace
} // namespace nat
