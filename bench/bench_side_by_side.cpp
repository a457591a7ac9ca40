// The product against the least server that does its core job (minimal-server),
// side by side on one private system bus: the real plugin-host with the sandbox
// plug-in and the stand-ins of bench_common, and minimal-server. Rounds
// alternate between the two, so that drift of the machine hits both alike, and
// every figure is printed with its ratio product / minimal.
//
// Run with: make bench, or meson test -C build --benchmark --verbose side-by-side
// BENCH_CALLS: mixed calls per server for the memory figures (default 100000);
// BENCH_ROUNDS: timed rounds of ROUND_CALLS reads and changes (default 20);
// BENCH_STARTS: starts per server (default 20).

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"

namespace
{

using namespace e2e;
using namespace bench;

const int READY_TIMEOUT_MS = 30000;
// With the default 20 rounds this gives 2000 reads and 2000 changes per server.
const size_t ROUND_CALLS = 100;
const size_t WARM_UP_CALLS = 200;
// One server makes this many mixed calls before the other gets its turn.
const size_t MIXED_CHUNK = 1000;
// Mixed calls before the memory baseline, in which the host's heap settles.
const size_t MIXED_WARM_UP_CALLS = 10000;

const char *const MINIMAL_NAME = "com.tesk.Bench.Minimal";
const char *const MINIMAL_PATH = "/com/tesk/Bench/Minimal";
const char *const MINIMAL_IFACE = "com.tesk.Bench.Minimal";

// Accepts a plain decimal count from 1 to 10000000. Zero, a sign, trailing text or a larger number
// prints a message and yields the fallback, so the callers can rely on at least 1.
size_t count_from_env(const char *name, size_t fallback)
{
    const char *text = g_getenv(name);
    guint64 count = 0;
    if (text == nullptr)
        return fallback;
    if (!g_ascii_string_to_unsigned(text, 10, 1, 10000000, &count, nullptr)) {
        g_printerr("%s=%s is not a count; using %zu\n", name, text, fallback);
        return fallback;
    }
    return count;
}

// Private (USS) and proportional (PSS) memory of a process, in KiB.
struct Memory {
    // Both stay -1 when the process's figures could not be read.
    long uss = -1;
    long pss = -1;
};

long smaps_field(const std::string &text, const char *field)
{
    // The newline and the colon make the match exact: "Pss" finds the line "Pss:" but neither
    // "SwapPss:" nor "Pss_Dirty:". A field that is absent counts as 0, so it simply adds nothing
    // to a sum.
    size_t at = text.find(std::string("\n") + field + ":");
    if (at == std::string::npos)
        return 0;
    // The 2 stands for the newline and the colon around the field name. strtol skips the padding
    // and stops at the unit.
    return std::strtol(text.c_str() + at + strlen(field) + 2, nullptr, 10);
}

Memory memory_of(GPid pid)
{
    g_autofree gchar *path = g_strdup_printf("/proc/%d/smaps_rollup", (int)pid);
    bool ok = false;
    std::string text = test::read_file(path, &ok);
    Memory m;
    if (!ok)
        return m;
    // USS is the sum of the pages no other process maps; PSS also counts a share of each shared
    // page, so the two differ by what the server shares, such as libraries.
    m.uss = smaps_field(text, "Private_Clean") + smaps_field(text, "Private_Dirty") +
            smaps_field(text, "Private_Hugetlb");
    m.pss = smaps_field(text, "Pss");
    return m;
}

// When each well-known name got an owner, as the client's connection saw it.
class NameClock
{
  public:
    explicit NameClock(GDBusConnection *connection) : connection_(connection)
    {
        // No name is given as a filter, so changes of every name on the bus arrive; wait looks up
        // just the ones it needs. The subscription holds this object's address, which is why it
        // cannot be copied and must unsubscribe when it goes.
        id_ = g_dbus_connection_signal_subscribe(
            connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, this,
            nullptr);
    }
    ~NameClock()
    {
        g_dbus_connection_signal_unsubscribe(connection_, id_);
    }
    NameClock(const NameClock &) = delete;
    NameClock &operator=(const NameClock &) = delete;

