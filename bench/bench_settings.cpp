// Cost of the synchronous work a D-Bus call does on the host's main loop:
// validating, storing (a whole durable rewrite of the file) and notifying.
// Run with: meson test -C build --benchmark --verbose

#include <benchmark/benchmark.h>

#include <glib.h>

#include <memory>
#include <string>

#include "test_support.h"
#include "upnp_manager.h"
#include "upnp_nat_storage.h"
#include "upnp_storage.h"
#include "upnp_validate_utils.h"

namespace
{

const char UPNP_FILE[] = "UPNP_ENABLED='no'\nUPNP_FRIENDLYNAME='Bench'";
const char NAT_FILE[] = "[Network.UPnP.NATTraversal]\nEnabled=no\nActive=no\nRouter=\n"
                        "ExternalIPAddress=\nMaxPort=65535\nMinPort=32768\n";

// The stores write below $UPNP_PLUGIN_ROOT; BENCH_ROOT_PARENT picks the file
// system (for example /dev/shm against a disk-backed /tmp).
struct Sandbox {
    Sandbox()
    {
        const char *parent = g_getenv("BENCH_ROOT_PARENT");
        if (parent != nullptr)
            g_setenv("TMPDIR", parent, TRUE);
        root = std::make_unique<test::SandboxRoot>();
        root->write("/etc/upnp/upnp", UPNP_FILE);
        root->write("/etc/upnp/nat_traversal", NAT_FILE);
    }
    std::unique_ptr<test::SandboxRoot> root;
};

void quiet_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

void BM_ValidateFriendlyName(benchmark::State &state)
{
    std::string name(state.range(0), 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(upnp_validate_utils_friendlyname(name.c_str()));
}
BENCHMARK(BM_ValidateFriendlyName)->Arg(8)->Arg(63);

void BM_StoreFriendlyName(benchmark::State &state)
{
    Sandbox sandbox;
    upnp_storage_setup();
    int i = 0;
    for (auto _ : state) {
        g_autofree gchar *name = g_strdup_printf("Bench %d", i++);
        upnp_storage_store_property_value(UPNP_PROPERTY_FRIENDLYNAME, name);
    }
    upnp_storage_teardown();
}
BENCHMARK(BM_StoreFriendlyName)->Unit(benchmark::kMicrosecond);

void BM_ManagerSetFriendlyName(benchmark::State &state)
{
    Sandbox sandbox;
    upnp_manager_init();
    int i = 0;
    for (auto _ : state) {
        g_autofree gchar *name = g_strdup_printf("Bench %d", i++);
        upnp_manager_set_friendlyname(name);
    }
    upnp_manager_teardown();
}
BENCHMARK(BM_ManagerSetFriendlyName)->Unit(benchmark::kMicrosecond);

void BM_ManagerSetPortRange(benchmark::State &state)
{
    Sandbox sandbox;
    upnp_manager_init();
    guint min = 1000;
    for (auto _ : state) {
        upnp_manager_nat_set_portrange(min, min + 1000);
        min = min == 1000 ? 2000 : 1000;
    }
    upnp_manager_teardown();
}
BENCHMARK(BM_ManagerSetPortRange)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    g_log_set_default_handler(quiet_log, nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
