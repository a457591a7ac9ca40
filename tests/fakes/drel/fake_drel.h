#pragma once

// Test double of libdrel: scripted answers, recorded calls.

#include <gio/gio.h>

#include <string>
#include <utility>
#include <vector>

namespace fake_drel
{

struct Control {
    bool init_ok = true;
    std::string init_error = "access control unavailable";
    bool allow = true;
    // Non-empty: drel_check_auth also sets an error with this message, and an
    // asynchronous check fails with it (which denies).
    std::string auth_error;
    // With auth_error: the DrelError code an asynchronous check fails with
    // (0: a G_IO_ERROR_FAILED).
    int auth_error_code = 0;

    int init_calls = 0;
    int release_calls = 0;
    // (sender, action) of every drel_check_auth and drel_check_auth_async, in order.
    std::vector<std::pair<std::string, std::string>> checks;
    // The flags and bus GUID (empty for NULL) of every asynchronous check.
    std::vector<int> async_flags;
    std::vector<std::string> async_guids;
    // true: asynchronous checks wait in held until answer_held().
    bool hold = false;
    std::vector<GTask *> held;
};

// Answers every held check with the scripted decision (and error).
void answer_held();
// Answers only the held check at position i (in the order they came).
void answer_held_one(size_t i);

Control &control();
// Answers what is still held, then forgets everything.
void reset();

} // namespace fake_drel