    void reset()
    {
        // Needed before each spawn. A stamp left from an earlier start would satisfy wait at once
        // and, being older than start, give 0 ms.
        owned_.clear();
    }
    // Milliseconds from start to the moment the last of names was owned; -1 on timeout.
    double wait(Clock::time_point start, const std::vector<std::string> &names)
    {
        // Uses count and not the index operator, which would insert a name that has no owner yet
        // and make it look owned.
        auto all_owned = [&] {
            return std::all_of(names.begin(), names.end(),
                               [&](const std::string &n) { return owned_.count(n) > 0; });
        };
        if (!test::wait_until(all_owned, READY_TIMEOUT_MS))
            return -1;
        Clock::time_point last = start;
        // The latest stamp decides: names owned 40, 55 and 48 ms after start give 55. The stamps
        // come from the signal callback, so the time wait_until takes to notice them is not part
        // of the figure.
        for (const std::string &n : names)
            last = std::max(last, owned_[n]);
        return std::chrono::duration<double, std::milli>(last - start).count();
    }

  private:
    static void on_owner_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                 const gchar *, GVariant *parameters, gpointer data)
    {
        const gchar *name = nullptr;
        const gchar *new_owner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &new_owner);
        // An empty new owner means the name was released, as when a server stops, and is not a
        // start. emplace keeps the first stamp if a name changes hands again before the next
        // reset.
        if (new_owner[0] != '\0')
            static_cast<NameClock *>(data)->owned_.emplace(name, Clock::now());
    }

    // Borrowed without a reference, so the connection has to outlive this object.
    GDBusConnection *connection_;
    guint id_ = 0;
    std::map<std::string, Clock::time_point> owned_;
};

// The sd_notify socket handed to the host: its READY=1 says the host is up and
// idle, which is when its idle memory is taken.
class ReadyListener
{
  public:
    explicit ReadyListener(const std::string &path) : path_(path)
    {
        g_autoptr(GError) error = nullptr;
        socket_ = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_DATAGRAM,
                               G_SOCKET_PROTOCOL_DEFAULT, &error);
        g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path.c_str());
        // If the bind fails the socket is dropped, and wait_ready can then only time out.
        if (socket_ != nullptr && !g_socket_bind(socket_, address, TRUE, &error))
            g_clear_object(&socket_);
        // The poll in wait_ready must return at once when no message is there, since a blocking
        // receive would defeat its timeout.
        if (socket_ != nullptr)
            g_socket_set_blocking(socket_, FALSE);
    }
    ~ReadyListener()
    {
        g_clear_object(&socket_);
    }
    ReadyListener(const ReadyListener &) = delete;
    ReadyListener &operator=(const ReadyListener &) = delete;

    const std::string &path() const
    {
        return path_;
    }
    bool wait_ready()
    {
        auto ready = [this] {
            char buffer[256] = {};
            // Each poll takes one datagram off the queue. A message without READY=1 is discarded
            // and the wait goes on. One byte of the buffer is held back so that the text stays
            // terminated.
            gssize n = socket_
                           ? g_socket_receive(socket_, buffer, sizeof buffer - 1, nullptr, nullptr)
                           : -1;
            return n > 0 && g_strstr_len(buffer, n, "READY=1") != nullptr;
        };
        return test::wait_until(ready, READY_TIMEOUT_MS);
    }

  private:
    std::string path_;
    GSocket *socket_ = nullptr;
};

// The minimal-server, spawned as the host is, under the same unshare so that
// both starts pay for it.
std::unique_ptr<HostProcess> spawn_minimal(const Surroundings &world)
{
    HostProcess::Options options;
    // Without BUILD_ROOT the binary is looked for below the current directory. Root and bus are
    // the same ones the host gets, so both servers work on the same file system and through the
    // same bus daemon.
    const char *build_root = g_getenv("BUILD_ROOT");
    options.binary = std::string(build_root ? build_root : ".") + "/bench/minimal-server";
    options.no_plugin_argument = true;
    options.root = world.root->path();
    options.bus_address = world.bus->address();
    return std::make_unique<HostProcess>(options);
}

using Operation = std::function<Reply(size_t i)>;

