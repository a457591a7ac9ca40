// plugin-host against a stand-in plug-in: the order of the operations, the
// log format, shutdown on signals, readiness notification and bad arguments.

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

#include "harness.h"
#include "test_support.h"

namespace
{

using e2e::HostProcess;
using e2e::NotifySocket;

// BUILD_ROOT has to be in the environment: g_getenv returns null for an unset variable, and a
// std::string cannot be built from null.
std::string fake_plugin(bool with_entry = true)
{
    return std::string(g_getenv("BUILD_ROOT")) + "/tests/e2e/" +
           (with_entry ? "libfake-plugin.so" : "libfake-plugin-without-entry.so");
}

// getline drops the newline and still returns a last line that has none, so "a\nb" gives two lines
// and empty text gives none.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The lines that the stand-in's operations print, in order.
std::vector<std::string> operations(const std::string &text)
{
    std::vector<std::string> out;
    for (const auto &line : lines_of(text)) {
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test. The prefix is 15 characters long, so "message: fake: stop" is stored as "stop".
        if (line.rfind("message: fake: ", 0) == 0)
            out.push_back(line.substr(15));
    }
    return out;
}

HostProcess::Options fake_options(std::vector<std::pair<std::string, std::string>> env = {})
{
    HostProcess::Options options;
    options.plugin = fake_plugin();
    options.isolate_network = false;
    options.env = std::move(env);
    return options;
}

TEST(Host, RunsThePluginsOperationsInOrderAndLogsEachLevel)
{
    // With the variable set but empty the debug line must stay hidden, while the info line below
    // is still expected.
    HostProcess host(fake_options({{"G_MESSAGES_DEBUG", ""}}));
    ASSERT_TRUE(host.spawned()) << host.spawn_error();
    // The last line that start() logs.
    ASSERT_TRUE(host.wait_for_line("warning: a structured line")) << host.output();
    // The plug-in's text comes through verbatim, with its level named.
    for (const char *line :
         {"error: [UPnP] an error line, 42%", "warning: [UPnP] a warning line",
          "info: [UPnP] an info line", "warning: FakeDomain: a line with a domain",
          "warning: a structured line"})
        EXPECT_TRUE(host.has_line(line)) << line << "\n" << host.output();
    EXPECT_EQ(host.output().find("a debug line"), std::string::npos) << host.output();

    // The teardown lines are printed on the way out, so the list of operations is complete only
    // after the host has ended.
    EXPECT_EQ(host.terminate(), 0) << host.output();
    EXPECT_EQ(operations(host.output()),
              (std::vector<std::string>{"host_data given", "dbus_setup", "start", "dbus_teardown",
                                        "stop"}));
}

// Started without G_SLICE (the unit sets it; a hand start does not), the host
// runs itself again with it, under its own name for ps and the journal.
TEST(Host, StartsItselfAgainWithoutSliceMagazinesUnderItsOwnName)
{
    HostProcess::Options options = fake_options();
    options.unset_env = {"G_SLICE"};
    HostProcess host(options);
    ASSERT_TRUE(host.spawned()) << host.spawn_error();
    ASSERT_TRUE(host.wait_for_line("warning: a structured line")) << host.output();

    // The paths use the pid that was spawned. The checks therefore hold only if the host replaces
    // itself in place; a restart as a child process would leave the old environment under this
    // pid.
    g_autofree gchar *comm_path = g_strdup_printf("/proc/%d/comm", (int)host.pid());
    g_autofree gchar *environ_path = g_strdup_printf("/proc/%d/environ", (int)host.pid());
    g_autofree gchar *comm = NULL;
    g_autofree gchar *environ_text = NULL;
    gsize environ_length = 0;
    ASSERT_TRUE(g_file_get_contents(comm_path, &comm, NULL, NULL));
    ASSERT_TRUE(g_file_get_contents(environ_path, &environ_text, &environ_length, NULL));
    // The kernel takes this name from the file given to exec and ends it with a newline here. A
    // restart through /proc/self/exe, for example, would read "exe" unless the name were set
    // again.
    EXPECT_STREQ(comm, "plugin-host\n");
    // Entries in environ are separated by NUL bytes, so the length is passed on; without it the
    // string would end after the first variable.
    std::string environment(environ_text, environ_length);
    // The NUL in the searched text pins the end of the value, so a longer value that merely begins
    // with always-malloc does not match.
    EXPECT_NE(environment.find(std::string("G_SLICE=always-malloc") + '\0'), std::string::npos);
    EXPECT_EQ(host.terminate(), 0) << host.output();
}

TEST(Host, ShowsDebugLinesWhenAskedFor)
{
    HostProcess host(fake_options({{"G_MESSAGES_DEBUG", "all"}}));
    ASSERT_TRUE(host.spawned()) << host.spawn_error();
    EXPECT_TRUE(host.wait_for_line("debug: [UPnP] a debug line")) << host.output();
    EXPECT_TRUE(host.wait_for_line("debug: plugin-host: plug-in ready")) << host.output();
    EXPECT_EQ(host.terminate(), 0);
}

TEST(Host, StopsCleanlyOnInterruptAndTerminate)
{
    struct Case {
        int signal;
        // This case is requested through FAKE_SIGNAL_IN_TEARDOWN, which is set for the third run
        // alone.
        bool again_in_teardown; // must neither kill the host nor tear down twice
    };
    for (const Case &c : {Case{SIGINT, false}, Case{SIGTERM, false}, Case{SIGINT, true}}) {
        SCOPED_TRACE(std::to_string(c.signal) + (c.again_in_teardown ? " twice" : ""));
        std::vector<std::pair<std::string, std::string>> env;
        if (c.again_in_teardown)
            env.emplace_back("FAKE_SIGNAL_IN_TEARDOWN", "1");
        HostProcess host(fake_options(env));
        // The signal waits for start, since the expected list below includes it and an earlier
        // signal could cut the sequence short.
        ASSERT_TRUE(host.wait_for_line("message: fake: start")) << host.output();
        kill(host.pid(), c.signal);
        EXPECT_EQ(host.wait_exit(), 0) << host.output();
        // The whole list is compared, so a second teardown would show up as an extra dbus_teardown
        // and fail.
        std::vector<std::string> ops = operations(host.output());
        EXPECT_EQ(ops, (std::vector<std::string>{"host_data given", "dbus_setup", "start",
                                                 "dbus_teardown", "stop"}));
    }
}

TEST(Host, RefusesWhatItCannotRun)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        // Empty args are not enough to ask for this, because fake_options has already filled in a
        // plug-in.
        bool no_argument;
        // 2 stands for a wrong command line, 1 for a plug-in that cannot be loaded or used.
        int status;
        // Only the beginning is compared, as the loader's own error text follows in several cases.
        // In the last case the plug-in's line comes first: its entry point has run before the
        // missing operation is noticed.
        std::string output_prefix;
        std::vector<std::pair<std::string, std::string>> env = {};
    };
    const std::string missing = "/nonexistent/libnothing.so";
    const std::vector<Case> cases = {
        {"no argument", {}, true, 2, "usage: "},
        {"two arguments", {fake_plugin(), "extra"}, false, 2, "usage: "},
        {"missing library", {missing}, false, 1, "plugin-host: cannot load " + missing + ": "},
        {"not a library", {"/etc/hostname"}, false, 1, "plugin-host: cannot load /etc/hostname: "},
        {"no entry point",
         {fake_plugin(false)},
         false,
         1,
         "plugin-host: " + fake_plugin(false) + " has no create_plugin: "},
        {"an operation left out",
         {fake_plugin()},
         false,
         1,
         "message: fake: host_data given\nplugin-host: " + fake_plugin() +
             " did not provide the operation stop\n",
         {{"FAKE_LEAVE_OUT_STOP", "1"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostProcess::Options options = fake_options(c.env);
        options.extra_args = c.args;
        options.no_plugin_argument = c.no_argument;
        HostProcess host(options);
        EXPECT_EQ(host.wait_exit(), c.status) << host.output();
        EXPECT_EQ(host.output().rfind(c.output_prefix, 0), 0u) << host.output();
    }
}

TEST(Host, TellsTheServiceManagerWhenReadyAndWhenStopping)
{
    for (bool abstract : {true, false}) {
        SCOPED_TRACE(abstract ? "abstract socket" : "socket path");
        NotifySocket notify(abstract);
        ASSERT_TRUE(notify.bound());
        HostProcess host(fake_options({{"NOTIFY_SOCKET", notify.env_value()}}));
        ASSERT_TRUE(test::wait_until([&] { return !notify.messages().empty(); }, 10000))
            << host.output();
        EXPECT_EQ(notify.messages(), std::vector<std::string>{"READY=1"});
        EXPECT_EQ(host.terminate(), 0) << host.output();
        // The result is not checked, because the comparison below fails with the messages that did
        // arrive if the second one is missing.
        test::wait_until([&] { return notify.messages().size() >= 2; }, 2000);
        EXPECT_EQ(notify.messages(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
    }
}

} // namespace
