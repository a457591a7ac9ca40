#pragma once

// The plug-in's logging, used by every module: three levels and the escaping of
// outside text. Formats are literals, so GLib checks their arguments; a
// wording chosen at run time goes in through "%s".

#include <glib.h>

#include <cstring>

// Every line goes through GLib logging with no domain; the format begins with
// "%s[UPnP] ", whose "%s" takes this (empty) prefix.
#define UPNP_LOG_PREFIX ""

// Errors use the first user-defined GLib level, so they never abort the host
// the way G_LOG_LEVEL_ERROR would.
#define UPNP_LOG_LEVEL_ERROR ((GLogLevelFlags)(1 << G_LOG_LEVEL_USER_SHIFT))

// The "" in front makes a format that is not a literal fail to compile, so
// every format stays one the compiler checks against its arguments.
#define UPNP_LOG_ERROR(fmt, ...)                                                                   \
    g_log(NULL, UPNP_LOG_LEVEL_ERROR, "" fmt, UPNP_LOG_PREFIX, ##__VA_ARGS__)
#define UPNP_LOG_WARNING(fmt, ...)                                                                 \
    g_log(NULL, G_LOG_LEVEL_WARNING, "" fmt, UPNP_LOG_PREFIX, ##__VA_ARGS__)
#define UPNP_LOG_INFO(fmt, ...)                                                                    \
    g_log(NULL, G_LOG_LEVEL_INFO, "" fmt, UPNP_LOG_PREFIX, ##__VA_ARGS__)

// Outside text (a caller's value, a line of a configuration file, a device
// name) with its control bytes written as visible escapes ("\n", "\r", "\t",
// "\x1b"), so that it cannot end a log line or drive a terminal: one message
// is always one line. The caller frees the result.
inline gchar *upnp_log_escape(const char *text)
{
    GString *out = g_string_sized_new(strlen(text));
    for (const char *p = text; *p != '\0'; p++) {
        const guchar c = (guchar)*p;
        if (c == '\n')
            g_string_append(out, "\\n");
        else if (c == '\r')
            g_string_append(out, "\\r");
        else if (c == '\t')
            g_string_append(out, "\\t");
        else if (c < 0x20 || c == 0x7f)
            g_string_append_printf(out, "\\x%02x", c);
        else
            g_string_append_c(out, (char)c);
    }
    return g_string_free(out, FALSE);
}