// Consecutive values of i give different texts, so each change in such a run really alters the
// stored name.
const char *alternate(size_t i, const char *even, const char *odd)
{
    return i % 2 == 0 ? even : odd;
}

// What one server is measured on.
struct Subject {
    std::string label;
    std::vector<std::string> names; // the first is its public name
    // The operations capture the client by reference and are run by the measuring loops, which
    // pass a counter that the changes use to pick their value.
    Operation get;
    Operation set;
    std::vector<Operation> mixed; // one cycle of the mixed calls
    // Set anew by every start; the memory readings use the one from the last start.
    GPid pid = 0;

    std::vector<double> start_ms;     // spawn to the public name owned
    std::vector<double> start_all_ms; // spawn to every name owned
    // Filled in call order, then sorted in place at the end of measure_latency. The start times
    // above keep their order, and print sorts copies of them.
    std::vector<double> get_ms;
    std::vector<double> set_ms;
    // idle is read after the first ping, warm after the untimed mixed calls and after at the very
    // end, so growth is after minus warm.
    Memory idle;
    Memory warm;
    Memory after;
    size_t calls = 0;
    std::vector<long> uss_series; // USS after each tenth of the mixed calls
};

// Runs the comparison in phases that main calls in order: set_up, measure_starts, start_both,
// warm_up, measure_latency, mixed_calls, print, stop_both. Each phase that can fail returns false
// with the reason in error_. The start phase stops each server again, while start_both leaves both
// running for the phases after it. Figures gather in the two Subject members, which print reads
// side by side.
class SideBySide
{
  public:
    bool set_up()
    {
        if (!world_.set_up())
            return fail(world_.error);
        // UPnP disabled: a change of the friendly name is the file and the
        // signals only, with no service action.
        world_.root->write("/etc/upnp/upnp",
                           "UPNP_ENABLED='no'\nUPNP_FRIENDLYNAME='Media Player'\n");
        // Subscribes before the first spawn, so that no change of owner is missed. It needs the
        // client's connection, and the listener needs the root's path, so both come after the
        // surroundings.
        clock_ = std::make_unique<NameClock>(world_.client->connection());
        ready_ = std::make_unique<ReadyListener>(world_.root->path() + "/notify.sock");
        define_subjects();
        return true;
    }

    // Alternating starts; the order flips every round.
    bool measure_starts(size_t rounds)
    {
        for (size_t r = 0; r < rounds; r++) {
            for (int k = 0; k < 2; k++) {
                // Round 0 runs product then minimal, round 1 minimal then product. Each server is
                // stopped before the next one starts, so a start does not compete with the other
                // server.
                bool product_now = (r + k) % 2 == 0;
                if (!(product_now ? start_product(true) : start_minimal(true)))
                    return false;
                if (!(product_now ? stop_product() : stop_minimal()))
                    return false;
            }
        }
        return true;
    }

    bool start_both()
    {
        if (!start_minimal(false) || !start_product(false))
            return false;
        // The host alone was given a notify socket. For minimal-server the ping below has to show
        // that it is up.
        if (!ready_->wait_ready())
            return fail("the host did not notify READY=1:\n" + host_->output());
        for (Subject *s : {&minimal_, &product_}) {
            // A full round trip comes before the reading, so idle memory is that of a server which
            // has answered at least one call.
            if (!ping(*s))
                return false;
            s->idle = memory_of(s->pid);
            keep_smaps(*s, "idle");
        }
        return true;
    }

    bool warm_up()
    {
        for (Subject *s : {&minimal_, &product_}) {
            // Each pass makes one read, one change and every call of the mixed cycle: 200 × 6 =
            // 1200 calls for minimal-server and 200 × 10 = 2000 for the host. The timed calls then
            // do not pay for what a server sets up on first use.
            for (size_t i = 0; i < WARM_UP_CALLS; i++) {
                if (!call_ok(*s, s->get(i)) || !call_ok(*s, s->set(i)))
                    return false;
                for (const Operation &op : s->mixed) {
                    if (!call_ok(*s, op(i)))
                        return false;
                }
            }
        }
        return true;
    }

