#pragma once

// Opening a private bus connection with a time limit, shared by libdrel and
// the common D-Bus layer, which keep private connections. Keeps no state; the
// connection returned (or the error set) belongs to the caller.

#include <gio/gio.h>

// Opens a message-bus client connection to address asynchronously, iterating
// only context (the caller's thread-default one), so that a bus which accepts
// but never answers costs timeout_ms instead of blocking forever. On timeout
// the error is G_IO_ERROR_TIMED_OUT "the bus did not answer".
GDBusConnection *platform_bus_open_within(GMainContext *context, const char *address,
                                          guint timeout_ms, GError **error);
