// Service control against a stand-in service manager on a private bus.

#include "tavrel.h"
#include "tavrel_private.h"
#include "test_bus.h"
#include "test_support.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

namespace
{

constexpr const char *kManager = "org.freedesktop.systemd1.Manager";

// Answers like the stand-in's own StartUnit: the job ends with "done".
std::string job_code(const char *result, const char *extra = "")
{
    // The returned text is Python that the mock runs as the method's body: args[0] is the unit
    // name the caller sent, and ret becomes the reply. The signal goes out before the body
    // returns, so JobRemoved is on the bus ahead of the reply naming job 9. Whatever is in extra
    // runs first, so signals it emits come earlier still.
    return std::string(extra) +
           "self.EmitSignal('org.freedesktop.systemd1.Manager', 'JobRemoved', 'uoss', "
           "[9, '/org/freedesktop/systemd1/Job/9', args[0], '" +
           result + "'])\nret = '/org/freedesktop/systemd1/Job/9'\n";
}

// Tells whether call() dispatched the default main context. An idle source is queued there first,
// so any iteration of that context during the call would run it and set ran. The call's own
// success is checked here as well, which leaves callers to judge only the returned flag.
bool host_context_ran(const std::function<gboolean()> &call)
{
    bool ran = false;
    guint id = g_idle_add(
        [](gpointer data) -> gboolean {
            *static_cast<bool *>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &ran);
    EXPECT_TRUE(call());
    // A source that ran has already removed itself, and removing its id again would make GLib
    // complain. One that did not run must go now, because it holds the address of a local
    // variable.
    if (!ran)
        g_source_remove(id);
    return ran;
}

class Tavrel : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its private bus. The export has to come before the first call under test, which looks
        // for the system bus by itself.
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        bus_.export_as_system_bus();
    }
    // An empty manager whose methods each test scripts.
    test::DbusMock *scripted_manager()
    {
        test::DbusMock *mock =
            bus_.start_mock("org.freedesktop.systemd1", "/org/freedesktop/systemd1", kManager);
        // ASSERT_NE cannot be used in a function that returns a value, so this only records the
        // failure. Each caller therefore asserts on the returned pointer before using it.
        EXPECT_NE(mock, nullptr) << bus_.error();
        return mock;
    }
    test::PrivateBus bus_;
};

TEST_F(Tavrel, EveryActionRunsItsJobWithoutDispatchingTheCallersLoop)
{
    // StartUnit and StopUnit are the template's own, while RestartUnit and ReloadUnit are scripted
    // below to end their jobs in the same way.
    test::DbusMock *systemd = bus_.start_template("systemd");
    ASSERT_NE(systemd, nullptr) << bus_.error();
    g_autoptr(GVariant) added = systemd->call("org.freedesktop.DBus.Mock", "AddMockUnit",
                                              g_variant_new("(s)", "upnp.service"));
    ASSERT_NE(added, nullptr) << systemd->last_error();
    // The stand-in has no Subscribe: that must not matter.
    ASSERT_TRUE(systemd->add_method(kManager, "RestartUnit", "ss", "o", job_code("done")));
    ASSERT_TRUE(systemd->add_method(kManager, "ReloadUnit", "ss", "o", job_code("done")));

    struct Case {
        gboolean (*call)(const char *, GError **);
        const char *method;
    } cases[] = {
        {tavrel_start_service, "StartUnit"},
        {tavrel_stop_service, "StopUnit"},
        {tavrel_restart_service, "RestartUnit"},
        {tavrel_reload_service, "ReloadUnit"},
    };
    for (const auto &c : cases) {
        // Without this, the log read below would still hold the previous actions, and a match
        // could come from an earlier round.
        systemd->clear_calls();
        g_autoptr(GError) error = nullptr;
        // False is the wanted answer: the call blocks until its job ends, yet leaves the caller's
        // sources undispatched. The failure text on the next line reads error->message only when
        // error is set, since gtest evaluates streamed operands only on failure.
        EXPECT_FALSE(host_context_ran([&] { return c.call("upnp", &error); })) << c.method;
        EXPECT_EQ(error, nullptr) << c.method << ": " << error->message;

        g_autoptr(GVariant) calls = systemd->raw_calls();
        ASSERT_NE(calls, nullptr);
        g_autofree gchar *printed = g_variant_print(calls, FALSE);
        // The caller passes "upnp", and the manager must receive the full unit name with the mode
        // "replace". For the first case the text searched for is 'StartUnit', [<'upnp.service'>,
        // <'replace'>], where the angle brackets are GVariant's notation for a boxed value.
        std::string expected = std::string("'") + c.method + "', [<'upnp.service'>, <'replace'>]";
        EXPECT_NE(std::string(printed).find(expected), std::string::npos) << printed;
    }
}