    // Call by call in turn, the first of each pair alternating, so that a
    // burst of load elsewhere on the machine hits both servers alike.
    bool measure_latency(size_t rounds)
    {
        for (size_t r = 0; r < rounds; r++) {
            // The pointers to members choose the operation and its matching sample list once, and
            // the same loop then serves both servers.
            for (Operation Subject::*op : {&Subject::get, &Subject::set}) {
                std::vector<double> Subject::*samples =
                    op == &Subject::get ? &Subject::get_ms : &Subject::set_ms;
                for (size_t i = 0; i < ROUND_CALLS; i++) {
                    Subject *order[2] = {&minimal_, &product_};
                    // Pairs run minimal, product, then product, minimal, and so on, so neither
                    // server always follows the other.
                    if (i % 2 == 1)
                        std::swap(order[0], order[1]);
                    for (Subject *s : order) {
                        if (!timed(*s, s->*op, i, s->*samples))
                            return false;
                    }
                }
            }
        }
        for (Subject *s : {&minimal_, &product_}) {
            // percentile expects sorted input, so this has to come before print.
            std::sort(s->get_ms.begin(), s->get_ms.end());
            std::sort(s->set_ms.begin(), s->set_ms.end());
        }
        return true;
    }

    // MIXED_WARM_UP_CALLS untimed, then calls per server whose memory counts;
    // both in chunks that alternate between the two servers.
    bool mixed_calls(size_t calls)
    {
        // No series is given here, so the warm-up leaves no USS samples among the measured ones.
        if (!mixed_round(MIXED_WARM_UP_CALLS, nullptr))
            return false;
        // Both baselines are read after both servers have finished the warm-up, and before either
        // begins the measured calls.
        for (Subject *s : {&minimal_, &product_})
            s->warm = memory_of(s->pid);
        if (!mixed_round(calls, &Subject::uss_series))
            return false;
        for (Subject *s : {&minimal_, &product_}) {
            s->calls = calls;
            s->after = memory_of(s->pid);
            keep_smaps(*s, "end");
        }
        unit_calls_ = unit_calls(world_.systemd).size();
        return true;
    }

    // Samples USS into series (when given) after each tenth of the calls.
    bool mixed_round(size_t calls, std::vector<long> Subject::*series)
    {
        // The lower bound of 1 keeps the modulo below from dividing by zero when fewer than 10
        // calls are asked for. With 100000 calls a tenth is 10000, which gives ten samples.
        size_t tenth = std::max<size_t>(calls / 10, 1);
        for (size_t done = 0; done < calls; done += MIXED_CHUNK) {
            // The last chunk takes what is left: 2500 calls run as 1000, 1000 and 500.
            size_t n = std::min(MIXED_CHUNK, calls - done);
            for (Subject *s : {&minimal_, &product_}) {
                for (size_t i = 0; i < n; i++) {
                    size_t k = done + i;
                    // The remainder picks the operation and the quotient is the number of the
                    // cycle. For the host's cycle of 8, k = 11 runs operation 3, the name change,
                    // with i = 1. Passing k itself would give that change 3, 11, 19 and so on, all
                    // odd, and the name would stay the same.
                    if (!call_ok(*s, s->mixed[k % s->mixed.size()](k / s->mixed.size())))
                        return false;
                    if (series != nullptr && (k + 1) % tenth == 0)
                        (s->*series).push_back(memory_of(s->pid).uss);
                }
            }
        }
        return true;
    }

    bool stop_both()
    {
        // Stops minimal-server first and remembers the result, so that a bad exit there does not
        // leave the host running.
        bool minimal_ok = stop_minimal();
        return stop_product() && minimal_ok;
    }

