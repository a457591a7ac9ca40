// Runs upnpd's NAT traversal alone on one address, as the daemon does: a
// gupnp context bound to ADDRESS, the system bus (DBUS_SYSTEM_BUS_ADDRESS)
// for the reports, SIGHUP to reload, SIGTERM to stop. The settings come from
// the command line instead of the plug-in.
//
//   nat-driver -i ADDRESS -s STATE_DIR [-r ROUTER] [--min N] [--max N] [--disabled]

#include "nat.h"

#include <glib-unix.h>
#include <stdio.h>

namespace
{

GMainLoop *loop = NULL;
// Kept at file scope because on_hup is registered without user data. main replaces these defaults
// before the first use, so a reload passes on the same values that the start did.
UpnpdNatSettings settings = {TRUE, "", 32768, 65535};

void on_stopped(gpointer)
{
    g_main_loop_quit(loop);
}

gboolean on_term(gpointer)
{
    // The loop must go on running here, as the stop reports its end through on_stopped. Quitting
    // at once would leave main before that call.
    upnpd_nat_stop(on_stopped, NULL);
    return G_SOURCE_CONTINUE;
}

gboolean on_hup(gpointer)
{
    upnpd_nat_reload(&settings);
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char **argv)
{
    g_autofree gchar *address = NULL, *state_dir = NULL, *router = NULL;
    gint min_port = 32768, max_port = 65535;
    gboolean disabled = FALSE;
    GOptionEntry entries[] = {
        {"address", 'i', 0, G_OPTION_ARG_STRING, &address, "address", NULL},
        {"state-dir", 's', 0, G_OPTION_ARG_STRING, &state_dir, "state directory", NULL},
        {"router", 'r', 0, G_OPTION_ARG_STRING, &router, "router", NULL},
        {"min", 0, 0, G_OPTION_ARG_INT, &min_port, "lowest port", NULL},
        {"max", 0, 0, G_OPTION_ARG_INT, &max_port, "highest port", NULL},
        {"disabled", 0, 0, G_OPTION_ARG_NONE, &disabled, "NAT traversal disabled", NULL},
        {NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL}};
    g_autoptr(GOptionContext) options = g_option_context_new(NULL);
    g_option_context_add_main_entries(options, entries, NULL);
    g_autoptr(GError) error = NULL;
    if (!g_option_context_parse(options, &argc, &argv, &error) || address == NULL) {
        fprintf(stderr, "nat-driver: %s\n", error != NULL ? error->message : "-i is required");
        return 2;
    }
    settings = {!disabled, router != NULL ? router : "", (guint)min_port, (guint)max_port};

    g_autoptr(GInetAddress) inet = g_inet_address_new_from_string(address);
    g_autoptr(GUPnPContext) context =
        inet != NULL ? gupnp_context_new_for_address(inet, 0, GSSDP_UDA_VERSION_1_1, &error) : NULL;
    if (context == NULL) {
        fprintf(stderr, "nat-driver: no context on %s: %s\n", address,
                error != NULL ? error->message : "not an address");
        return 1;
    }
    g_autofree gchar *bus_address =
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    // Runs only when the address lookup succeeded, so error is still unset when passed in, and a
    // failed lookup keeps its own message for the line printed below.
    g_autoptr(GDBusConnection) bus =
        bus_address != NULL
            ? g_dbus_connection_new_for_address_sync(
                  bus_address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  NULL, NULL, &error)
            : NULL;
    // Not fatal: the traversal is then started with a NULL connection.
    if (bus == NULL)
        fprintf(stderr, "nat-driver: no bus: %s\n", error->message);

    loop = g_main_loop_new(NULL, FALSE);
    // Installed before the start and before "ready", so a signal sent by whoever waits for that
    // word finds its handler. GLib runs these from the loop, not in signal context, which is why
    // they may call into the traversal.
    g_unix_signal_add(SIGTERM, on_term, NULL);
    g_unix_signal_add(SIGINT, on_term, NULL);
    g_unix_signal_add(SIGHUP, on_hup, NULL);
    upnpd_nat_start(context, bus, &settings, state_dir);
    printf("ready\n");
    // Stdout to a pipe is buffered in full, so without the flush a reader waiting for "ready"
    // would get it only at exit.
    fflush(stdout);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}
