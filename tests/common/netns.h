#pragma once

// Tests against real netlink. The executable's main() (netns.cpp) moves the
// process into a network namespace of its own before anything else runs, so
// the tests only ever see and change links they made themselves. Without root
// there is no namespace, and the tests that need one skip.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test
{

bool netns_ready();
// Why there is no namespace.
const std::string &netns_problem();

// ip(8) with these arguments, inside the namespace.
::testing::AssertionResult run_ip(const std::vector<std::string> &args);
// "addr add 10.0.0.2/24 dev a0": the words of one ip(8) command line.
::testing::AssertionResult ip(const std::string &command);
// Many commands in one ip(8) process, so the kernel emits them back to back.
::testing::AssertionResult ip_batch(const std::vector<std::string> &commands);

// ip(8) once per command, in order, `rounds` times (0: until stopped), run by
// a shell in the background while the caller goes on: each change reaches the
// kernel on its own, at the pace of real tools. A command "sleep SECONDS"
// pauses instead. Killed by the destructor.
class IpLoop
{
  public:
    IpLoop(const std::vector<std::string> &commands, int rounds);
    ~IpLoop();
    IpLoop(const IpLoop &) = delete;
    IpLoop &operator=(const IpLoop &) = delete;

    bool started() const
    {
        return pid_ > 0;
    }
    // The shell has exited (reaped here); exit_ok() says whether every command succeeded.
    bool done();
    bool exit_ok() const
    {
        return status_ == 0;
    }

  private:
    int pid_ = -1;
    int status_ = -1;
};

} // namespace test
