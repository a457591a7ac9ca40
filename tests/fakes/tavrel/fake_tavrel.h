#pragma once

// Test double of libtavrel: every call is recorded in order, and the results
// of the next calls can be scripted. Unscripted calls succeed.

#include <deque>
#include <string>
#include <vector>

namespace fake_tavrel
{

struct Result {
    bool ok = true;
    // Non-empty: the call sets a GError with this message, whatever ok says.
    std::string error;
};

// A failure as the real library reports it: FALSE with its error set.
inline Result failure(const std::string &message)
{
    return Result{false, message};
}

struct Call {
    std::string action; // "start", "stop", "restart" or "reload"
    std::string name;
    // Contents of snapshot_path at the moment of the call ("<missing>" when absent).
    std::string snapshot;
};

struct Control {
    // Consumed front first, one per call of any action.
    std::deque<Result> script;
    // When set, each call records this file's contents in Call::snapshot.
    std::string snapshot_path;
    std::vector<Call> calls;
};

Control &control();
// Forgets the script, the snapshot path and the recorded calls.
void reset();
// The recorded actions, e.g. {"start", "restart"}.
std::vector<std::string> actions();

} // namespace fake_tavrel
