/*
 * Builds the world a host benchmark runs in and supplies its small measuring tools. A caller
 * installs the signal flag, runs set_up once, then calls spawn_host as often as it needs a host on
 * the same root and bus. The timing, percentile and /proc helpers keep no state, while the signal
 * handler and interrupted share one flag that is never reset.
 */
#include "bench_common.h"

#include <glib-unix.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>

namespace bench
{

namespace
{

bool stop_requested = false;

// GLib dispatches this from the main context, not in signal context, so a plain bool is enough.
// The flag changes only while that context iterates.
gboolean on_stop_signal(gpointer)
{
    stop_requested = true;
    // Keeps the source installed, so a second Ctrl-C is also caught instead of killing the process
    // before cleanup.
    return G_SOURCE_CONTINUE;
}

} // namespace

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(const std::vector<double> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    // With 20 samples, p 0.5 gives rank 10, index 9, and p 0.99 gives ceil(19.8) = 20, the largest
    // sample. The clamp below lifts rank 0, from p = 0, to the first.
    size_t rank = (size_t)std::ceil(p * (double)sorted.size());
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

long rss_kib(GPid pid)
{
    g_autofree gchar *path = g_strdup_printf("/proc/%d/status", (int)pid);
    bool ok = false;
    std::string status = test::read_file(path, &ok);
    // The leading newline ties the match to the start of a line. A process without this line, such
    // as a zombie, yields -1.
    size_t at = status.find("\nVmRSS:");
    if (!ok || at == std::string::npos)
        return -1;
    // 7 is the length of the searched text, newline included; strtol skips the padding and stops
    // at the unit.
    return std::strtol(status.c_str() + at + 7, nullptr, 10);
}

std::string process_name(GPid pid)
{
    g_autofree gchar *path = g_strdup_printf("/proc/%d/comm", (int)pid);
    std::string name = test::read_file(path);
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

std::string file_system(const std::string &path)
{
    struct statfs fs = {};
    if (statfs(path.c_str(), &fs) != 0)
        return "unknown";
    // The cast keeps magics above 0x7FFFFFFF, such as btrfs's, matching where f_type is a signed
    // 32-bit type.
    switch ((unsigned long)fs.f_type) {
    case 0x01021994:
        return "tmpfs";
    case 0xEF53:
        return "ext4";
    case 0x58465342:
        return "xfs";
    case 0x9123683E:
        return "btrfs";
    case 0x794C7630:
        return "overlayfs";
    default:
        return "fs type 0x" + std::to_string((unsigned long)fs.f_type);
    }
}

void stop_on_signals()
{
    g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
    g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
}

bool interrupted()
{
    return stop_requested;
}

// Stops at the first failure, leaving what was already built to the destructor, which drops
// client, then bus, then root.
bool Surroundings::set_up()
{
    const char *parent = g_getenv("BENCH_ROOT_PARENT");
    // Must precede the sandbox root and any g_get_tmp_dir call, since GLib caches the directory on
    // first use. An empty value counts as unset.
    if (parent != nullptr && parent[0] != '\0')
        g_setenv("TMPDIR", parent, TRUE);
    root = std::make_unique<test::SandboxRoot>();
    for (const char *name : {"upnp", "nat_traversal"}) {
        bool ok = false;
        std::string sample = test::read_file(e2e::source_file(std::string("data/") + name), &ok);
        if (!ok) {
            error = std::string("cannot read the sample data/") + name;
            return false;
        }
        root->write(std::string("/etc/upnp/") + name, sample);
    }
    test::BusOptions options;
    options.policy_files = {e2e::source_file("data/com.tesk.UPnP.conf")};
    bus = std::make_unique<test::PrivateBus>(options);
    if (!bus->ok()) {
        error = bus->error();
        return false;
    }
    systemd = bus->start_template("systemd");
    if (systemd == nullptr || !e2e::prepare_service_manager(systemd)) {
        error = "service manager stand-in: " + bus->error();
        return false;
    }
    if (bus->start_template("polkitd") == nullptr) {
        error = "polkit stand-in: " + bus->error();
        return false;
    }
    test::DbusMock *info = bus->start_mock(
        "com.tesk.BasicDeviceInfo1", "/com/tesk/BasicDeviceInfo1", "com.tesk.BasicDeviceInfo1");
    if (info == nullptr ||
        !e2e::prepare_device_info(info, "{'ProdShortName': 'B1', 'Brand': 'B', "
                                        "'ProdNbr': 'P', 'SerialNumber': 'S'}")) {
        error = "device-information stand-in: " + bus->error();
        return false;
    }
    client = std::make_unique<e2e::Client>(bus->address());
    if (client->connection() == nullptr) {
        error = client->error();
        return false;
    }
    return true;
}

// Needs a successful set_up, as root and bus are dereferenced unchecked. The caller must test
// spawned() on the result.
std::unique_ptr<e2e::HostProcess> Surroundings::spawn_host(const std::string &notify_socket) const
{
    e2e::HostProcess::Options options;
    options.root = root->path();
    options.bus_address = bus->address();
    // As the unit starts it (without, the host starts itself once more to set
    // it), unless the bench's own G_SLICE says otherwise ("" for GLib's default).
    const char *slice = g_getenv("G_SLICE");
    options.env.emplace_back("G_SLICE", slice != nullptr ? slice : "always-malloc");
    // The host's malloc arenas for a trade-off run (bench/README.md), the
    // yardsticks keeping glibc's default.
    const char *arenas = g_getenv("BENCH_HOST_MALLOC_ARENA_MAX");
    if (arenas != nullptr)
        options.env.emplace_back("MALLOC_ARENA_MAX", arenas);
    if (!notify_socket.empty())
        options.env.emplace_back("NOTIFY_SOCKET", notify_socket);
    return std::make_unique<e2e::HostProcess>(options);
}

} // namespace bench
