// The product against the least servers that do its core job, side by side on
// one private system bus: the real plugin-host with the sandbox plug-in and the
// stand-ins of bench_common, minimal-server-c (plain C on GIO) and
// minimal-server (C++ on GIO and liblumbo). Rounds alternate between the three,
// so that drift of the machine hits them alike, and every figure is printed
// with its ratios product / C and product / C++.
//
// Run with: make bench, or meson test -C build-release --benchmark --verbose side-by-side
// BENCH_CALLS: mixed calls per server for the memory figures (default 100000);
// BENCH_ROUNDS: timed rounds of ROUND_CALLS reads and changes (default 20);
// BENCH_STARTS: starts per server (default 20);
// BENCH_CLIENTS, BENCH_CLIENT_CALLS, BENCH_CONCURRENT_ROUNDS: the concurrent
// rounds, that many clients at once making that many Gets each (16, 1000, 6).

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
const char *const MINIMAL_C_NAME = "com.tesk.Bench.MinimalC";
// After a burst the host gives memory back once it has been quiet for a
// moment (a second or two); idle figures are taken this long after the last call.
const int SETTLE_MS = 2500;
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

// Private dirty and proportional (PSS) memory of a process, in KiB. Private
// clean pages are left out: a library's clean pages count as private only
// while no other process maps it, so they move with what else runs.
struct Memory {
    long dirty = -1;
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
    m.dirty = smaps_field(text, "Private_Dirty") + smaps_field(text, "Private_Hugetlb");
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

std::string bench_binary(const char *name)
{
    const char *build_root = g_getenv("BUILD_ROOT");
    return std::string(build_root ? build_root : ".") + "/bench/" + name;
}

// A minimal server, spawned as the host is, under the same unshare so that
// every start pays for it.
std::unique_ptr<HostProcess> spawn_minimal(const Surroundings &world, const char *binary)
{
    HostProcess::Options options;
    options.binary = bench_binary(binary);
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

// One concurrent round: its clients' calls from the go to the last answer.
struct Burst {
    double wall_ms = 0;
    double worst_p50_ms = 0;
    double worst_p99_ms = 0;
    double worker_us = 0;   // CPU time of the server's GDBus worker thread(s)
    double main_us = 0;     // CPU time of its other threads
    double worker_runs = 0; // times the worker was put on a CPU
};

// CPU time (schedstat's run time, ns precision) and times run of each thread
// of pid, by whether it is GDBus's worker ("gdbus") or another thread.
struct ThreadTimes {
    double worker_us = 0;
    double main_us = 0;
    double worker_runs = 0;
};

ThreadTimes thread_times(GPid pid)
{
    ThreadTimes times;
    g_autofree gchar *task = g_strdup_printf("/proc/%d/task", (int)pid);
    g_autoptr(GDir) dir = g_dir_open(task, 0, nullptr);
    const char *tid = nullptr;
    while (dir != nullptr && (tid = g_dir_read_name(dir)) != nullptr) {
        g_autofree gchar *comm_path = g_build_filename(task, tid, "comm", nullptr);
        g_autofree gchar *stat_path = g_build_filename(task, tid, "schedstat", nullptr);
        g_autofree gchar *comm = nullptr;
        g_autofree gchar *stat = nullptr;
        unsigned long long run_ns = 0, wait_ns = 0, runs = 0;
        if (!g_file_get_contents(comm_path, &comm, nullptr, nullptr) ||
            !g_file_get_contents(stat_path, &stat, nullptr, nullptr) ||
            sscanf(stat, "%llu %llu %llu", &run_ns, &wait_ns, &runs) != 3)
            continue;
        if (g_str_has_prefix(comm, "gdbus")) {
            times.worker_us += run_ns / 1000.0;
            times.worker_runs += runs;
        } else {
            times.main_us += run_ns / 1000.0;
        }
    }
    return times;
}

// What one server is measured on.
struct Subject {
    std::string label;
    std::string binary;             // empty: the host
    std::vector<std::string> names; // the first is its public name
    std::string get_path;
    std::string get_iface;
    // The operations capture the client by reference and are run by the measuring loops, which
    // pass a counter that the changes use to pick their value.
    Operation get;
    Operation set;
    std::vector<Operation> mixed; // one cycle of the mixed calls
    // Set anew by every start; the memory readings use the one from the last start.
    GPid pid = 0;

    std::vector<double> start_ms;     // spawn to the public name owned
    std::vector<double> start_all_ms; // spawn to every name owned
    std::vector<double> get_ms;
    std::vector<double> set_ms;
    std::vector<Burst> bursts;
    Memory idle;
    Memory after_bursts; // SETTLE_MS after the concurrent rounds
    Memory warm;
    Memory after;
    size_t calls = 0;
    std::vector<long> dirty_series; // private dirty after each tenth of the mixed calls
    std::unique_ptr<HostProcess> process;
};

// Clients, each a bench-get-load process, ready and waiting for the go.
class LoadClients
{
  public:
    ~LoadClients()
    {
        for (GSubprocess *p : processes_) {
            g_subprocess_force_exit(p);
            g_subprocess_wait(p, nullptr, nullptr);
            g_object_unref(p);
        }
        for (GDataInputStream *in : outputs_)
            g_object_unref(in);
    }

    bool spawn(size_t count, const std::string &address, const Subject &s, size_t calls)
    {
        std::string binary = bench_binary("bench-get-load");
        std::string n = std::to_string(calls);
        for (size_t i = 0; i < count; i++) {
            g_autoptr(GError) error = nullptr;
            GSubprocess *p = g_subprocess_new(
                (GSubprocessFlags)(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                &error, binary.c_str(), address.c_str(), s.names[0].c_str(), s.get_path.c_str(),
                s.get_iface.c_str(), "FriendlyName", n.c_str(), nullptr);
            if (p == nullptr)
                return fail(error->message);
            processes_.push_back(p);
            outputs_.push_back(g_data_input_stream_new(g_subprocess_get_stdout_pipe(p)));
        }
        for (GDataInputStream *in : outputs_) {
            if (read_line(in) != "ready")
                return fail("a load client did not get ready: " + last_);
        }
        return true;
    }

    // Lets them all go at once and waits for every one's figures.
    bool run(Burst *burst)
    {
        Clock::time_point start = Clock::now();
        for (GSubprocess *p : processes_) {
            GOutputStream *in = g_subprocess_get_stdin_pipe(p);
            if (!g_output_stream_write_all(in, "go\n", 3, nullptr, nullptr, nullptr) ||
                !g_output_stream_flush(in, nullptr, nullptr))
                return fail("cannot start a load client");
        }
        for (GDataInputStream *in : outputs_) {
            double all = 0, p50 = 0, p99 = 0, max = 0;
            std::string line = read_line(in);
            if (sscanf(line.c_str(), "%lf %lf %lf %lf", &all, &p50, &p99, &max) != 4)
                return fail("a load client failed: " + line);
            burst->worst_p50_ms = std::max(burst->worst_p50_ms, p50);
            burst->worst_p99_ms = std::max(burst->worst_p99_ms, p99);
        }
        burst->wall_ms = ms_since(start);
        return true;
    }

    const std::string &error() const
    {
        return error_;
    }

  private:
    std::string read_line(GDataInputStream *in)
    {
        g_autofree gchar *line = g_data_input_stream_read_line(in, nullptr, nullptr, nullptr);
        last_ = line != nullptr ? line : "(end of output)";
        return last_;
    }
    bool fail(const std::string &why)
    {
        error_ = why;
        return false;
    }

    std::vector<GSubprocess *> processes_;
    std::vector<GDataInputStream *> outputs_;
    std::string last_;
    std::string error_;
};

class SideBySide
{
  public:
    bool set_up()
    {
        // Pages of a binary just built are dirty in the page cache until
        // written back, and would count as the servers' private dirty pages.
        sync();
        if (!world_.set_up())
            return fail(world_.error);
        // UPnP disabled: a change of the friendly name is the file and the
        // signals only, with no service action.
        world_.root->write("/etc/upnp/upnp",
                           "UPNP_ENABLED='no'\nUPNP_FRIENDLYNAME='Media Player'\n");
        clock_ = std::make_unique<NameClock>(world_.client->connection());
        ready_ = std::make_unique<ReadyListener>(world_.root->path() + "/notify.sock");
        define_subjects();
        return true;
    }

    // Alternating starts; the order turns every round.
    bool measure_starts(size_t rounds)
    {
        for (size_t r = 0; r < rounds; r++) {
            for (Subject *s : turn(r)) {
                if (!start(*s, true) || !stop(*s))
                    return false;
            }
        }
        return true;
    }

    bool start_all()
    {
        for (Subject *s : all()) {
            if (!start(*s, false))
                return false;
        }
        if (!ready_->wait_ready())
            return fail("the host did not notify READY=1:\n" + product_.process->output());
        for (Subject *s : all()) {
            if (!ping(*s))
                return false;
        }
        settle();
        for (Subject *s : all()) {
            s->idle = memory_of(s->pid);
            keep_smaps(*s, "idle");
        }
        return true;
    }

    bool warm_up()
    {
        for (Subject *s : all()) {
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

    // Call by call in turn, the order turning with every call, so that a
    // burst of load elsewhere on the machine hits every server alike.
    bool measure_latency(size_t rounds)
    {
        for (size_t r = 0; r < rounds; r++) {
            for (Operation Subject::*op : {&Subject::get, &Subject::set}) {
                std::vector<double> Subject::*samples =
                    op == &Subject::get ? &Subject::get_ms : &Subject::set_ms;
                for (size_t i = 0; i < ROUND_CALLS; i++) {
                    for (Subject *s : turn(i)) {
                        if (!timed(*s, s->*op, i, s->*samples))
                            return false;
                    }
                }
            }
        }
        for (Subject *s : all()) {
            std::sort(s->get_ms.begin(), s->get_ms.end());
            std::sort(s->set_ms.begin(), s->set_ms.end());
        }
        return true;
    }

    // Many clients at once, one server at a time, the order turning every
    // round; then the memory once the servers have been idle for a moment.
    bool measure_concurrency(size_t rounds, size_t clients, size_t calls)
    {
        clients_ = clients;
        client_calls_ = calls;
        for (size_t r = 0; r < rounds; r++) {
            for (Subject *s : turn(r)) {
                LoadClients load;
                Burst burst;
                if (!load.spawn(clients, world_.bus->address(), *s, calls))
                    return fail(s->label + ": " + load.error());
                ThreadTimes before = thread_times(s->pid);
                if (!load.run(&burst))
                    return fail(s->label + ": " + load.error());
                ThreadTimes after = thread_times(s->pid);
                double gets = (double)clients * calls;
                burst.worker_us = (after.worker_us - before.worker_us) / gets;
                burst.main_us = (after.main_us - before.main_us) / gets;
                burst.worker_runs = (after.worker_runs - before.worker_runs) / gets;
                s->bursts.push_back(burst);
            }
        }
        settle();
        for (Subject *s : all()) {
            s->after_bursts = memory_of(s->pid);
            keep_smaps(*s, "after-bursts");
        }
        return true;
    }

    // MIXED_WARM_UP_CALLS untimed, then calls per server whose memory counts;
    // both in chunks that alternate between the servers.
    bool mixed_calls(size_t calls)
    {
        if (!mixed_round(MIXED_WARM_UP_CALLS, nullptr))
            return false;
        for (Subject *s : all())
            s->warm = memory_of(s->pid);
        if (!mixed_round(calls, &Subject::dirty_series))
            return false;
        for (Subject *s : all()) {
            s->calls = calls;
            s->after = memory_of(s->pid);
            keep_smaps(*s, "end");
        }
        unit_calls_ = unit_calls(world_.systemd).size();
        return true;
    }

    // Samples private dirty into series (when given) after each tenth of the calls.
    bool mixed_round(size_t calls, std::vector<long> Subject::*series)
    {
        size_t tenth = std::max<size_t>(calls / 10, 1);
        for (size_t done = 0; done < calls; done += MIXED_CHUNK) {
            size_t n = std::min(MIXED_CHUNK, calls - done);
            for (Subject *s : all()) {
                for (size_t i = 0; i < n; i++) {
                    size_t k = done + i;
                    if (!call_ok(*s, s->mixed[k % s->mixed.size()](k / s->mixed.size())))
                        return false;
                    if (series != nullptr && (k + 1) % tenth == 0)
                        (s->*series).push_back(memory_of(s->pid).dirty);
                }
            }
        }
        return true;
    }

    bool stop_all()
    {
        bool ok = true;
        for (Subject *s : all())
            ok = stop(*s) && ok;
        return ok;
    }

    void print(size_t rounds) const
    {
        g_print("\nproduct: plugin-host with the sandbox plug-in; C: minimal-server-c; "
                "C++: minimal-server\n");
        g_print("machine: %ld CPUs; sandbox root in %s (%s)%s\n", sysconf(_SC_NPROCESSORS_ONLN),
                g_get_tmp_dir(), file_system(world_.root->path()).c_str(),
                running_as_root() ? "; all under unshare --net" : "");
        g_print("%zu starts each; %zu warm-up calls of each kind, then %zu rounds of %zu reads and "
                "%zu changes each; %zu concurrent rounds of %zu clients x %zu Gets each; then "
                "%zu mixed calls each for the memory baseline and %zu more measured; %zu service "
                "actions seen\n\n",
                product_.start_ms.size(), WARM_UP_CALLS, rounds, ROUND_CALLS, ROUND_CALLS,
                product_.bursts.size(), clients_, client_calls_, MIXED_WARM_UP_CALLS,
                product_.calls, unit_calls_);
        g_print("%-44s %9s %9s %9s %7s %7s\n", "figure", "C", "C++", "product", "/C", "/C++");
        row_ms("Get FriendlyName p50, ms", &Subject::get_ms, 0.50);
        row_ms("Get FriendlyName p99, ms", &Subject::get_ms, 0.99);
        row_ms("SetFriendlyName p50, ms", &Subject::set_ms, 0.50);
        row_ms("SetFriendlyName p99, ms", &Subject::set_ms, 0.99);
        row_ms("start to public name owned p50, ms", &Subject::start_ms, 0.50);
        row_ms("start to every name owned p50, ms", &Subject::start_all_ms, 0.50);
        row_ms("start to public name owned p99, ms", &Subject::start_ms, 0.99);
        g_autofree gchar *burst_label = g_strdup_printf("%zu clients: Gets per second", clients_);
        row(
            burst_label, [this](const Subject &s) { return burst_rate(s); }, 0);
        row("  worst client's p50, ms (median)",
            [](const Subject &s) { return median_of(s.bursts, &Burst::worst_p50_ms); });
        row("  worst client's p99, ms (median)",
            [](const Subject &s) { return median_of(s.bursts, &Burst::worst_p99_ms); });
        row("  GDBus worker's CPU per Get, us (median)",
            [](const Subject &s) { return median_of(s.bursts, &Burst::worker_us); });
        row("  other threads' CPU per Get, us (median)",
            [](const Subject &s) { return median_of(s.bursts, &Burst::main_us); });
        row("  GDBus worker's runs per Get (median)",
            [](const Subject &s) { return median_of(s.bursts, &Burst::worker_runs); });
        row_kib("private dirty idle, KiB", &Memory::dirty, &Subject::idle);
        row_kib("PSS idle, KiB", &Memory::pss, &Subject::idle);
        row_kib("private dirty after the rounds, KiB", &Memory::dirty, &Subject::after_bursts);
        row_kib("private dirty at the memory baseline, KiB", &Memory::dirty, &Subject::warm);
        g_autofree gchar *after =
            g_strdup_printf("private dirty after %zu more calls, KiB", product_.calls);
        row_kib(after, &Memory::dirty, &Subject::after);
        g_autofree gchar *after_pss =
            g_strdup_printf("PSS after %zu more calls, KiB", product_.calls);
        row_kib(after_pss, &Memory::pss, &Subject::after);
        g_print("%-44s", "private dirty growth over those calls, KiB");
        for (const Subject *s : all())
            g_print(" %+9ld", s->after.dirty - s->warm.dirty);
        g_print("\n");
        for (const Subject *s : all()) {
            g_print("private dirty of %s at each tenth of those calls, KiB:", s->label.c_str());
            for (long dirty : s->dirty_series)
                g_print(" %ld", dirty);
            g_print("\n");
        }
        g_print("\nratios to C (to C++): Get p50 %s, setter p50 %s, start %s, %zu clients' Gets "
                "per second %s, private dirty idle %s\n",
                ratios(percentile(product_.get_ms, 0.5), percentile(c_.get_ms, 0.5),
                       percentile(cpp_.get_ms, 0.5))
                    .c_str(),
                ratios(percentile(product_.set_ms, 0.5), percentile(c_.set_ms, 0.5),
                       percentile(cpp_.set_ms, 0.5))
                    .c_str(),
                ratios(percentile(sorted(product_.start_ms), 0.5),
                       percentile(sorted(c_.start_ms), 0.5), percentile(sorted(cpp_.start_ms), 0.5))
                    .c_str(),
                clients_, ratios(burst_rate(product_), burst_rate(c_), burst_rate(cpp_)).c_str(),
                ratios(product_.idle.dirty, c_.idle.dirty, cpp_.idle.dirty).c_str());
    }

    const std::string &error() const
    {
        return error_;
    }

  private:
    // Idle means idle: memory is taken once the servers have had a moment
    // without calls, in which the host gives back what a burst left.
    static void settle()
    {
        test::wait_until([] { return interrupted(); }, SETTLE_MS);
    }
    static double ratio(double product, double yardstick)
    {
        return yardstick > 0 ? product / yardstick : 0;
    }
    static std::string ratios(double product, double c, double cpp)
    {
        g_autofree gchar *text =
            g_strdup_printf("%.2f (%.2f)", ratio(product, c), ratio(product, cpp));
        return text;
    }
    static std::vector<double> sorted(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v;
    }
    static double median_of(const std::vector<Burst> &bursts, double Burst::*field)
    {
        std::vector<double> v;
        for (const Burst &b : bursts)
            v.push_back(b.*field);
        return percentile(sorted(v), 0.5);
    }
    // The median round's rate over all clients.
    double burst_rate(const Subject &s) const
    {
        double ms = median_of(s.bursts, &Burst::wall_ms);
        return ms > 0 ? 1000.0 * (double)(clients_ * client_calls_) / ms : 0;
    }
    void row(const char *label, const std::function<double(const Subject &)> &figure,
             int decimals = 3) const
    {
        double c = figure(c_);
        double cpp = figure(cpp_);
        double product = figure(product_);
        g_print("%-44s ", label);
        for (double v : {c, cpp, product})
            g_print("%9.*f ", decimals, v);
        g_print("%7.2f %7.2f\n", ratio(product, c), ratio(product, cpp));
    }
    void row_ms(const char *label, std::vector<double> Subject::*samples, double p) const
    {
        row(label, [&](const Subject &s) { return percentile(sorted(s.*samples), p); });
    }
    void row_kib(const char *label, long Memory::*field, Memory Subject::*when) const
    {
        row(
            label, [&](const Subject &s) { return (double)(s.*when.*field); }, 0);
    }

    std::vector<Subject *> all()
    {
        return {&c_, &cpp_, &product_};
    }
    std::vector<const Subject *> all() const
    {
        return {&c_, &cpp_, &product_};
    }
    // All three, starting with a different one each time.
    std::vector<Subject *> turn(size_t i)
    {
        std::vector<Subject *> order = all();
        std::rotate(order.begin(), order.begin() + (long)(i % order.size()), order.end());
        return order;
    }

    void define_minimal(Subject &s, const char *label, const char *binary, const char *name)
    {
        Client &c = *world_.client;
        std::string bus_name = name;
        s.label = label;
        s.binary = binary;
        s.names = {bus_name};
        s.get_path = MINIMAL_PATH;
        s.get_iface = MINIMAL_IFACE;
        s.get = [&c, bus_name](size_t) {
            return c.get(bus_name, MINIMAL_PATH, MINIMAL_IFACE, "FriendlyName");
        };
        s.set = [&c, bus_name](size_t i) {
            return c.call(bus_name, MINIMAL_PATH, MINIMAL_IFACE, "SetFriendlyName",
                          g_variant_new("(s)", alternate(i, "Bench A", "Bench B")));
        };
        s.mixed = {s.get, s.get, s.get, s.set};
    }

    void define_subjects()
    {
        define_minimal(c_, "minimal-server-c", "minimal-server-c", MINIMAL_C_NAME);
        define_minimal(cpp_, "minimal-server", "minimal-server", MINIMAL_NAME);

        Client &c = *world_.client;
        product_.label = "plugin-host";
        product_.names = {PUBLIC_NAME, INTERNAL_NAME, LEGACY_NAME, LEGACY_NAT_NAME};
        product_.get_path = PUBLIC_PATH;
        product_.get_iface = UPNP_IFACE;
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
            guint32 min = i % 2 == 0 ? 1000 : 3000;
            return c.call(PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE, "SetPortRange",
                          g_variant_new("(uu)", min, min + 1000));
        };
        product_.mixed = {product_.get, get_nat,    get_legacy,   product_.set,
                          product_.get, get_legacy, product_.get, set_range};
    }

    bool start(Subject &s, bool timed_start)
    {
        clock_->reset();
        Clock::time_point started = Clock::now();
        bool host = s.binary.empty();
        if (host)
            s.process = world_.spawn_host(timed_start ? "" : ready_->path());
        else
            s.process = spawn_minimal(world_, s.binary.c_str());
        if (!s.process->spawned())
            return fail(s.label + ": " + s.process->spawn_error());
        double first = clock_->wait(started, {s.names[0]});
        double every = clock_->wait(started, s.names);
        if (first < 0 || every < 0)
            return fail(s.label + " did not own its names in time:\n" + s.process->output());
        // Under unshare the server is exec'd in place: the pid is its own.
        if (host && process_name(s.process->pid()) != "plugin-host")
            return fail("pid " + std::to_string(s.process->pid()) + " is not the host");
        s.pid = s.process->pid();
        if (timed_start) {
            s.start_ms.push_back(first);
            s.start_all_ms.push_back(every);
        }
        return true;
    }

    bool stop(Subject &s)
    {
        if (s.process == nullptr)
            return true;
        int status = s.process->terminate();
        std::string output = s.process->output();
        s.process.reset();
        if (status != 0)
            return fail(s.label + " exited with " + std::to_string(status) + ":\n" + output);
        return true;
    }

    // BENCH_SMAPS_DIR: where each server's /proc/PID/smaps goes at idle,
    // after the concurrent rounds and at the end, to see which mappings hold
    // the private pages.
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
        if (interrupted())
            return fail("interrupted");
        if (reply.ok)
            return true;
        std::string why = s.label + ": " + reply.describe();
        if (s.process != nullptr && !s.process->running())
            why += "\n" + s.label + " has gone:\n" + s.process->output();
        return fail(why);
    }

    bool fail(const std::string &why)
    {
        // Keeps only the latest reason, so a bad exit while stopping replaces the text of an
        // earlier failure.
        error_ = why;
        return false;
    }

    Surroundings world_;
    std::unique_ptr<NameClock> clock_;
    std::unique_ptr<ReadyListener> ready_;
    Subject c_;
    Subject cpp_;
    Subject product_;
    size_t clients_ = 0;
    size_t client_calls_ = 0;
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
    size_t clients = count_from_env("BENCH_CLIENTS", 16);
    size_t client_calls = count_from_env("BENCH_CLIENT_CALLS", 1000);
    size_t concurrent_rounds = count_from_env("BENCH_CONCURRENT_ROUNDS", 6);
    SideBySide bench;
    bool ok = bench.set_up() && bench.measure_starts(starts) && bench.start_all() &&
              bench.warm_up() && bench.measure_latency(rounds) &&
              bench.measure_concurrency(concurrent_rounds, clients, client_calls) &&
              bench.mixed_calls(calls);
    if (ok)
        bench.print(rounds);
    ok = bench.stop_all() && ok;
    if (!ok)
        g_printerr("bench-side-by-side: %s\n", bench.error().c_str());
    return ok ? 0 : 1;
}