    void print(size_t rounds) const
    {
        g_print("\nproduct: plugin-host with the sandbox plug-in; minimal: minimal-server\n");
        g_print("machine: %ld CPUs; sandbox root in %s (%s)%s\n", sysconf(_SC_NPROCESSORS_ONLN),
                g_get_tmp_dir(), file_system(world_.root->path()).c_str(),
                running_as_root() ? "; both under unshare --net" : "");
        g_print("%zu starts each; %zu warm-up calls of each kind, then %zu rounds of %zu reads and "
                "%zu changes each, then %zu mixed calls each for the memory baseline and %zu more "
                "measured; %zu service actions seen\n\n",
                product_.start_ms.size(), WARM_UP_CALLS, rounds, ROUND_CALLS, ROUND_CALLS,
                MIXED_WARM_UP_CALLS, product_.calls, unit_calls_);
        g_print("%-40s %10s %10s %7s\n", "figure", "minimal", "product", "ratio");
        row_ms("Get FriendlyName p50, ms", minimal_.get_ms, product_.get_ms, 0.50);
        row_ms("Get FriendlyName p99, ms", minimal_.get_ms, product_.get_ms, 0.99);
        row_ms("SetFriendlyName p50, ms", minimal_.set_ms, product_.set_ms, 0.50);
        row_ms("SetFriendlyName p99, ms", minimal_.set_ms, product_.set_ms, 0.99);
        // minimal-server has a single name, so its figure is the same in this row and in the next.
        row_ms("start to public name owned p50, ms", sorted(minimal_.start_ms),
               sorted(product_.start_ms), 0.50);
        row_ms("start to every name owned p50, ms", sorted(minimal_.start_all_ms),
               sorted(product_.start_all_ms), 0.50);
        row_ms("start to public name owned p99, ms", sorted(minimal_.start_ms),
               sorted(product_.start_ms), 0.99);
        row_kib("USS idle, KiB", minimal_.idle.uss, product_.idle.uss);
        row_kib("PSS idle, KiB", minimal_.idle.pss, product_.idle.pss);
        row_kib("USS at the memory baseline, KiB", minimal_.warm.uss, product_.warm.uss);
        g_autofree gchar *after = g_strdup_printf("USS after %zu more calls, KiB", product_.calls);
        row_kib(after, minimal_.after.uss, product_.after.uss);
        g_autofree gchar *after_pss =
            g_strdup_printf("PSS after %zu more calls, KiB", product_.calls);
        row_kib(after_pss, minimal_.after.pss, product_.after.pss);
        // Signed, because a server can also give pages back between the two readings.
        g_print("%-40s %+10ld %+10ld\n", "USS growth over those calls, KiB",
                minimal_.after.uss - minimal_.warm.uss, product_.after.uss - product_.warm.uss);
        for (const Subject *s : {&minimal_, &product_}) {
            g_print("USS of %s at each tenth of those calls, KiB:", s->label.c_str());
            for (long uss : s->uss_series)
                g_print(" %ld", uss);
            g_print("\n");
        }
        // The limits in brackets are text for the reader; the exit status does not depend on them.
        g_print("\nratios: Get p50 %.2f (<= 1.05), setter p50 %.2f (<= 1.10), start %.2f "
                "(<= 1.5), USS idle %.2f (<= 2.0); USS growth %+ld KiB (none)\n",
                ratio(percentile(product_.get_ms, 0.5), percentile(minimal_.get_ms, 0.5)),
                ratio(percentile(product_.set_ms, 0.5), percentile(minimal_.set_ms, 0.5)),
                ratio(percentile(sorted(product_.start_ms), 0.5),
                      percentile(sorted(minimal_.start_ms), 0.5)),
                ratio((double)product_.idle.uss, (double)minimal_.idle.uss),
                product_.after.uss - product_.warm.uss);
    }

    const std::string &error() const
    {
        return error_;
    }

  private:
    static double ratio(double product, double minimal)
    {
        // Avoids dividing by zero, and also covers the -1 of a reading that failed: a minimal
        // value of 0 or less prints as ratio 0.00.
        return minimal > 0 ? product / minimal : 0;
    }
    // Takes its argument by value, so the stored samples keep their order and print can stay
    // const.
    static std::vector<double> sorted(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v;
    }
    static void row_ms(const char *label, const std::vector<double> &minimal,
                       const std::vector<double> &product, double p)
    {
        // Both lists must arrive sorted.
        double m = percentile(minimal, p);
        double q = percentile(product, p);
        g_print("%-40s %10.3f %10.3f %7.2f\n", label, m, q, ratio(q, m));
    }
    static void row_kib(const char *label, long minimal, long product)
    {
        g_print("%-40s %10ld %10ld %7.2f\n", label, minimal, product,
                ratio((double)product, (double)minimal));
    }

