// bench-get-load ADDRESS NAME PATH INTERFACE PROPERTY CALLS: one client of
// bench-side-by-side's concurrent round, a process of its own so that sixteen
// of them do not share one GDBus worker thread. It connects, prints "ready",
// waits for a line on stdin, makes CALLS Properties.Get calls one after the
// other and prints "<ms for all> <p50 ms> <p99 ms> <max ms>", or "error ...".

#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    guint64 calls = 0;
    if (argc != 7 || !g_ascii_string_to_unsigned(argv[6], 10, 1, 10000000, &calls, nullptr)) {
        fprintf(stderr, "usage: %s ADDRESS NAME PATH INTERFACE PROPERTY CALLS\n", argv[0]);
        return 2;
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
        argv[1],
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        printf("error %s\n", error->message);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof line, stdin) == nullptr)
        return 1;

    std::vector<double> ms;
    ms.reserve(calls);
    gint64 first = g_get_monotonic_time();
    for (guint64 i = 0; i < calls; i++) {
        gint64 start = g_get_monotonic_time();
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            connection, argv[2], argv[3], "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", argv[4], argv[5]), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            10000, nullptr, &error);
        if (reply == nullptr) {
            printf("error %s\n", error->message);
            return 1;
        }
        ms.push_back((g_get_monotonic_time() - start) / 1000.0);
    }
    double all = (g_get_monotonic_time() - first) / 1000.0;
    std::sort(ms.begin(), ms.end());
    auto at = [&ms](double p) { return ms[std::min(ms.size() - 1, (size_t)(p * ms.size()))]; };
    printf("%.3f %.4f %.4f %.4f\n", all, at(0.50), at(0.99), ms.back());
    return 0;
}
