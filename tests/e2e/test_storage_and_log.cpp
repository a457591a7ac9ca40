// Faults at the edge of storage and logging, against the real plugin-host with
// the sandbox plug-in on a private system bus: a host killed in the middle of
// its writes, and callers' text that tries to forge log lines. The sandbox
// root lies under TMPDIR, which must be disk-backed for writes to take long
// enough to be cut short (on tmpfs the kills rarely land inside one).

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <time.h>

#include <csignal>
#include <set>
#include <utility>

#include "harness.h"
#include "host_test.h"
#include "test_support.h"

namespace
{

using namespace e2e;

const char *const CONFIG_DIR = "/etc/upnp";

class StorageAndLog : public HostTest
{
  protected:
    void SetUp() override
    {
        World world;
        world.other_users = false;
        world.device_info = "{'ProdShortName': 'X1'}";
        // Both disabled: setters only write, and no service action stands
        // between the writes for a kill to land in.
        world.upnp = "UPNP_ENABLED='no'\nUPNP_FRIENDLYNAME='Lobby'";
        ASSERT_NO_FATAL_FAILURE(set_up_world(world));
    }
};

// Setter calls kept in flight on the public object until stopped. Ranges
// alternate, so that half of one range with half of the other would show
// (3000..2000 or 1000..4000).
class Storm
{
  public:
    explicit Storm(GDBusConnection *connection) : connection_(connection) {}
    ~Storm()
    {
        stop();
    }
    void start(int in_flight)
    {
        for (int i = 0; i < in_flight; i++)
            send();
    }
    // Waits for every call still out, so that no reply outlives this object.
    void stop()
    {
        stopped_ = true;
        test::wait_until([this] { return outstanding_ == 0; }, 15000);
    }
    int replies() const
    {
        return replies_;
    }

  private:
    void send()
    {
        const int turn = sent_++;
        // Two ranges, one name: A B name A B name ...; names alternate too.
        const bool range = turn % 3 != 2;
        const bool first = range ? turn % 3 == 0 : (turn / 3) % 2 == 0;
        GVariant *params = range ? g_variant_new("(uu)", first ? 1000 : 3000, first ? 2000 : 4000)
                                 : g_variant_new("(s)", first ? "Storm A" : "Storm B");
        outstanding_++;
        g_dbus_connection_call(connection_, PUBLIC_NAME, PUBLIC_PATH,
                               range ? NAT_IFACE : UPNP_IFACE,
                               range ? "SetPortRange" : "SetFriendlyName", params, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, on_reply, this);
    }
    static void on_reply(GObject *source, GAsyncResult *result, gpointer data)
    {
        auto *self = static_cast<Storm *>(data);
        g_autoptr(GVariant) reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        self->outstanding_--;
        if (reply != nullptr)
            self->replies_++;
        if (!self->stopped_)
            self->send();
    }

    GDBusConnection *connection_;
    int sent_ = 0;
    int outstanding_ = 0;
    int replies_ = 0;
    bool stopped_ = false;
};

// Kills a process at a set time from a timer thread of its own. The test's main
// loop wakes up at the host's replies, so a kill sent from there would always
// land at the same point of the host's work.
class KillTimer
{
  public:
    KillTimer(GPid pid, gint64 after_us)
    {
        struct sigevent event = {};
        event.sigev_notify = SIGEV_THREAD;
        event.sigev_notify_function = fire;
        event.sigev_value.sival_int = pid;
        armed_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
        struct itimerspec when = {};
        when.it_value.tv_sec = after_us / G_USEC_PER_SEC;
        when.it_value.tv_nsec = (after_us % G_USEC_PER_SEC) * 1000;
        armed_ = armed_ && timer_settime(timer_, 0, &when, nullptr) == 0;
    }
    ~KillTimer()
    {
        timer_delete(timer_);
    }
    KillTimer(const KillTimer &) = delete;
    KillTimer &operator=(const KillTimer &) = delete;
    bool armed() const
    {
        return armed_;
    }

  private:
    static void fire(union sigval value)
    {
        kill((pid_t)value.sival_int, SIGKILL);
    }
    timer_t timer_ = {};
    bool armed_ = false;
};

std::pair<guint32, guint32> served_range(Client &client)
{
    Reply reply = client.get(PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE, "PortRange");
    if (!reply.ok || !g_variant_is_of_type(reply.value.get(), G_VARIANT_TYPE("(uu)")))
        return {0, 0};
    guint32 min = 0, max = 0;
    g_variant_get(reply.value.get(), "(uu)", &min, &max);
    return {min, max};
}

// Each round kills the host at another moment of the storm; the next start
// must find only the two settings files and serve a range that one call set.
TEST_F(StorageAndLog, KillDuringSetterStormLeavesOnlyTheSettingsFiles)
{
    const std::set<std::string> settings_files = {"nat_traversal", "upnp"};
    const std::set<std::pair<guint32, guint32>> whole_ranges = {
        {32768, 65535}, {1000, 2000}, {3000, 4000}};
    const int min_rounds = 12, max_rounds = 30;
    int rounds_with_leftovers = 0;
    for (int round = 0; round <= max_rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(start_host());
        EXPECT_EQ(test::list_dir(root_.at(CONFIG_DIR)), settings_files);
        auto range = served_range(*client_);
        EXPECT_TRUE(whole_ranges.count(range)) << "served " << range.first << ".." << range.second;
        if (round == max_rounds || (round >= min_rounds && rounds_with_leftovers > 0))
            break;

        Storm storm(client_->connection());
        storm.start(8);
        ASSERT_TRUE(test::wait_until([&] { return storm.replies() >= 2; }, 10000))
            << host_->output();
        // Offsets apart by a prime number of microseconds: each round stops
        // the host at another point of its writes.
        KillTimer killer(host_->pid(), 2000 + (round * 7919) % 20000);
        ASSERT_TRUE(killer.armed());
        EXPECT_EQ(host_->wait_exit(), -1);
        ASSERT_FALSE(host_->running()) << "the kill did not come";
        storm.stop();
        if (test::list_dir(root_.at(CONFIG_DIR)) != settings_files)
            rounds_with_leftovers++;
    }
    // Otherwise no kill landed inside a write and nothing above was tested.
    EXPECT_GT(rounds_with_leftovers, 0);
    EXPECT_EQ(host_->terminate(), 0) << host_->output();
}

TEST_F(StorageAndLog, CallersCannotForgeLogLines)
{
    const std::string reason = "warning: [UPnP] Friendlyname contains control characters, ";
    const std::pair<std::string, std::string> cases[] = {
        {"a\nerror: [UPnP] forged", "\\n"},
        {"a\rforged", "\\r"},
        {"\x1b[31mred", "\\x1b"},
    };
    start_host();
    for (const auto &[name, shown] : cases) {
        SCOPED_TRACE(test::printable(name));
        const size_t seen = host_->output().size();
        Reply reply = client_->call(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "SetFriendlyName",
                                    g_variant_new("(s)", name.c_str()));
        EXPECT_EQ(reply.error_name, "org.freedesktop.DBus.Error.InvalidArgs") << reply.describe();
        const std::string last = "warning: [UPnP] Friendlyname is invalid\n";
        EXPECT_TRUE(test::wait_until(
            [&] { return host_->output().find(last, seen) != std::string::npos; }));
        const std::string added = host_->output().substr(seen);
        // The call's two messages, each whole on its own line, and nothing else.
        EXPECT_EQ(added, reason + shown + "\n" + last) << test::printable(added);
    }
    EXPECT_EQ(host_->terminate(), 0) << host_->output();
}

} // namespace