    void define_subjects()
    {
        // The operations keep this reference, so the client must not be replaced once they are
        // defined.
        Client &c = *world_.client;
        minimal_.label = "minimal-server";
        minimal_.names = {MINIMAL_NAME};
        minimal_.get = [&c](size_t) {
            return c.get(MINIMAL_NAME, MINIMAL_PATH, MINIMAL_IFACE, "FriendlyName");
        };
        minimal_.set = [&c](size_t i) {
            return c.call(MINIMAL_NAME, MINIMAL_PATH, MINIMAL_IFACE, "SetFriendlyName",
                          g_variant_new("(s)", alternate(i, "Bench A", "Bench B")));
        };
        // Three reads to one change, a quarter of the calls.
        minimal_.mixed = {minimal_.get, minimal_.get, minimal_.get, minimal_.set};

        product_.label = "plugin-host";
        product_.names = {PUBLIC_NAME, INTERNAL_NAME, LEGACY_NAME, LEGACY_NAT_NAME};
        product_.get = [&c](size_t) {
            return c.get(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "FriendlyName");
        };
        product_.set = [&c](size_t i) {
            return c.call(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "SetFriendlyName",
                          g_variant_new("(s)", alternate(i, "Bench A", "Bench B")));
        };
        // The same share of reads and changes, spread over the objects.
        Operation get_nat = [&c](size_t) {
            return c.get(PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE, "PortRange");
        };
        Operation get_legacy = [&c](size_t) {
            return c.get(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "FriendlyName");
        };
        Operation set_range = [&c](size_t i) {
            // Alternates between the ranges 1000 to 2000 and 3000 to 4000, so each cycle changes
            // the stored range.
            guint32 min = i % 2 == 0 ? 1000 : 3000;
            return c.call(PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE, "SetPortRange",
                          g_variant_new("(uu)", min, min + 1000));
        };
        // Six reads and two changes in eight calls keep the quarter of minimal-server's cycle. The
        // two changes go to different properties.
        product_.mixed = {product_.get, get_nat,    get_legacy,   product_.set,
                          product_.get, get_legacy, product_.get, set_range};
    }

    bool start_minimal(bool timed_start)
    {
        clock_->reset();
        // Taken before the spawn, so the figure includes creating the process as well as the
        // server's own start.
        Clock::time_point start = Clock::now();
        minimal_process_ = spawn_minimal(world_);
        if (!minimal_process_->spawned())
            return fail("minimal-server: " + minimal_process_->spawn_error());
        double ms = clock_->wait(start, minimal_.names);
        if (ms < 0)
            return fail("minimal-server did not own its name in time:\n" +
                        minimal_process_->output());
        minimal_.pid = minimal_process_->pid();
        if (timed_start) {
            minimal_.start_ms.push_back(ms);
            minimal_.start_all_ms.push_back(ms);
        }
        return true;
    }

    bool start_product(bool timed_start)
    {
        clock_->reset();
        Clock::time_point start = Clock::now();
        // Timed starts run without a notify socket; the start that stays up gets one for
        // wait_ready.
        host_ = world_.spawn_host(timed_start ? "" : ready_->path());
        if (!host_->spawned())
            return fail(host_->spawn_error());
        // Waiting twice does not inflate the second figure, since both are computed from recorded
        // stamps. With the public name owned at 80 ms and the last one at 95 ms, first is 80 and
        // all is 95.
        double first = clock_->wait(start, {product_.names[0]});
        double all = clock_->wait(start, product_.names);
        if (first < 0 || all < 0)
            return fail("the host did not own its four names in time:\n" + host_->output());
        // Under unshare the host is exec'd in place: the pid is the host's own.
        if (process_name(host_->pid()) != "plugin-host")
            return fail("pid " + std::to_string(host_->pid()) + " is not the host");
        product_.pid = host_->pid();
        if (timed_start) {
            product_.start_ms.push_back(first);
            product_.start_all_ms.push_back(all);
        }
        return true;
    }

