#pragma once

// What the host benchmarks share: the product's surroundings (a sandbox root
// seeded with the samples in data/, a private system bus with our bus policy,
// stand-ins for the service manager, polkit and the device-information
// service, and a client), the spawned host, and the statistics.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "test_support.h"

namespace bench
{

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start);
// Nearest rank on sorted samples.
double percentile(const std::vector<double> &sorted, double p);

// VmRSS of pid in KiB, or -1.
long rss_kib(GPid pid);
std::string process_name(GPid pid);
std::string file_system(const std::string &path);

// SIGINT and SIGTERM set a flag that the loops test, so that every process
// is still cleaned up.
void stop_on_signals();
bool interrupted();

struct Surroundings {
    std::unique_ptr<test::SandboxRoot> root;
    std::unique_ptr<test::PrivateBus> bus;
    test::DbusMock *systemd = nullptr;
    std::unique_ptr<e2e::Client> client;
    std::string error;

    // BENCH_ROOT_PARENT, when set, is the sandbox root's parent. FALSE with error set.
    bool set_up();
    // Spawns the host with the sandbox plug-in (under unshare --net when root),
    // with NOTIFY_SOCKET set when notify_socket is not empty.
    std::unique_ptr<e2e::HostProcess> spawn_host(const std::string &notify_socket = "") const;
};

} // namespace bench
