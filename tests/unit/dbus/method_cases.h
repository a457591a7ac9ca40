#pragma once

// One table shape for the method calls of the public and the internal object,
// and the runner that drives each case through the object's GDBus method
// handler over a private bus.

#include <gio/gio.h>

#include <set>
#include <span>
#include <string>
#include <vector>

#include "test_support.h"

namespace method_cases
{

struct MethodCase {
    const char *path;
    const char *interface;
    const char *method;
    const char *parameters;
    gboolean allow;
    gboolean manager_result;
    const char *error_name; // "" for success
    const char *message;
    std::vector<std::string> manager_calls;
    bool access_checked;
    const char *log;
};

// Each case from sender: exactly one reply as the case says, the manager
// calls and the access check it leads to, and its log. A manager that fails
// refuses every one of refusable.
void run(const GDBusInterfaceVTable *vtable, gpointer user_data, const char *sender,
         const std::set<std::string> &refusable, std::span<const MethodCase> cases,
         test::LogCapture &log);

} // namespace method_cases