TEST_F(Tavrel, SubscribesBeforeAskingAndCatchesAJobThatEndsAtOnce)
{
    test::DbusMock *manager = scripted_manager();
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(manager->add_method(kManager, "Subscribe", "", "", ""));
    // The job's end is signalled before the reply that names the job.
    ASSERT_TRUE(manager->add_method(kManager, "StartUnit", "ss", "o", job_code("done")));

    // A missed signal shows as a time-out, well before the test's own.
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(tavrel_run_job("StartUnit", "upnp", 10000, &error)) << error->message;
    // The whole list is compared, so both the order and the absence of further calls are checked.
    // Subscribing after StartUnit would leave a gap in which the end of a quick job could go
    // unheard.
    EXPECT_EQ(manager->calls(), (std::vector<std::string>{"Subscribe", "StartUnit"}));
}

TEST_F(Tavrel, JobOutcomesAndRefusals)
{
    test::DbusMock *manager = scripted_manager();
    ASSERT_NE(manager, nullptr);
    // Emitted ahead of our own job's signal, with another path, unit and result. Code that took
    // the first JobRemoved it saw would report "failed" here instead of success.
    const std::string other_job_failed =
        "self.EmitSignal('org.freedesktop.systemd1.Manager', 'JobRemoved', 'uoss', "
        "[3, '/org/freedesktop/systemd1/Job/3', 'other.service', 'failed'])\n";

    // error_code and message are read only when ok is false. The message is the expected beginning
    // of the text, not necessarily all of it.
    struct Case {
        const char *what;
        std::string code;
        bool ok;
        int error_code;
        const char *message;
    } cases[] = {
        {"job failed", job_code("failed"), false, TAVREL_ERROR_FAILED,
         "Job for upnp.service (start) finished with result \"failed\""},
        {"job dependency", job_code("dependency"), false, TAVREL_ERROR_FAILED,
         "Job for upnp.service (start) finished with result \"dependency\""},
        {"another job's end is not ours", job_code("done", other_job_failed.c_str()), true, 0, ""},
        {"unit refused",
         "raise dbus.exceptions.DBusException('Unit upnp.service not found.', "
         "name='org.freedesktop.systemd1.NoSuchUnit')",
         false, TAVREL_ERROR_NO_MANAGER,
         "Cannot start upnp.service: the service manager refused: Unit upnp.service not found."},
        {"answer of the wrong type", "ret = 'x'", false, TAVREL_ERROR_NO_MANAGER,
         "Cannot start upnp.service: the service manager refused: "},
    };
    for (const auto &c : cases) {
        // Each round registers StartUnit afresh with the script of its case. Subscribe is not
        // scripted, so these outcomes also hold without it.
        ASSERT_TRUE(manager->add_method(kManager, "StartUnit", "ss", "o", c.code)) << c.what;
        g_autoptr(GError) error = nullptr;
        EXPECT_EQ(tavrel_start_service("upnp", &error), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(error, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(error, nullptr) << c.what;
        EXPECT_TRUE(g_error_matches(error, TAVREL_ERROR, c.error_code)) << c.what;
        // rfind with position 0 can match only at the start, so 0 means "begins with". The
        // wrong-type case needs this, because what follows "refused: " is left open there.
        EXPECT_EQ(std::string(error->message).rfind(c.message, 0), 0u)
            << c.what << ": " << error->message;
    }
}

TEST_F(Tavrel, AJobThatNeverEndsTimesOut)
{
    test::DbusMock *manager = scripted_manager();
    ASSERT_NE(manager, nullptr);
    // The reply names job 5 but no JobRemoved follows, so only the time limit can end the wait.
    ASSERT_TRUE(manager->add_method(kManager, "StopUnit", "ss", "o",
                                    "ret = '/org/freedesktop/systemd1/Job/5'"));
    g_autoptr(GError) error = nullptr;
    // The limit is in milliseconds and is quoted in the message, so this number and the text
    // expected below must change together.
    EXPECT_FALSE(tavrel_run_job("StopUnit", "upnp", 200, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, TAVREL_ERROR, TAVREL_ERROR_TIMED_OUT));
    EXPECT_STREQ(error->message, "Job for upnp.service (stop) did not finish within 200 ms");
}

TEST_F(Tavrel, NoServiceManagerFailsAtOnce)
{
    // A generous limit: only an immediate refusal gives NO_MANAGER rather than TIMED_OUT.
    g_autoptr(GError) error = nullptr;
    // No mock was started on the fixture's bus, so the connection works but nobody owns the
    // manager's name.
    EXPECT_FALSE(tavrel_run_job("RestartUnit", "upnp", 60000, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, TAVREL_ERROR, TAVREL_ERROR_NO_MANAGER)) << error->message;
    EXPECT_STREQ(error->message,
                 "Cannot restart upnp.service: no service manager on the system bus");
}

// One asynchronous call's outcome, delivered on the test's main context.
struct Outcome {
    bool done = false;
    gboolean ok = FALSE;
    GError *error = nullptr;
    // Frees the error also when a failed ASSERT leaves the test early. The call under test holds
    // this object's address, so the object has to live until the callback has run.
    ~Outcome()
    {
        g_clear_error(&error);
    }
};

void on_outcome(GObject *, GAsyncResult *result, gpointer data)
{
    auto *outcome = static_cast<Outcome *>(data);
    // The finish call hands over both the result and the error. The Outcome owns that error from
    // here on.
    outcome->ok = tavrel_service_finish(result, &outcome->error);
    outcome->done = true;
}

TEST_F(Tavrel, AnAsynchronousWaitEndsWhenTheManagerLeavesOrTheCallerCancels)
{
    test::DbusMock *manager = scripted_manager();
    ASSERT_NE(manager, nullptr);
    // Accepted and named, never ended.
    ASSERT_TRUE(manager->add_method(kManager, "StartUnit", "ss", "o",
                                    "ret = '/org/freedesktop/systemd1/Job/4'"));
    // True once the latest recorded call is StartUnit, meaning the request has reached the
    // manager. The emptiness check comes first because back() on an empty vector is undefined.
    auto asked = [&] {
        std::vector<std::string> calls = manager->calls();
        return !calls.empty() && calls.back() == "StartUnit";
    };

    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    Outcome cancelled;
    tavrel_run_job_async(TAVREL_ACTION_START, "upnp", 60000, cancellable, on_outcome, &cancelled);
    EXPECT_FALSE(cancelled.done);
    ASSERT_TRUE(test::wait_until(asked, 10000));
    // Cancelling only after the request was seen puts the cancellation in the wait for the job,
    // rather than before anything was sent.
    g_cancellable_cancel(cancellable);
    ASSERT_TRUE(test::wait_until([&] { return cancelled.done; }, 10000));
    EXPECT_FALSE(cancelled.ok);
    ASSERT_NE(cancelled.error, nullptr);
    // Cancellation is reported in GIO's own error domain, unlike the other failures here, which
    // use TAVREL_ERROR.
    EXPECT_TRUE(g_error_matches(cancelled.error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
    EXPECT_STREQ(cancelled.error->message, "Stopped waiting for the job for upnp.service (start)");

    // The first half left StartUnit as the last recorded call, so asked() would be true at once
    // and the mock could be stopped before the second request arrived.
    manager->clear_calls();
    Outcome left;
    tavrel_run_job_async(TAVREL_ACTION_START, "upnp", 60000, nullptr, on_outcome, &left);
    ASSERT_TRUE(test::wait_until(asked, 10000));
    // Stopping the mock takes its name off the bus while the job is pending. With no cancellable
    // passed, that loss is what has to end the wait, well inside the 60000 ms limit.
    ASSERT_TRUE(bus_.stop_mock(manager));
    // Far sooner than the job's own limit.
    ASSERT_TRUE(test::wait_until([&] { return left.done; }, 10000));
    ASSERT_NE(left.error, nullptr);
    EXPECT_TRUE(g_error_matches(left.error, TAVREL_ERROR, TAVREL_ERROR_NO_MANAGER));
    EXPECT_STREQ(left.error->message,
                 "Job for upnp.service (start) lost: the service manager left the bus");
}

TEST(TavrelWithoutBus, AsynchronousRefusalsComeFromTheMainContext)
{
    Outcome outcome;
    tavrel_service_async(TAVREL_ACTION_STOP, "up/np", nullptr, on_outcome, &outcome);
    // Never from inside the call: callers may hold state they update after it.
    EXPECT_FALSE(outcome.done);
    ASSERT_TRUE(test::wait_until([&] { return outcome.done; }, 10000));
    EXPECT_FALSE(outcome.ok);
    ASSERT_NE(outcome.error, nullptr);
    // The rejected name appears only in quotes, without ".service", because no unit name is formed
    // from it.
    EXPECT_STREQ(outcome.error->message, "Cannot stop: invalid service name \"up/np\"");
}

TEST(TavrelWithoutBus, NoSystemBusFailsAtOnce)
{
    g_autofree gchar *dir = g_dir_make_tmp("tavrel-nobus-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    // The directory is new and empty, so nothing listens at this path and connecting fails
    // straight away.
    std::string address = std::string("unix:path=") + dir + "/missing";
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(tavrel_reload_service("upnp", &error));
    // Undone before the assertions, since a fatal one would return early and leave the address set
    // for later tests in this process.
    g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    g_rmdir(dir);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, TAVREL_ERROR, TAVREL_ERROR_NO_BUS)) << error->message;
    EXPECT_EQ(std::string(error->message)
                  .rfind("Cannot reload upnp.service: no connection to the system bus: ", 0),
              0u)
        << error->message;
}

TEST(TavrelWithoutBus, ABusThatNeverAnswersFailsWithinTheLimit)
{
    test::SilentBus silent;
    ASSERT_FALSE(silent.address().empty());
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", silent.address().c_str(), TRUE);

    g_autoptr(GError) error = nullptr;
    // The limit has to cover connecting too, not just the job. The result is NO_BUS rather than
    // TIMED_OUT, because no job had been requested when the time ran out.
    EXPECT_FALSE(tavrel_run_job("StartUnit", "upnp", 200, &error));
    g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, TAVREL_ERROR, TAVREL_ERROR_NO_BUS)) << error->message;
    EXPECT_STREQ(error->message,
                 "Cannot start upnp.service: no connection to the system bus: the bus did not "
                 "answer");
}

TEST(TavrelWithoutBus, RejectsBadServiceNamesBeforeAnyCall)
{
    // A null name is shown as "(none)", which keeps it apart from the empty string. The newline
    // must come out as a backslash and an n, so that a bad name cannot break the message into two
    // lines.
    struct Case {
        const char *name;
        const char *message;
    } cases[] = {
        {nullptr, "Cannot start: invalid service name \"(none)\""},
        {"", "Cannot start: invalid service name \"\""},
        {"up/np", "Cannot start: invalid service name \"up/np\""},
        {"up np", "Cannot start: invalid service name \"up np\""},
        {"upnp\n", "Cannot start: invalid service name \"upnp\\n\""},
    };
    for (const auto &c : cases) {
        g_autoptr(GError) error = nullptr;
        EXPECT_FALSE(tavrel_start_service(c.name, &error));
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, TAVREL_ERROR, TAVREL_ERROR_FAILED));
        EXPECT_STREQ(error->message, c.message);
    }
    // Every character is acceptable by itself, so only the length can be the reason for the
    // refusal. With ".service" added, the name would be 250 + 8 = 258 characters.
    std::string too_long(250, 'a');
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(tavrel_start_service(too_long.c_str(), &error));
    EXPECT_TRUE(g_error_matches(error, TAVREL_ERROR, TAVREL_ERROR_FAILED));
}

} // namespace