    bool stop_minimal()
    {
        // Nothing to stop counts as success, which lets stop_both run after a failure in any
        // phase.
        if (minimal_process_ == nullptr)
            return true;
        int status = minimal_process_->terminate();
        minimal_process_.reset();
        if (status != 0)
            return fail("minimal-server exited with " + std::to_string(status));
        return true;
    }

    bool stop_product()
    {
        if (host_ == nullptr)
            return true;
        int status = host_->terminate();
        // The output is copied out before the process object is destroyed, because the message
        // below still needs it.
        std::string output = host_->output();
        host_.reset();
        if (status != 0)
            return fail("the host exited with " + std::to_string(status) + ":\n" + output);
        return true;
    }

    // BENCH_SMAPS_DIR: where each server's /proc/PID/smaps goes at idle and
    // at the end, to see which mappings hold the private pages.
    static void keep_smaps(const Subject &s, const char *when)
    {
        const char *dir = g_getenv("BENCH_SMAPS_DIR");
        if (dir == nullptr || dir[0] == '\0')
            return;
        g_autofree gchar *from = g_strdup_printf("/proc/%d/smaps", (int)s.pid);
        g_autofree gchar *to = g_strdup_printf("%s/%s-%s.smaps", dir, s.label.c_str(), when);
        std::string text = test::read_file(from);
        // The directory must already exist. A failed write is reported but does not end the run,
        // as these files are an extra and not part of the figures.
        if (!g_file_set_contents(to, text.c_str(), (gssize)text.size(), nullptr))
            g_printerr("cannot write %s\n", to);
    }

    bool ping(Subject &s)
    {
        // Uses the standard Peer interface, so the same call suits both servers.
        return call_ok(s,
                       world_.client->call(s.names[0], "/", "org.freedesktop.DBus.Peer", "Ping"));
    }

    bool timed(Subject &s, const Operation &op, size_t i, std::vector<double> &samples)
    {
        Clock::time_point start = Clock::now();
        Reply reply = op(i);
        // The time is taken before the reply is checked, so the checking is not in the sample. A
        // failed call leaves its sample behind, but the run ends there.
        samples.push_back(ms_since(start));
        return call_ok(s, reply);
    }

    bool call_ok(Subject &s, const Reply &reply)
    {
        // Looked at after every call, even a successful one, so a signal ends the run within a
        // call or so and main still reaches stop_both.
        if (interrupted())
            return fail("interrupted");
        if (reply.ok)
            return true;
        std::string why = s.label + ": " + reply.describe();
        // The address tells which server failed; the host's output is added only if it has exited,
        // since it may then say why.
        if (&s == &product_ && host_ != nullptr && !host_->running())
            why += "\nthe host has gone:\n" + host_->output();
        return fail(why);
    }

    bool fail(const std::string &why)
    {
        // Keeps only the latest reason, so a bad exit while stopping replaces the text of an
        // earlier failure.
        error_ = why;
        return false;
    }

    // Declared first and so destroyed last: the processes, the listener and the clock go while the
    // bus and the client's connection still exist.
    Surroundings world_;
    std::unique_ptr<NameClock> clock_;
    std::unique_ptr<ReadyListener> ready_;
    std::unique_ptr<HostProcess> host_;
    std::unique_ptr<HostProcess> minimal_process_;
    Subject minimal_;
    Subject product_;
    size_t unit_calls_ = 0;
    std::string error_;
};

} // namespace

int main()
{
    stop_on_signals();
    size_t calls = count_from_env("BENCH_CALLS", 100000);
    size_t rounds = count_from_env("BENCH_ROUNDS", 20);
    size_t starts = count_from_env("BENCH_STARTS", 20);
    SideBySide bench;
    // The first phase that fails skips the rest.
    bool ok = bench.set_up() && bench.measure_starts(starts) && bench.start_both() &&
              bench.warm_up() && bench.measure_latency(rounds) && bench.mixed_calls(calls);
    if (ok)
        bench.print(rounds);
    // stop_both stands on the left so that it runs even when ok is already false.
    ok = bench.stop_both() && ok;
    if (!ok)
        g_printerr("bench-side-by-side: %s\n", bench.error().c_str());
    return ok ? 0 : 1;
}
