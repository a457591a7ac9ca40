#pragma once

#include <glib.h>

// Every line goes through GLib logging with no domain; the format begins with
// "%s[UPnP] ", whose "%s" takes this (empty) prefix.
#define UPNP_LOG_PREFIX ""

// Errors use the first user-defined GLib level, so they never abort the host
// the way G_LOG_LEVEL_ERROR would.
#define UPNP_LOG_LEVEL_ERROR ((GLogLevelFlags)(1 << G_LOG_LEVEL_USER_SHIFT))

#define UPNP_LOG_ERROR(fmt, ...)                                                                   \
    g_log(NULL, UPNP_LOG_LEVEL_ERROR, fmt, UPNP_LOG_PREFIX, ##__VA_ARGS__)
#define UPNP_LOG_WARNING(fmt, ...)                                                                 \
    g_log(NULL, G_LOG_LEVEL_WARNING, fmt, UPNP_LOG_PREFIX, ##__VA_ARGS__)
#define UPNP_LOG_INFO(fmt, ...) g_log(NULL, G_LOG_LEVEL_INFO, fmt, UPNP_LOG_PREFIX, ##__VA_ARGS__)
