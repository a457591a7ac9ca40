#pragma once

// Test double of libdrel: scripted answers, recorded calls.

#include <string>
#include <utility>
#include <vector>

namespace fake_drel
{

struct Control {
    bool init_ok = true;
    std::string init_error = "access control unavailable";
    bool allow = true;
    // Non-empty: drel_check_auth also sets an error with this message.
    std::string auth_error;

    int init_calls = 0;
    int release_calls = 0;
    // (sender, action) of every drel_check_auth, in order.
    std::vector<std::pair<std::string, std::string>> checks;
};

Control &control();
void reset();

} // namespace fake_drel
