// The whole product as a client sees it: the real plugin-host with the sandbox
// plug-in on a private system bus that applies our bus policy, with stand-ins
// for the service manager, polkit and the device-information service. Prints
// how fast the host comes up, its memory before and after many calls, and the
// round-trip latency of a read and of changes that rewrite a file durably.
//
// Run with: meson test -C build --benchmark --verbose
// BENCH_ROOT_PARENT=/dev/shm puts the sandbox root on tmpfs, which takes the
// cost of fsync out of the changes; BENCH_CALLS sets the calls per operation.

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"

namespace
{

using namespace e2e;
using namespace bench;

const int READY_TIMEOUT_MS = 30000;
const size_t WARM_UP_CALLS = 100;

size_t calls_per_operation()
{
    const char *text = g_getenv("BENCH_CALLS");
    guint64 calls = 0;
    if (text == nullptr)
        return 2000;
    if (!g_ascii_string_to_unsigned(text, 10, 1, 1000000, &calls, nullptr)) {
        g_printerr("BENCH_CALLS=%s is not a count from 1 to 1000000; using 2000\n", text);
        return 2000;
    }
    return calls;
}

// One round trip; i counts the calls so that changes alternate their values.
using Operation = std::function<Reply(size_t i)>;

struct Measured {
    std::string name;
    std::vector<double> ms;
    size_t unit_calls = 0;
    long rss_after = -1;
};

// The plug-in's public surface, and everything it runs against.
class Bench
{
  public:
    bool set_up()
    {
        if (!world_.set_up())
            return fail(world_.error);
        return true;
    }

    // Spawns the host and times it until all four names are owned.
    bool start_host()
    {
        Clock::time_point start = Clock::now();
        host_ = world_.spawn_host();
        if (!host_->spawned())
            return fail(host_->spawn_error());
        if (!world_.client->wait_for_names(
                {PUBLIC_NAME, INTERNAL_NAME, LEGACY_NAME, LEGACY_NAT_NAME}, READY_TIMEOUT_MS))
            return fail("the host did not own its four names in time:\n" + host_->output());
        ready_ms_ = ms_since(start);
        // Under unshare the host is exec'd in place: the pid is the host's own.
        if (process_name(host_->pid()) != "plugin-host")
            return fail("pid " + std::to_string(host_->pid()) + " is not the host");
        rss_ready_ = rss_kib(host_->pid());
        return true;
    }

    // Calls every operation a few times untimed, so that what the host
    // allocates once (caches, buffers) is in before the timed calls.
    bool warm_up(const std::vector<std::pair<std::string, Operation>> &operations)
    {
        for (const auto &[name, op] : operations) {
            for (size_t i = 0; i < WARM_UP_CALLS; i++) {
                if (!call_ok(name, op(i)))
                    return false;
            }
            total_calls_ += WARM_UP_CALLS;
        }
        rss_warm_ = rss_kib(host_->pid());
        calls_warm_ = total_calls_;
        return true;
    }

    bool measure(const std::string &name, size_t calls, const Operation &op)
    {
        world_.systemd->clear_calls();
        Measured m;
        m.name = name;
        m.ms.reserve(calls);
        for (size_t i = 0; i < calls; i++) {
            Clock::time_point start = Clock::now();
            Reply reply = op(i);
            m.ms.push_back(ms_since(start));
            if (!call_ok(name, reply))
                return false;
        }
        m.unit_calls = unit_calls(world_.systemd).size();
        total_calls_ += calls;
        m.rss_after = rss_kib(host_->pid());
        std::sort(m.ms.begin(), m.ms.end());
        results_.push_back(std::move(m));
        return true;
    }

    bool stop_host()
    {
        int status = host_->terminate();
        if (status != 0)
            return fail("the host exited with " + std::to_string(status) + ":\n" + host_->output());
        return true;
    }

