#pragma once

// Shared by the platform libraries and the plug-in, which keep private bus
// connections.

#include <gio/gio.h>

// Opens a message-bus client connection to address asynchronously, iterating
// only context (the caller's thread-default one), so that a bus which accepts
// but never answers costs timeout_ms instead of blocking forever. On timeout
// the error is G_IO_ERROR_TIMED_OUT "the bus did not answer".
GDBusConnection *platform_bus_open_within(GMainContext *context, const char *address,
                                          guint timeout_ms, GError **error);
