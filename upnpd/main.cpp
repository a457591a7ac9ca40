// upnpd: makes the device visible on the LAN under its friendly name, on the
// one IPv4 address the plug-in gives it (upnpd -i ADDRESS).

#include "address.h"
#include "description.h"
#include "http.h"
#include "log.h"
#include "nat.h"
#include "settings.h"
#include "ssdp.h"
#include "state.h"

#include <glib-unix.h>

#include <stdio.h>
#include <stdlib.h>

namespace
{

// Exit statuses. The unit does not restart the deliberate refusals.
constexpr int EXIT_NO_ADDRESS = 1;
constexpr int EXIT_USAGE = 2;
// Worth a restart: the settings never came, or the sockets could not be made.
constexpr int EXIT_NO_SETTINGS = 3;
constexpr int EXIT_CANNOT_SERVE = 4;

// As long as the service manager waits for a start by default.
constexpr guint SETTINGS_WAIT_S = 90;
constexpr const char *MACHINE_ID = "/etc/machine-id";
constexpr const char *DEFAULT_STATE_DIR = "/var/lib/upnpd";

GMainLoop *loop = NULL;
int exit_status = 0;
UpnpdAddress address;
gchar *state_dir = NULL;
gboolean serving = FALSE;
// Set once by stop() and never cleared: later settings and repeated signals are then ignored.
gboolean stopping = FALSE;
gchar *body = NULL; // the description as last served, without its config id
guint settings_wait = 0;

void quit(int status)
{
    exit_status = status;
    g_main_loop_quit(loop);
}

// The router string is borrowed from the settings, so the result must not outlive them; a NULL
// router becomes an empty one.
UpnpdNatSettings nat_settings(const UpnpdSettings *s)
{
    return UpnpdNatSettings{s->nat_enabled, s->router != NULL ? s->router : "", s->min_port,
                            s->max_port};
}

// TRUE when the description differs from what was served.
gboolean update_description(const UpnpdSettings *s, guint32 *config_id)
{
    UpnpdDeviceFacts facts = {s->friendly_name, s->brand, s->prod_short_name, s->prod_nbr,
                              s->serial_number};
    g_autofree gchar *next = upnpd_description_body(&facts, upnpd_state_udn());
    // At the first call body is NULL, so a generated text counts as changed. The config id is
    // derived from the text and therefore kept out of the comparison; *config_id is written only
    // when TRUE is returned.
    if (g_strcmp0(next, body) == 0)
        return FALSE;
    g_free(body);
    body = g_steal_pointer(&next);
    *config_id = upnpd_state_config_id(body);
    g_autofree gchar *document = upnpd_description_document(body, *config_id);
    upnpd_http_set_document(document);
    return TRUE;
}

// Leaves with the status that stop() stored, since the removal of the mappings ends after that
// call has returned.
void nat_done(gpointer)
{
    quit(exit_status);
}

// Runs once the byebye period is over. The NAT side shuts down asynchronously, and nat_done() ends
// the main loop.
gboolean on_byebyes_sent(gpointer)
{
    upnpd_nat_stop(nat_done, NULL);
    return G_SOURCE_REMOVE;
}

// Byebyes first, then NAT, then exit.
void stop(int status)
{
    if (stopping)
        return;
    stopping = TRUE;
    exit_status = status;
    upnpd_notify("STOPPING=1");
    // Before serving there is nothing announced or mapped, so the loop can end at once.
    if (!serving) {
        quit(status);
        return;
    }
    upnpd_ssdp_withdraw();
    g_timeout_add(UPNPD_SSDP_BYEBYE_MS, on_byebyes_sent, NULL);
}

void refuse_disabled(void)
{
    upnpd_log(LOG_NOTICE, "UPnP is disabled: the device is not advertised");
    upnpd_notify("READY=1\nSTATUS=UPnP is disabled; nothing is advertised");
    quit(0);
}

// The order carries data forward: the opened state supplies the UDN that the description needs,
// the HTTP server is started before it is handed the document, and the config id computed from the
// text goes into the SSDP device. NAT comes last because it uses the SSDP context.
void start_serving(const UpnpdSettings *s)
{
    upnpd_state_open(state_dir,
                     upnpd_description_text_usable(s->serial_number) ? s->serial_number : NULL,
                     MACHINE_ID);
    guint32 config_id = 0;
    g_autoptr(GError) error = NULL;
    if (!upnpd_http_start(address.address, UPNPD_HTTP_PORT, &error)) {
        upnpd_log(LOG_ERR, "cannot serve the description on %s:%u: %s", address.text,
                  UPNPD_HTTP_PORT, error->message);
        quit(EXIT_CANNOT_SERVE);
        return;
    }
    update_description(s, &config_id);
    UpnpdSsdpDevice device = {&address, UPNPD_HTTP_PORT, upnpd_state_udn(), upnpd_state_boot_id(),
                              config_id};
    if (!upnpd_ssdp_start(&device, &error)) {
        upnpd_log(LOG_ERR, "cannot use SSDP on %s: %s", address.text, error->message);
        quit(EXIT_CANNOT_SERVE);
        return;
    }
    // From here on stop() has to withdraw the device and end NAT; an earlier failure quits
    // directly and leaves the cleanup to main().
    serving = TRUE;
    upnpd_log(LOG_INFO, "serving \"%s\" on %s (%s)", s->friendly_name, address.text,
              address.interface);
    g_autofree gchar *ready = g_strdup_printf("READY=1\nSTATUS=Serving on %s", address.text);
    upnpd_notify(ready);
    UpnpdNatSettings nat = nat_settings(s);
    upnpd_nat_start(upnpd_ssdp_context(), upnpd_bus_connection(), &nat, state_dir);
}

// Handles the first settings and later ones alike. Not serving, it starts or refuses; serving, it
// stops when disabled, or announces again only if the description changed. NAT gets the settings
// either way and compares them itself.
void on_settings(const UpnpdSettings *s)
{
    if (stopping)
        return;
    // The settings arrived, so the startup deadline is off; on later calls the id is 0 and this
    // does nothing.
    g_clear_handle_id(&settings_wait, g_source_remove);
    if (!serving && !s->enabled) {
        refuse_disabled();
        return;
    }
    if (!serving) {
        start_serving(s);
        return;
    }
    if (!s->enabled) {
        upnpd_log(LOG_NOTICE, "UPnP was disabled: withdrawing the device");
        stop(0);
        return;
    }
    guint32 config_id = 0;
    if (update_description(s, &config_id)) {
        upnpd_log(LOG_INFO, "the description changed (configId %u): announcing again", config_id);
        upnpd_ssdp_reannounce(config_id);
    }
    UpnpdNatSettings nat = nat_settings(s);
    upnpd_nat_reload(&nat);
}

void on_bus_changed(GDBusConnection *bus)
{
    if (serving)
        upnpd_nat_bus_changed(bus);
}

gboolean on_settings_wait(gpointer)
{
    // The return value below removes the source, so the id is cleared here; main() would otherwise
    // remove it a second time.
    settings_wait = 0;
    upnpd_log(LOG_ERR, "the UPnP settings (com.tesk.UPnP) did not appear within %u s",
              SETTINGS_WAIT_S);
    quit(EXIT_NO_SETTINGS);
    return G_SOURCE_REMOVE;
}

gboolean on_hangup(gpointer)
{
    upnpd_bus_reload();
    return G_SOURCE_CONTINUE;
}

// Keeping the source means that a second SIGTERM or SIGINT also lands in stop(), which ignores it
// while the withdrawal runs.
gboolean on_terminate(gpointer)
{
    stop(0);
    return G_SOURCE_CONTINUE;
}

// Exits on a usage error; returns the address text (or NULL).
gchar *parse_options(int argc, char **argv)
{
    // GLib allocates this string when -i is given; the caller frees it.
    gchar *address_text = NULL;
    gboolean version = FALSE;
    GOptionEntry entries[] = {
        {"interface-address", 'i', 0, G_OPTION_ARG_STRING, &address_text,
         "Serve on this IPv4 address of this machine", "ADDRESS"},
        {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Show the version and exit", NULL},
        {NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL},
    };
    g_autoptr(GOptionContext) context = g_option_context_new("- UPnP device daemon");
    g_option_context_set_summary(context,
                                 "Advertises this device on the LAN under its UPnP friendly name "
                                 "(read from com.tesk.UPnP on the system bus).");
    g_autofree gchar *description =
        g_strdup_printf("The description is served on port %u of ADDRESS.\n"
                        "Exit status: 0 done (or UPnP disabled), 1 no address to serve on, "
                        "2 usage error, 3 no settings, 4 cannot serve.",
                        UPNPD_HTTP_PORT);
    g_option_context_set_description(context, description);
    g_option_context_add_main_entries(context, entries, NULL);
    g_autoptr(GError) error = NULL;
    // The parser strips the options it knows from argv, so a count above 1 means a stray argument;
    // error is NULL in that case, hence the fallback text.
    if (!g_option_context_parse(context, &argc, &argv, &error) || argc > 1) {
        fprintf(stderr, "upnpd: %s\n", error ? error->message : "unexpected argument");
        g_autofree gchar *help = g_option_context_get_help(context, TRUE, NULL);
        fputs(help, stderr);
        exit(EXIT_USAGE);
    }
    if (version) {
        printf("upnpd %s\n", UPNPD_VERSION);
        exit(0);
    }
    return address_text;
}

} // namespace

int main(int argc, char **argv)
{
    g_autofree gchar *address_text = parse_options(argc, argv);
    if (!upnpd_address_find(address_text, &address)) {
        fprintf(stderr, "upnpd: no address to serve on\n");
        return EXIT_NO_ADDRESS;
    }
    // No proxy or settings lookups for a system user without a home.
    g_setenv("GIO_USE_PROXY_RESOLVER", "dummy", FALSE);
    // FALSE leaves a value already in the environment alone. All three are set before the bus
    // client and the main loop start.
    g_setenv("GSETTINGS_BACKEND", "memory", FALSE);
    g_setenv("GIO_USE_VFS", "local", FALSE);
    // The service manager may name several state directories; ours is the first.
    const char *dirs = g_getenv("STATE_DIRECTORY");
    // Splits into two parts at most: "/a:/b:/c" gives "/a" and "/b:/c", and only the first is
    // used.
    g_auto(GStrv) parts = g_strsplit(dirs != NULL ? dirs : DEFAULT_STATE_DIR, ":", 2);
    state_dir = g_strdup(parts[0]);

    loop = g_main_loop_new(NULL, FALSE);
    g_unix_signal_add(SIGHUP, on_hangup, NULL);
    g_unix_signal_add(SIGTERM, on_terminate, NULL);
    g_unix_signal_add(SIGINT, on_terminate, NULL);
    // Armed before the bus client starts, so settings that never arrive end the daemon after 90 s.
    settings_wait = g_timeout_add_seconds(SETTINGS_WAIT_S, on_settings_wait, NULL);
    UpnpdBusCallbacks callbacks = {on_settings, on_bus_changed};
    upnpd_bus_start(&callbacks);
    g_main_loop_run(loop);

    // Every way out of the loop ends here. NAT is not stopped in this list: it was either never
    // started or has finished before nat_done() quit the loop.
    g_clear_handle_id(&settings_wait, g_source_remove);
    upnpd_ssdp_stop();
    upnpd_http_stop();
    upnpd_bus_stop();
    upnpd_state_close();
    upnpd_address_clear(&address);
    g_clear_pointer(&body, g_free);
    g_clear_pointer(&state_dir, g_free);
    g_main_loop_unref(loop);
    return exit_status;
}
