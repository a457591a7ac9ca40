#pragma once

// Shared set-up of the manager tests: a sandbox with both configuration files,
// the fakes of libtavrel and libpelo, and recorders for the change callbacks.

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_pelo.h"
#include "fake_tavrel.h"
#include "test_support.h"
#include "upnp_log.h"

namespace mtest
{

extern const char UPNP_CONFIG[]; // UPnP disabled, a valid friendly name
extern const char NAT_CONFIG[];  // NAT enabled, 32768..65535, router 192.168.1.1
extern const char UPNP_PATH[];
extern const char NAT_PATH[];
extern const char OPTIONS_PATH[];
extern const char MARKER[]; // stands in a file to show that nobody rewrote it

// One call of a recording callback.
struct Note {
    std::vector<int> ids;
    size_t service_calls_before; // libtavrel calls made when the callback ran
    guint min_port;              // what the getters said during the call
    guint max_port;
};

extern std::vector<Note> upnp_notes;
extern std::vector<Note> nat_notes;
void record_upnp(GList *changed);
void record_nat(GList *changed);
// The ids of each recorded call, in order.
std::vector<std::vector<int>> ids_of(const std::vector<Note> &notes);

class ManagerTest : public ::testing::Test
{
  protected:
    // Leaves the manager torn down with the service believed stopped, the
    // sandbox seeded and every fake reset.
    void SetUp() override;
    void TearDown() override;

    void seed(const std::string &upnp, const std::string &nat);
    // upnp_manager_init, which must succeed; then forgets calls, notes and logs.
    void start();
    // From the state start() leaves (stopped, UPnP disabled) to the given one,
    // through the public setters and scripted results.
    void reach(bool running, bool enabled);
    // start(), then reach().
    void start_at(bool running, bool enabled);
    // What the manager believes about the service, read through a friendly
    // name change (reload/start when enabled, stop/nothing when disabled).
    bool probe_running();
    void forget();

    std::string read(const std::string &fixed);
    std::string nat_value(const char *key);

    test::SandboxRoot root;
    test::LogCapture logs;
};

// Lines at the error level (256).
size_t error_lines(const test::LogCapture &logs);

} // namespace mtest
