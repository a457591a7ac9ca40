/*
 * Formats the daemon's messages, thins out repeats and tells the service manager about state
 * changes. Both logging calls end in one writer for stderr, and the limited one first consults a
 * static entry per kind, read and written without a lock. The notifier sends a single datagram and
 * reports its own send failure through the log.
 */
#include "log.h"

#include <gio/gio.h>

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

constexpr gint64 LIMIT_WINDOW_US = 10 * G_USEC_PER_SEC;

struct Limit {
    gint64 last_us;
    guint suppressed;
};
Limit limits[UPNPD_LOG_KIND_COUNT];

void log_text(int priority, const char *text)
{
    // Under systemd, stderr is the journal's stream when JOURNAL_STREAM is set.
    if (g_getenv("JOURNAL_STREAM") != NULL)
        fprintf(stderr, "<%d>upnpd: %s\n", priority, text);
    else
        fprintf(stderr, "upnpd: %s\n", text);
    fflush(stderr);
}

} // namespace

void upnpd_log(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_autofree gchar *text = g_strdup_vprintf(format, args);
    va_end(args);
    log_text(priority, text);
}

void upnpd_log_limited(UpnpdLogKind kind, const char *format, ...)
{
    Limit *limit = &limits[kind];
    gint64 now = g_get_monotonic_time();
    // Zero means nothing of this kind was logged yet. The window runs from the last printed line:
    // after one at 100 s, calls at 103 and 108 s are counted and one at 111 s prints with "2
    // more".
    if (limit->last_us != 0 && now - limit->last_us < LIMIT_WINDOW_US) {
        limit->suppressed++;
        return;
    }
    va_list args;
    va_start(args, format);
    g_autofree gchar *text = g_strdup_vprintf(format, args);
    va_end(args);
    if (limit->suppressed > 0)
        upnpd_log(LOG_WARNING, "%s (%u more like it not logged)", text, limit->suppressed);
    else
        log_text(LOG_WARNING, text);
    limit->last_us = now;
    limit->suppressed = 0;
}

void upnpd_notify(const char *state)
{
    const char *path = g_getenv("NOTIFY_SOCKET");
    if (path == NULL || path[0] == '\0')
        return;
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    size_t length = strlen(path);
    if (length >= sizeof(address.sun_path) || (path[0] != '/' && path[0] != '@'))
        return;
    memcpy(address.sun_path, path, length);
    // An abstract socket's name starts with a NUL instead of the '@'.
    if (path[0] == '@')
        address.sun_path[0] = '\0';
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // Every byte counted here belongs to an abstract name, so the size stops at the name's end:
    // trailing zeros would name another socket.
    socklen_t size = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length);
    if (sendto(fd, state, strlen(state), MSG_NOSIGNAL, (struct sockaddr *)&address, size) < 0)
        upnpd_log(LOG_WARNING, "could not notify the service manager: %s", g_strerror(errno));
    close(fd);
}
