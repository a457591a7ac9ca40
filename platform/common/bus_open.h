#pragma once

// Opening a private bus connection with a time limit, shared by libdrel and
// the common D-Bus layer, which keep private connections. Keeps no state; the
// connection returned (or the error set) belongs to the caller.

#include <gio/gio.h>

// Opens a message-bus client connection to address asynchronously, iterating
// only context (the caller's thread-default one), so that a bus which accepts
// but never answers costs timeout_ms instead of blocking forever. On timeout
// the error is G_IO_ERROR_TIMED_OUT "the bus did not answer"; a connection
// already closed when it is ready (the bus went away meanwhile) is
// G_IO_ERROR_CLOSED "The connection is closed", since subscribing on it would
// only make GIO complain.
GDBusConnection *platform_bus_open_within(GMainContext *context, const char *address,
                                          guint timeout_ms, GError **error);

// The same for the system bus, with context made the thread-default one for
// the open, so that the connection belongs to context.
GDBusConnection *platform_system_bus_open_within(GMainContext *context, guint timeout_ms,
                                                 GError **error);

// Runs what a closed connection left on context: its last events hold
// references to it. Bounded, so a busy context cannot keep the caller here.
void platform_bus_drain(GMainContext *context);
