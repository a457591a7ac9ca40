// Cost of network churn on the host's main loop: the manager with the real
// network library, in a network namespace of its own, its active device
// holding a few hundred addresses while bursts of address changes arrive.
// Prints the CPU time the process spends on each burst and the longest single
// turn of the main loop meanwhile, which is how long a D-Bus call could wait.
//
// Run with: meson test -C build --benchmark --verbose (as root; skipped
// otherwise). BENCH_EVENTS sets the size of the bursts.

#include <glib.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_tavrel.h"
#include "test_support.h"
#include "upnp_manager.h"

namespace
{

const int ADDRESSES = 300;
const int QUIET_MS = 1000; // after the burst, to see its tail handled
const int SKIP = 77;       // meson's "skipped"

std::string ip_binary()
{
    g_autofree gchar *found = g_find_program_in_path("ip");
    return found != nullptr ? found : "/usr/sbin/ip";
}

// ip -batch with these commands; async: returns the child to wait for.
GPid run_batch(const test::SandboxRoot &root, const std::vector<std::string> &commands, bool async)
{
    std::string text;
    for (const auto &c : commands)
        text += c + "\n";
    root.write("/batch", text);
    std::string binary = ip_binary(), file = root.at("/batch");
    const char *argv[] = {binary.c_str(), "-batch", file.c_str(), nullptr};
    GPid pid = 0;
    g_autoptr(GError) error = NULL;
    gboolean ok = async ? g_spawn_async(NULL, const_cast<char **>(argv), NULL,
                                        G_SPAWN_DO_NOT_REAP_CHILD, NULL, NULL, &pid, &error)
                        : g_spawn_sync(NULL, const_cast<char **>(argv), NULL, G_SPAWN_DEFAULT, NULL,
                                       NULL, NULL, NULL, NULL, &error);
    if (!ok) {
        fprintf(stderr, "ip -batch: %s\n", error->message);
        exit(1);
    }
    return pid;
}

double cpu_ms()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

gboolean tick(gpointer)
{
    return G_SOURCE_CONTINUE;
}

void burst(const test::SandboxRoot &root, int events)
{
    std::vector<std::string> commands;
    for (int i = 0; i < events / 2; i++) {
        std::string address = "169.254.0." + std::to_string(i % 200 + 1) + "/16";
        commands.push_back("addr add " + address + " dev a0");
        commands.push_back("addr del " + address + " dev a0");
    }
    fake_tavrel::control().calls.clear();
    double cpu_before = cpu_ms();
    GPid pid = run_batch(root, commands, true);
    guint ticker = g_timeout_add(5, tick, NULL);
    gint64 longest = 0, quiet_since = 0;
    bool running = true;
    while (running || g_get_monotonic_time() - quiet_since < QUIET_MS * 1000) {
        gint64 start = g_get_monotonic_time();
        g_main_context_iteration(NULL, TRUE);
        longest = MAX(longest, g_get_monotonic_time() - start);
        if (running && waitpid(pid, NULL, WNOHANG) == pid) {
            running = false;
            quiet_since = g_get_monotonic_time();
        }
    }
    g_source_remove(ticker);
    printf("%d address events, %d addresses on the active device: CPU %.0f ms, "
           "longest main-loop turn %.1f ms, %zu service actions\n",
           events, ADDRESSES, cpu_ms() - cpu_before, longest / 1e3,
           fake_tavrel::control().calls.size());
}

} // namespace

int main()
{
    // Before any thread exists: the namespace belongs to the calling thread.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        printf("skipped: needs root for a network namespace of its own\n");
        return SKIP;
    }
    g_log_set_default_handler([](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, NULL);
    test::SandboxRoot root;
    root.write("/etc/upnp/upnp", "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Bench'");
    root.write("/etc/upnp/nat_traversal", "[Network.UPnP.NATTraversal]\nEnabled=no\nActive=no\n"
                                          "Router=\nExternalIPAddress=\nMaxPort=65535\n"
                                          "MinPort=32768\n");
    g_mkdir_with_parents(root.at("/run/libupnp").c_str(), 0755);

    std::vector<std::string> setup = {"link set lo up", "link add a0 type ifb", "link set a0 up"};
    for (int i = 0; i < ADDRESSES; i++)
        setup.push_back("addr add 10.7." + std::to_string(i / 250) + "." +
                        std::to_string(i % 250 + 1) + "/16 dev a0");
    setup.push_back("route add default via 10.7.1.254 dev a0");
    run_batch(root, setup, false);

    if (!upnp_manager_init()) {
        fprintf(stderr, "upnp_manager_init failed\n");
        return 1;
    }
    fake_tavrel::settle();
    const char *sizes = g_getenv("BENCH_EVENTS");
    std::vector<int> bursts = {1000, 5000};
    if (sizes != NULL)
        bursts = {atoi(sizes)};
    for (int events : bursts)
        burst(root, events);
    upnp_manager_teardown();
    return 0;
}
