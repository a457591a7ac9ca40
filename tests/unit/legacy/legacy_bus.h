#pragma once

// One private dbus-daemon for the whole test program, started on first use
// and stopped after the last test, with the caller that drives the objects'
// method handlers and makes real calls to what the fakes serve on it.

#include "handler_caller.h"

namespace legacy_bus
{

// Never nullptr. When the bus could not be started, ok() is false, error()
// says why and every call comes back unsent.
test::HandlerCaller &caller();

} // namespace legacy_bus