    void print(size_t calls) const
    {
        g_print("\nplugin-host with the sandbox plug-in, %zu timed calls per operation\n", calls);
        g_print("machine: %ld CPUs; sandbox root in %s (%s)%s\n\n", sysconf(_SC_NPROCESSORS_ONLN),
                g_get_tmp_dir(), file_system(world_.root->path()).c_str(),
                running_as_root() ? "; host in an empty network namespace" : "");
        g_print("spawn to four names owned  %8.1f ms\n", ready_ms_);
        g_print("host RSS once ready        %8ld KiB\n", rss_ready_);
        g_print("host RSS after warm-up     %8ld KiB (%zu calls)\n\n", rss_warm_, calls_warm_);
        g_print("%-20s %7s %8s %8s %8s %10s %9s\n", "operation", "calls", "p50 ms", "p99 ms",
                "max ms", "unit calls", "RSS KiB");
        for (const Measured &m : results_) {
            g_print("%-20s %7zu %8.3f %8.3f %8.3f %10zu %9ld\n", m.name.c_str(), m.ms.size(),
                    percentile(m.ms, 0.50), percentile(m.ms, 0.99), m.ms.back(), m.unit_calls,
                    m.rss_after);
        }
        g_print("\nRSS growth over the %zu calls after warm-up: %ld KiB\n",
                total_calls_ - calls_warm_, results_.back().rss_after - rss_warm_);
    }

    const std::string &error() const
    {
        return error_;
    }
    Client &client()
    {
        return *world_.client;
    }

  private:
    bool fail(const std::string &why)
    {
        error_ = why;
        return false;
    }

    bool call_ok(const std::string &name, const Reply &reply)
    {
        if (interrupted())
            return fail("interrupted");
        if (reply.ok)
            return true;
        std::string why = name + ": " + reply.describe();
        if (!host_->running())
            why += "\nthe host has gone:\n" + host_->output();
        return fail(why);
    }

    Surroundings world_;
    std::unique_ptr<HostProcess> host_;
    double ready_ms_ = 0;
    long rss_ready_ = -1;
    long rss_warm_ = -1;
    size_t calls_warm_ = 0;
    size_t total_calls_ = 0;
    std::vector<Measured> results_;
    std::string error_;
};

const char *alternate(size_t i, const char *even, const char *odd)
{
    return i % 2 == 0 ? even : odd;
}

bool run(Bench &bench, size_t calls)
{
    Client &client = bench.client();
    Operation get = [&](size_t) {
        return client.get(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "FriendlyName");
    };
    Operation set_name = [&](size_t i) {
        return client.call(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "SetFriendlyName",
                           g_variant_new("(s)", alternate(i, "Bench A", "Bench B")));
    };
    Operation set_range = [&](size_t i) {
        guint32 min = i % 2 == 0 ? 1000 : 3000;
        return client.call(PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE, "SetPortRange",
                           g_variant_new("(uu)", min, min + 1000));
    };
    Operation legacy = [&](size_t i) {
        Reply set = client.set(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "FriendlyName",
                               g_variant_new_bytestring(alternate(i, "Legacy A", "Legacy B")));
        if (!set.ok)
            return set;
        return client.call(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "Sync");
    };
    // The stand-in's own share of a change that acts on the service.
    Operation reload = [&](size_t) {
        return client.call("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                           "org.freedesktop.systemd1.Manager", "ReloadUnit",
                           g_variant_new("(ss)", "upnp.service", "replace"));
    };
    std::vector<std::pair<std::string, Operation>> operations = {
        {"Get FriendlyName", get},     {"SetFriendlyName", set_name},   {"SetPortRange", set_range},
        {"legacy Set + Sync", legacy}, {"stand-in ReloadUnit", reload},
    };
    if (!bench.warm_up(operations))
        return false;
    for (const auto &[name, op] : operations) {
        if (!bench.measure(name, calls, op))
            return false;
    }
    return true;
}

} // namespace

int main()
{
    stop_on_signals();
    size_t calls = calls_per_operation();
    Bench bench;
    bool ok = bench.set_up() && bench.start_host() && run(bench, calls);
    if (ok)
        bench.print(calls);
    ok = ok && bench.stop_host();
    if (!ok)
        g_printerr("bench-host: %s\n", bench.error().c_str());
    return ok ? 0 : 1;
}
