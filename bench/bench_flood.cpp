// bench-flood: one user floods the real host with SetFriendlyName calls whose
// access check polkit never answers, while root reads the friendly name over
// and over and another user changes the router. Prints the flood's size, the
// host's RSS before and 10 s after, root's worst and p99 Get during the flood,
// and how long the other user's change took. Needs root (callers of other
// users); BENCH_FLOOD_CONNECTIONS and BENCH_FLOOD_CALLS (per connection) set
// the size (default 200 x 90 = 18,000).

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench_common.h"
#include "harness.h"
#include "test_support.h"

namespace
{

using namespace e2e;
using bench::Clock;
using bench::ms_since;

int env_int(const char *name, int fallback)
{
    const char *text = g_getenv(name);
    int value = text != nullptr ? atoi(text) : 0;
    return value > 0 ? value : fallback;
}

// Runs the main context for ms milliseconds.
void spin(int ms)
{
    test::wait_until([] { return bench::interrupted(); }, ms);
}

struct Figures {
    int flood = 0;
    long rss_before = 0;
    long rss_after = 0;
    double worst_get_ms = 0;
    double p99_get_ms = 0;
    size_t gets = 0;
    double neighbour_ms = 0;
    int neighbour_status = -1;
};

// Set by the thread that waits for the flooder's word.
struct SentWatch {
    Flood *flood;
    gint sent = 0;
};

// The flood from uid 65534, root's reads while it goes out and for 3 s
// after, the other user's change in the middle of it, and the host's RSS
// 10 s after the flooder left.
void measure_flood(Client *client, const std::string &address, GPid host, Figures *figures)
{
    int connections = env_int("BENCH_FLOOD_CONNECTIONS", 200);
    int calls = env_int("BENCH_FLOOD_CALLS", 90);
    figures->flood = connections * calls;
    Flood flood(65534, address, connections, calls);
    std::vector<double> gets;
    SentWatch watch{&flood};
    GThread *waiter = g_thread_new(
        "flood-sent",
        [](gpointer data) -> gpointer {
            auto *sent = static_cast<SentWatch *>(data);
            sent->flood->wait_sent();
            g_atomic_int_set(&sent->sent, 1);
            return nullptr;
        },
        &watch);
    Clock::time_point sent_at{};
    bool seen_sent = false;
    while (!bench::interrupted()) {
        Clock::time_point start = Clock::now();
        client->get(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "FriendlyName");
        gets.push_back(ms_since(start));
        if (!seen_sent && g_atomic_int_get(&watch.sent)) {
            seen_sent = true;
            sent_at = Clock::now();
            Clock::time_point asked = Clock::now();
            CommandResult neighbour = call_as(1, address, PUBLIC_NAME, PUBLIC_PATH,
                                              "com.tesk.UPnP.NATTraversal.SetRouter", {"10.0.0.2"});
            figures->neighbour_ms = ms_since(asked);
            figures->neighbour_status = neighbour.status;
        }
        if (seen_sent && ms_since(sent_at) > 3000)
            break;
    }
    g_thread_join(waiter);
    flood.end();
    spin(10000);
    figures->rss_after = bench::rss_kib(host);

    std::sort(gets.begin(), gets.end());
    figures->gets = gets.size();
    figures->worst_get_ms = gets.empty() ? 0 : gets.back();
    figures->p99_get_ms = bench::percentile(gets, 0.99);
}

bool run(Figures *figures, std::string *error)
{
    test::BusOptions options;
    options.policy_files = {source_file("data/com.tesk.UPnP.conf")};
    options.allow_anonymous_users = true;
    test::PrivateBus bus(options);
    if (!bus.ok()) {
        *error = bus.error();
        return false;
    }
    StandIns stand_ins;
    if (!start_stand_ins(&bus, &stand_ins, error, DEVICE_INFO))
        return false;
    test::SandboxRoot root;
    root.write(UPNP_FILE, SEED_UPNP);
    root.write(NAT_FILE, SEED_NAT);
    Client client(bus.address());
    HostProcess::Options host_options;
    host_options.root = root.path();
    host_options.bus_address = bus.address();
    HostProcess host(host_options);
    if (!client.wait_for_names({PUBLIC_NAME, INTERNAL_NAME, LEGACY_NAME, LEGACY_NAT_NAME}, 30000)) {
        *error = "the host did not come up: " + host.output();
        return false;
    }
    take(stand_ins.polkit->call(
        "org.freedesktop.DBus.Mock", "SetAllowed",
        g_variant_new_parsed("(@as ['com.tesk.upnp.nattraversal.setrouter'],)")));
    take(stand_ins.polkit->call("org.freedesktop.DBus.Mock", "SimulateHangActions",
                                g_variant_new_parsed("(@as ['com.tesk.upnp.setfriendlyname'],)")));
    for (int i = 0; i < 100; i++)
        client.get(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "FriendlyName");
    call_as(1, bus.address(), PUBLIC_NAME, PUBLIC_PATH, "com.tesk.UPnP.NATTraversal.SetRouter",
            {"10.0.0.1"});
    figures->rss_before = bench::rss_kib(host.pid());

    measure_flood(&client, bus.address(), host.pid(), figures);
    host.terminate();
    return true;
}

} // namespace

int main()
{
    if (geteuid() != 0) {
        g_print("bench-flood: needs root to run callers of other users; skipped\n");
        return 0;
    }
    bench::stop_on_signals();
    Figures figures;
    std::string error;
    if (!run(&figures, &error)) {
        g_printerr("bench-flood: %s\n", error.c_str());
        return 1;
    }
    g_print("flood: %d SetFriendlyName calls from uid 65534, polkit hung for them\n",
            figures.flood);
    g_print("host RSS before / 10 s after: %ld / %ld KiB\n", figures.rss_before, figures.rss_after);
    g_print("root Get FriendlyName during the flood: worst %.1f ms, p99 %.1f ms (%zu calls)\n",
            figures.worst_get_ms, figures.p99_get_ms, figures.gets);
    g_print("uid 1 SetRouter during the flood (polkit allows it): %s in %.0f ms "
            "(a gdbus process)\n",
            figures.neighbour_status == 0 ? "served" : "refused", figures.neighbour_ms);
    return 0;
}
