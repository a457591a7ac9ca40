#pragma once

// Test double of libtavrel: every call is recorded in order, and the results
// of the next calls can be scripted. Unscripted calls succeed. An asynchronous
// call ends on a later iteration of the main context (settle() runs them
// down), or, while hold is set, only when the test completes it.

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
    // Consumed front first, one per call of any action, when the call is made.
    std::deque<Result> script;
    // When set, each call records this file's contents in Call::snapshot.
    std::string snapshot_path;
    std::vector<Call> calls;
    // Asynchronous calls wait for complete() instead of ending by themselves.
    bool hold = false;
};

Control &control();
// Forgets the script, the snapshot path, the recorded calls and the held jobs
// (their callbacks never run).
void reset();
// The recorded actions, e.g. {"start", "restart"}.
std::vector<std::string> actions();
// Iterates the default main context until nothing is ready to run.
void settle();
// Held asynchronous calls not yet completed.
size_t held();
// Ends the oldest held call with its scripted result, then settles. FALSE when none is held.
bool complete();
// Ends the oldest held call with this result instead, then settles.
bool complete(const Result &result);

} // namespace fake_tavrel
