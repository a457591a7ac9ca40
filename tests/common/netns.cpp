/*
 * Moves the test process into a new network namespace and then runs the tests, which change links
 * there through ip(8). main() records the outcome in ready and problem before any test starts.
 * run_ip() starts one ip process and waits for it; ip() and ip_batch() prepare its arguments.
 * IpLoop runs its commands from a background shell instead and reaps that shell itself.
 */
#include "netns.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test
{

namespace
{

bool ready = false;
std::string problem;

std::string ip_binary()
{
    g_autofree gchar *found = g_find_program_in_path("ip");
    if (found != nullptr)
        return found;
    // PATH may leave out the sbin directories.
    for (const char *candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"}) {
        if (g_file_test(candidate, G_FILE_TEST_IS_EXECUTABLE))
            return candidate;
    }
    // Nothing was found: the bare name leaves it to run_ip() to report the failed start.
    return "ip";
}

} // namespace

bool netns_ready()
{
    return ready;
}

const std::string &netns_problem()
{
    return problem;
}

::testing::AssertionResult run_ip(const std::vector<std::string> &args)
{
    static const std::string binary = ip_binary();
    std::vector<char *> argv = {const_cast<char *>(binary.c_str())};
    for (const auto &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    g_autofree gchar *err = nullptr;
    g_autoptr(GError) error = nullptr;
    int status = 0;
    // The wait status is checked only after a successful start; whichever step fails sets error,
    // so the message below has one to read.
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                      nullptr, &err, &status, &error) ||
        !g_spawn_check_wait_status(status, &error)) {
        g_autofree gchar *line = g_strjoinv(" ", argv.data() + 1);
        return ::testing::AssertionFailure()
               << "ip " << line << ": " << error->message << " " << (err != nullptr ? err : "");
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ip(const std::string &command)
{
    g_auto(GStrv) words = g_strsplit(command.c_str(), " ", -1);
    std::vector<std::string> args;
    // Repeated spaces yield empty words, which are dropped. There is no quoting, so an argument
    // cannot contain a space.
    for (gchar **w = words; *w != nullptr; w++) {
        if (**w != '\0')
            args.emplace_back(*w);
    }
    return run_ip(args);
}

::testing::AssertionResult ip_batch(const std::vector<std::string> &commands)
{
    std::string text;
    for (const auto &c : commands)
        text += c + "\n";
    g_autofree gchar *path = nullptr;
    g_autoptr(GError) error = nullptr;
    int fd = g_file_open_tmp("pelo-batch-XXXXXX", &path, &error);
    if (fd < 0)
        return ::testing::AssertionFailure() << error->message;
    close(fd);
    if (!g_file_set_contents(path, text.data(), (gssize)text.size(), &error))
        return ::testing::AssertionFailure() << error->message;
    auto result = run_ip({"-batch", path});
    g_unlink(path);
    return result;
}

IpLoop::IpLoop(const std::vector<std::string> &commands, int rounds)
{
    // In the script $0 is the ip binary, handed over after the script text. For 2 rounds of "link
    // set a0 up" it reads: i=0; while [ $i -lt 2 ]; do "$0" link set a0 up || exit 1; i=$((i+1));
    // done.
    std::string body;
    for (const auto &c : commands)
        body += c.rfind("sleep ", 0) == 0 ? c + "; " : "\"$0\" " + c + " || exit 1; ";
    std::string script = rounds > 0 ? "i=0; while [ $i -lt " + std::to_string(rounds) + " ]; do " +
                                          body + "i=$((i+1)); done"
                                    : "while :; do " + body + "done";
    static const std::string binary = ip_binary();
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), binary.c_str(), nullptr};
    GPid pid = 0;
    if (g_spawn_async(nullptr, const_cast<char **>(argv), nullptr,
                      (GSpawnFlags)(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                      nullptr, nullptr, &pid, nullptr))
        pid_ = pid;
}

IpLoop::~IpLoop()
{
    if (pid_ <= 0)
        return;
    // Signals the shell alone; an ip or sleep it is running ends by itself. The wait leaves no
    // zombie behind.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

bool IpLoop::done()
{
    if (pid_ <= 0)
        return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_)
        return false;
    status_ = status;
    // Forgetting the pid keeps later calls and the destructor from waiting for, or signalling, a
    // process number that may have been reused.
    pid_ = -1;
    return true;
}

} // namespace test

int main(int argc, char **argv)
{
    // Before any thread exists: the namespace belongs to the calling thread, and
    // every ip(8) child inherits it.
    if (geteuid() != 0) {
        test::problem = "not running as root";
    } else if (unshare(CLONE_NEWNET) != 0) {
        test::problem = std::string("unshare(CLONE_NEWNET): ") + g_strerror(errno);
    } else if (!test::run_ip({"link", "set", "lo", "up"})) {
        test::problem = "cannot bring lo up in the new namespace";
    } else {
        test::ready = true;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
