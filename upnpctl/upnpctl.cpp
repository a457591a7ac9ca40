// upnpctl [--address=BUS_ADDRESS] [--json] [--no-ask-password] [COMMAND [ARG...]]: shows and
// changes the UPnP service's settings through its public object.
//
// Exit status: 0 success, 1 the service (or the bus) refused or failed, 2 a
// usage error, found before anything is sent.

#include <gio/gio.h>
#include <glib-unix.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "format.h"

namespace
{

// The bus name to call. UPNP_IFACE holds the same text but names an interface on the object, so
// the two are not interchangeable in meaning.
const char SERVICE_NAME[] = "com.tesk.UPnP";
const char OBJECT_PATH[] = "/com/tesk/UPnP";
const char UPNP_IFACE[] = "com.tesk.UPnP";
const char NAT_IFACE[] = "com.tesk.UPnP.NATTraversal";
const char PROPERTIES_IFACE[] = "org.freedesktop.DBus.Properties";

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Room for a polkit agent to ask the operator for a password.
constexpr int METHOD_TIMEOUT_MS = 120000;
// The UPnP daemon's unit, whose state status shows.
const char DAEMON_UNIT[] = "upnp.service";
constexpr int UNIT_TIMEOUT_MS = 5000;

// The address leads to a message bus, not to a single peer, so GDBus must also say Hello and
// obtain a unique name before calls can be routed.
constexpr GDBusConnectionFlags CONNECTION_FLAGS = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

enum Action { ACTION_STATUS, ACTION_CALL, ACTION_MONITOR, ACTION_HELP };
// The shape of a command's arguments. arg_count and build_params both depend on it, so a new value
// needs a case in each.
enum Params { PARAMS_NONE, PARAMS_TEXT, PARAMS_PORTS };

// One row of the command table, which drives parsing, help, the D-Bus call and the error text.
// interface and method are used for ACTION_CALL and are NULL in the other rows.
struct Command {
    const char *word;
    const char *subword; // NULL: a command of one word
    const char *synopsis;
    const char *help;
    Action action;
    Params params;
    const char *interface;
    const char *method;
    const char *purpose; // completes "could not ..."
};

const Command COMMANDS[] = {
    {.word = "status",
     .subword = NULL,
     .synopsis = "",
     .help = "Show the UPnP and NAT traversal settings (the default)",
     .action = ACTION_STATUS,
     .params = PARAMS_NONE,
     .interface = NULL,
     .method = NULL,
     .purpose = "read the UPnP status"},
    {.word = "enable",
     .subword = NULL,
     .synopsis = "",
     .help = "Enable UPnP",
     .action = ACTION_CALL,
     .params = PARAMS_NONE,
     .interface = UPNP_IFACE,
     .method = "Enable",
     .purpose = "enable UPnP"},
    {.word = "disable",
     .subword = NULL,
     .synopsis = "",
     .help = "Disable UPnP",
     .action = ACTION_CALL,
     .params = PARAMS_NONE,
     .interface = UPNP_IFACE,
     .method = "Disable",
     .purpose = "disable UPnP"},
    {.word = "set-name",
     .subword = NULL,
     .synopsis = "NAME",
     .help = "Set the UPnP friendly name",
     .action = ACTION_CALL,
     .params = PARAMS_TEXT,
     .interface = UPNP_IFACE,
     .method = "SetFriendlyName",
     .purpose = "set the friendly name"},
    {.word = "nat",
     .subword = "enable",
     .synopsis = "",
     .help = "Enable NAT traversal",
     .action = ACTION_CALL,
     .params = PARAMS_NONE,
     .interface = NAT_IFACE,
     .method = "Enable",
     .purpose = "enable NAT traversal"},
    {.word = "nat",
     .subword = "disable",
     .synopsis = "",
     .help = "Disable NAT traversal",
     .action = ACTION_CALL,
     .params = PARAMS_NONE,
     .interface = NAT_IFACE,
     .method = "Disable",
     .purpose = "disable NAT traversal"},
    {.word = "nat",
     .subword = "router",
     .synopsis = "ADDRESS",
     .help = "Set the router's IPv4 address ('' clears it)",
     .action = ACTION_CALL,
     .params = PARAMS_TEXT,
     .interface = NAT_IFACE,
     .method = "SetRouter",
     .purpose = "set the router"},
    {.word = "nat",
     .subword = "ports",
     .synopsis = "MIN MAX",
     .help = "Set the port range (1-65535)",
     .action = ACTION_CALL,
     .params = PARAMS_PORTS,
     .interface = NAT_IFACE,
     .method = "SetPortRange",
     .purpose = "set the port range"},
    {.word = "monitor",
     .subword = NULL,
     .synopsis = "",
     .help = "Print each property change until interrupted",
     .action = ACTION_MONITOR,
     .params = PARAMS_NONE,
     .interface = NULL,
     .method = NULL,
     .purpose = "monitor the UPnP service"},
    {.word = "help",
     .subword = NULL,
     .synopsis = "",
     .help = "Show this help",
     .action = ACTION_HELP,
     .params = PARAMS_NONE,
     .interface = NULL,
     .method = NULL,
     .purpose = "show the help"},
};

struct Options {
    gchar *address;
    gboolean json;
    gboolean version;
    gboolean no_ask_password;
    gchar **args;
    gchar *help; // the text of --help
};

void options_clear(Options *options)
{
    g_clear_pointer(&options->address, g_free);
    g_clear_pointer(&options->args, g_strfreev);
    g_clear_pointer(&options->help, g_free);
}

G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(Options, options_clear)

// What the command line asks for, once it has been checked.
struct Request {
    // Points into COMMANDS and is not owned. It is set once the arguments have passed their
    // checks.
    const Command *command;
    GVariant *params; // the call's arguments (owned), or NULL
};

void request_clear(Request *request)
{
    g_clear_pointer(&request->params, g_variant_unref);
}

G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(Request, request_clear)

// "word [subword] [synopsis]"; newly allocated.
gchar *usage_of(const Command *command)
{
    // The row for "nat ports" gives "nat ports MIN MAX"; the one for "status" gives just "status",
    // as its synopsis is empty.
    GString *text = g_string_new(command->word);
    if (command->subword != NULL)
        g_string_append_printf(text, " %s", command->subword);
    if (*command->synopsis)
        g_string_append_printf(text, " %s", command->synopsis);
    return g_string_free(text, FALSE);
}

gchar *commands_help(void)
{
    GString *text = g_string_new("Commands:\n");
    for (gsize i = 0; i < G_N_ELEMENTS(COMMANDS); i++) {
        g_autofree gchar *usage = usage_of(&COMMANDS[i]);
        // The usage padded to 24 columns, and at least one space before the help.
        g_string_append_printf(text, "  %-23s %s\n", usage, COMMANDS[i].help);
    }
    g_string_append(
        text,
        "\nWithout --address, the system bus (or DBUS_SYSTEM_BUS_ADDRESS) is used.\n"
        "Exit status: 0 on success, 1 when the service refuses or fails, 2 on a usage error.");
    return g_string_free(text, FALSE);
}

int usage_error(const char *message)
{
    // Goes to stderr, so scripts reading stdout never take it for output. Callers can return the
    // result directly as the exit status.
    g_printerr("upnpctl: %s\nTry 'upnpctl --help' for more information.\n", message);
    return EXIT_USAGE;
}

// A port as an operator types it: decimal digits only, 1 to 65535.
gboolean parse_port(const char *text, guint32 *port)
{
    // The parser writes 64 bits, and the bounds are inclusive. "1" and "65535" pass, while "0",
    // "65536", "+80" and an empty text fail, so the narrowing below cannot lose anything.
    guint64 value = 0;
    if (!g_ascii_string_to_unsigned(text, 10, 1, 65535, &value, NULL))
        return FALSE;
    *port = static_cast<guint32>(value);
    return TRUE;
}

gboolean build_params(const Command *command, char **args, Request *request, gchar **problem)
{
    // Relies on parse_request having checked the argument count: args[0], and args[1] for ports,
    // are read without a test here.
    if (command->params == PARAMS_TEXT) {
        // g_variant_new returns a floating reference. Sinking it makes the request a real owner,
        // so the D-Bus call does not consume it and request_clear can release it.
        request->params = g_variant_ref_sink(g_variant_new("(s)", args[0]));
        return TRUE;
    }
    // A command without arguments leaves params NULL, which GDBus sends as an empty tuple.
    if (command->params != PARAMS_PORTS)
        return TRUE;
    // Both ports are parsed before the tuple is built, so a bad second port leaves the request
    // without params.
    guint32 ports[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        if (!parse_port(args[i], &ports[i])) {
            *problem = g_strdup_printf("invalid port '%s': not a number from 1 to 65535", args[i]);
            return FALSE;
        }
    }
    request->params = g_variant_ref_sink(g_variant_new("(uu)", ports[0], ports[1]));
    return TRUE;
}

guint arg_count(const Command *command)
{
    // Must agree with the number of elements build_params reads for the same kind.
    if (command->params == PARAMS_PORTS)
        return 2;
    return command->params == PARAMS_TEXT ? 1 : 0;
}

const Command *find_command(char **args, gchar **problem)
{
    // args[0] must not be NULL. args[1] may be the terminating NULL, which g_strcmp0 accepts: a
    // lone "nat" matches no row and gets the message listing its subwords.
    for (gsize i = 0; i < G_N_ELEMENTS(COMMANDS); i++) {
        const Command *command = &COMMANDS[i];
        if (g_strcmp0(command->word, args[0]) != 0)
            continue;
        if (command->subword == NULL || g_strcmp0(command->subword, args[1]) == 0)
            return command;
    }
    if (g_strcmp0(args[0], "nat") != 0)
        *problem = g_strdup_printf("unknown command '%s'", args[0]);
    else if (args[1] == NULL)
        *problem = g_strdup("'nat' needs one of: enable, disable, router, ports");
    else
        *problem = g_strdup_printf("unknown command 'nat %s'", args[1]);
    return NULL;
}

int wrong_arg_count(const Command *command)
{
    // The usage names the command that was matched, so "nat ports 80" is answered with "upnpctl
    // nat ports MIN MAX".
    g_autofree gchar *usage = usage_of(command);
    g_autofree gchar *message =
        g_strdup_printf("wrong number of arguments; usage: upnpctl %s", usage);
    return usage_error(message);
}

// Checks the command and its arguments; nothing is sent before this passes.
int parse_request(char **args, Request *request)
{
    // With no words on the command line the request becomes "status". The array is static and is
    // not freed, unlike the one in Options, which options_clear releases.
    static char *status_args[] = {const_cast<char *>("status"), NULL};
    if (args == NULL || args[0] == NULL)
        args = status_args;
    g_autofree gchar *problem = NULL;
    const Command *command = find_command(args, &problem);
    if (command == NULL)
        return usage_error(problem);
    // Skips the words that named the command. For "nat ports 1000 2000" rest starts at "1000" and
    // has length 2, which is what PARAMS_PORTS asks for.
    char **rest = args + (command->subword ? 2 : 1);
    if (g_strv_length(rest) != arg_count(command))
        return wrong_arg_count(command);
    // The count check has to come first, since build_params indexes rest without looking at its
    // length.
    if (!build_params(command, rest, request, &problem))
        return usage_error(problem);
    request->command = command;
    return EXIT_OK;
}

int parse_options(int *argc, char ***argv, Options *options)
{
    const GOptionEntry entries[] = {
        {"address", 0, 0, G_OPTION_ARG_STRING, &options->address,
         "Use the bus at ADDRESS instead of the system bus", "ADDRESS"},
        {"json", 0, 0, G_OPTION_ARG_NONE, &options->json, "Print status and monitor output as JSON",
         NULL},
        {"no-ask-password", 0, 0, G_OPTION_ARG_NONE, &options->no_ask_password,
         "Do not ask for a password to authorize a change", NULL},
        {"version", 0, 0, G_OPTION_ARG_NONE, &options->version, "Show the version", NULL},
        {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_STRING_ARRAY, &options->args, NULL, NULL},
        {NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL},
    };
    g_autoptr(GOptionContext) context = g_option_context_new("[COMMAND [ARG…]]");
    g_option_context_set_summary(context, "Show and change the settings of the UPnP service.");
    g_autofree gchar *help = commands_help();
    g_option_context_set_description(context, help);
    g_option_context_add_main_entries(context, entries, NULL);
    g_autoptr(GError) error = NULL;
    if (!g_option_context_parse(context, argc, argv, &error))
        return usage_error(error->message);
    options->help = g_option_context_get_help(context, TRUE, NULL);
    return EXIT_OK;
}

GDBusConnection *connect_bus(const char *address, gchar **problem)
{
    // Opens a connection of its own instead of the shared one from g_bus_get. The caller owns the
    // result; on NULL, problem holds a newly allocated message.
    g_autoptr(GError) error = NULL;
    g_autofree gchar *system_address = NULL;
    if (address == NULL) {
        // Asking GLib for the address, instead of fixing it here, is what makes
        // DBUS_SYSTEM_BUS_ADDRESS count. address then borrows from system_address, which lives
        // until the function returns and so can still be quoted in the error below.
        system_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
        if (system_address == NULL) {
            *problem = g_strdup_printf("could not find the system bus: %s", error->message);
            return NULL;
        }
        address = system_address;
    }
    GDBusConnection *connection =
        g_dbus_connection_new_for_address_sync(address, CONNECTION_FLAGS, NULL, NULL, &error);
    if (connection == NULL)
        *problem =
            g_strdup_printf("could not connect to the bus at %s: %s", address, error->message);
    return connection;
}

// The reason a call failed, as a sentence for the operator; static or
// borrowed from error.
const char *failure_reason(GError *error)
{
    // The bus asked the service manager to start the host, and it has no
    // such unit: the activation name is the alias that enabling creates.
    g_autofree gchar *remote = g_dbus_error_get_remote_error(error);
    if (g_strcmp0(remote, "org.freedesktop.systemd1.NoSuchUnit") == 0)
        return "the UPnP service is not running and its unit is not enabled (systemctl enable "
               "--now upnp-plugin-host)";
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
        return "the UPnP service is not running";
    // Refused by the service or by the bus policy: the same for the operator.
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED))
        return "Operation not allowed";
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT))
        return "the UPnP service did not answer in time";
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
        return "the UPnP service ended without answering";
    g_dbus_error_strip_remote_error(error);
    const char *message = error->message;
    // The service wraps every refusal in this; the rest is its reason.
    if (g_str_has_prefix(message, "Method call failed: "))
        message += strlen("Method call failed: ");
    return message;
}

int report_failure(const Command *command, GError *error)
{
    // With the row for "nat router" this reads "upnpctl: could not set the router: ..." and the
    // reason.
    g_printerr("upnpctl: could not %s: %s\n", command->purpose, failure_reason(error));
    return EXIT_FAILED;
}

// A polkit agent may ask for a password unless the operator said not to.
int run_call(GDBusConnection *connection, const Request *request, gboolean ask_password)
{
    const Command *command = request->command;
    GDBusCallFlags flags =
        ask_password ? G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION : G_DBUS_CALL_FLAGS_NONE;
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, SERVICE_NAME, OBJECT_PATH, command->interface, command->method, request->params,
        NULL, flags, METHOD_TIMEOUT_MS, NULL, &error);
    if (reply == NULL)
        return report_failure(command, error);
    return EXIT_OK;
}

GVariant *get_all(GDBusConnection *connection, const char *interface, GError **error)
{
    // The expected reply type makes GDBus turn an answer of another shape into an error, so the
    // child taken below is sure to be an a{sv}. The floating argument tuple is consumed by the
    // call.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, SERVICE_NAME, OBJECT_PATH, PROPERTIES_IFACE, "GetAll",
        g_variant_new("(s)", interface), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1,
        NULL, error);
    if (reply == NULL)
        return NULL;
    // Takes the dictionary out of the one-element reply tuple. The child holds its own reference
    // and outlives reply.
    return g_variant_get_child_value(reply, 0);
}

// upnp.service's unit properties from the service manager (a{sv}), or NULL
// when it cannot tell: the daemon's state is shown, never a reason to fail.
GVariant *daemon_unit(GDBusConnection *connection)
{
    const char *manager = "org.freedesktop.systemd1";
    g_autoptr(GVariant) unit = NULL;
    // A unit nobody needs may be unloaded: LoadUnit brings its state back.
    static const char *const methods[] = {"GetUnit", "LoadUnit"};
    for (const char *method : methods) {
        unit = g_dbus_connection_call_sync(
            connection, manager, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
            method, g_variant_new("(s)", DAEMON_UNIT), G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, UNIT_TIMEOUT_MS, NULL, NULL);
        if (unit != NULL)
            break;
    }
    if (unit == NULL)
        return NULL;
    const char *path = NULL;
    g_variant_get(unit, "(&o)", &path);
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, manager, path, PROPERTIES_IFACE, "GetAll",
        g_variant_new("(s)", "org.freedesktop.systemd1.Unit"), G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, UNIT_TIMEOUT_MS, NULL, NULL);
    return reply != NULL ? g_variant_get_child_value(reply, 0) : NULL;
}

int run_status(GDBusConnection *connection, const Request *request, gboolean json)
{
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) upnp = get_all(connection, UPNP_IFACE, &error);
    if (upnp == NULL)
        return report_failure(request->command, error);
    g_autoptr(GVariant) nat = get_all(connection, NAT_IFACE, &error);
    if (nat == NULL)
        return report_failure(request->command, error);
    g_autoptr(GVariant) daemon = daemon_unit(connection);
    g_autofree gchar *out =
        json ? upnpctl_status_json(upnp, nat, daemon) : upnpctl_status_text(upnp, nat, daemon);
    // A status that did not reach its reader is no success.
    if (fputs(out, stdout) < 0 || fflush(stdout) != 0) {
        g_printerr("upnpctl: could not write the status: %s\n", g_strerror(errno));
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// What the monitor last learned about the service. UNKNOWN lasts until the first name callback,
// which lets that one be worded differently from later changes.
enum Presence { PRESENCE_UNKNOWN, PRESENCE_RUNNING, PRESENCE_ABSENT };

// Lives on the stack of run_monitor, and the callbacks receive its address. Everything registered
// with it must therefore be removed before that function returns.
struct Monitor {
    GMainLoop *loop;
    gboolean json;
    int status;
    Presence presence;
    // What the monitor holds on the connection and the process while it runs.
    guint subscription;
    // Signal handler ids are gulong, unlike the guint ids of subscriptions, name watches and
    // sources.
    gulong closed;
    guint watch;
    guint sigint;
    guint sigterm;
};

void print_change(const Monitor *monitor, const char *interface, const char *property,
                  GVariant *value)
{
    // The time is that of printing, on the local clock, since the signal carries none of its own.
    g_autoptr(GDateTime) now = g_date_time_new_now_local();
    g_autofree gchar *time = g_date_time_format_iso8601(now);
    g_autofree gchar *line = monitor->json ? upnpctl_change_json(time, interface, property, value)
                                           : upnpctl_change_text(time, interface, property, value);
    // One line at a time, also into a pipe.
    printf("%s\n", line);
    fflush(stdout);
}

void on_properties_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                           const gchar *, GVariant *parameters, gpointer data)
{
    // g_variant_get requires a value that matches its format string, so a signal of another shape
    // is dropped before unpacking.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)")))
        return;
    const char *interface = NULL;
    g_autoptr(GVariantIter) changed = NULL;
    g_autoptr(GVariantIter) invalidated = NULL;
    // With & the interface name is borrowed from parameters and is not freed. The iterators are
    // new and are released by g_autoptr, also on the early return below.
    g_variant_get(parameters, "(&sa{sv}as)", &interface, &changed, &invalidated);
    // The subscription covers PropertiesChanged for the whole object, so signals about its other
    // interfaces are sorted out here.
    if (g_strcmp0(interface, UPNP_IFACE) != 0 && g_strcmp0(interface, NAT_IFACE) != 0)
        return;
    const char *property = NULL;
    GVariant *value = NULL;
    // g_variant_iter_loop releases the previous value at each step and the last one at the end.
    // Leaving the loop early would leak value unless it were unreferenced first.
    while (g_variant_iter_loop(changed, "{&sv}", &property, &value))
        print_change(static_cast<const Monitor *>(data), interface, property, value);
}

// The operator learns when the service comes and goes: no changes come meanwhile.
void on_service_appeared(GDBusConnection *, const gchar *, const gchar *, gpointer data)
{
    auto *monitor = static_cast<Monitor *>(data);
    // Silent when the service was already running at the start; the message appears only after an
    // absence has been recorded.
    if (monitor->presence == PRESENCE_ABSENT)
        g_printerr("upnpctl: the UPnP service started\n");
    monitor->presence = PRESENCE_RUNNING;
}

void on_service_vanished(GDBusConnection *connection, const gchar *, gpointer data)
{
    auto *monitor = static_cast<Monitor *>(data);
    // A closed connection is reported by on_closed.
    if (connection == NULL || g_dbus_connection_is_closed(connection))
        return;
    // From UNKNOWN the service was missing at the start, from RUNNING it has gone away. A repeated
    // call while ABSENT prints nothing.
    if (monitor->presence == PRESENCE_UNKNOWN)
        g_printerr("upnpctl: the UPnP service is not running; waiting for it\n");
    else if (monitor->presence == PRESENCE_RUNNING)
        g_printerr("upnpctl: the UPnP service stopped\n");
    monitor->presence = PRESENCE_ABSENT;
}

gboolean on_stop_signal(gpointer data)
{
    // g_unix_signal_add runs this from the main loop and not in signal context, so ordinary GLib
    // calls are allowed here.
    g_main_loop_quit(static_cast<Monitor *>(data)->loop);
    // Keeps the source installed. If it were removed here, unwatch_service would later call
    // g_source_remove with an id that no longer exists.
    return G_SOURCE_CONTINUE;
}

void on_closed(GDBusConnection *, gboolean, GError *, gpointer data)
{
    // Without the bus no further change can arrive, so the loop ends and the exit status becomes a
    // failure, unlike a stop by signal.
    auto *monitor = static_cast<Monitor *>(data);
    g_printerr("upnpctl: the bus connection closed\n");
    monitor->status = EXIT_FAILED;
    g_main_loop_quit(monitor->loop);
}

// A round trip to the bus: once it returns, the bus has our match rule.
gboolean sync_with_bus(GDBusConnection *connection, gchar **problem)
{
    // Subscribing sends the match rule without waiting for an answer. The bus handles messages
    // from one connection in order, so a reply to this later call means the rule has been
    // processed. The id in the reply is not used.
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", NULL, NULL, G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
    if (reply == NULL)
        *problem = g_strdup(error->message);
    return reply != NULL;
}

void watch_service(GDBusConnection *connection, Monitor *monitor)
{
    // Filters on sender, object and signal name. The NULL after the path leaves the first argument
    // open, so one subscription serves both interfaces.
    monitor->subscription = g_dbus_connection_signal_subscribe(
        connection, SERVICE_NAME, PROPERTIES_IFACE, "PropertiesChanged", OBJECT_PATH, NULL,
        G_DBUS_SIGNAL_FLAGS_NONE, on_properties_changed, monitor, NULL);
    // The callbacks registered here are delivered through the main context, so they wait until
    // run_monitor starts its loop.
    monitor->closed = g_signal_connect(connection, "closed", G_CALLBACK(on_closed), monitor);
    monitor->watch =
        g_bus_watch_name_on_connection(connection, SERVICE_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_service_appeared, on_service_vanished, monitor, NULL);
    // Both signals end the loop normally, so Ctrl-C or a termination request gives exit status 0.
    monitor->sigint = g_unix_signal_add(SIGINT, on_stop_signal, monitor);
    monitor->sigterm = g_unix_signal_add(SIGTERM, on_stop_signal, monitor);
}

// In the reverse order of watch_service.
void unwatch_service(GDBusConnection *connection, const Monitor *monitor)
{
    // The connection must still be alive here, as the handler and the subscription are removed
    // from it.
    g_source_remove(monitor->sigterm);
    g_source_remove(monitor->sigint);
    g_bus_unwatch_name(monitor->watch);
    g_signal_handler_disconnect(connection, monitor->closed);
    g_dbus_connection_signal_unsubscribe(connection, monitor->subscription);
}

int run_monitor(GDBusConnection *connection, gboolean json)
{
    Monitor monitor = {};
    monitor.loop = g_main_loop_new(NULL, FALSE);
    monitor.json = json;
    monitor.status = EXIT_OK;
    monitor.presence = PRESENCE_UNKNOWN;
    // Watching starts before the round trip, so a change that comes between the two is queued for
    // the loop and not missed.
    watch_service(connection, &monitor);
    g_autofree gchar *problem = NULL;
    if (sync_with_bus(connection, &problem)) {
        // Notices go to stderr, which leaves stdout with the change lines alone, in JSON mode too.
        g_printerr("Monitoring %s on %s; Ctrl-C ends it.\n", SERVICE_NAME, OBJECT_PATH);
        g_main_loop_run(monitor.loop);
    } else {
        g_printerr("upnpctl: could not monitor the UPnP service: %s\n", problem);
        monitor.status = EXIT_FAILED;
    }
    // Runs on both paths, after the loop or after a failed round trip, because watch_service has
    // registered everything by then. The loop is released afterwards, when no callback can reach
    // it.
    unwatch_service(connection, &monitor);
    g_main_loop_unref(monitor.loop);
    return monitor.status;
}

int run(const Options *options, const Request *request)
{
    // Nothing to ask the bus: the same text as --help.
    if (request->command->action == ACTION_HELP) {
        fputs(options->help, stdout);
        return EXIT_OK;
    }
    g_autofree gchar *problem = NULL;
    g_autoptr(GDBusConnection) connection = connect_bus(options->address, &problem);
    if (connection == NULL) {
        g_printerr("upnpctl: %s\n", problem);
        return EXIT_FAILED;
    }
    switch (request->command->action) {
    case ACTION_STATUS:
        return run_status(connection, request, options->json);
    case ACTION_MONITOR:
        return run_monitor(connection, options->json);
    case ACTION_CALL:
    case ACTION_HELP:
        break;
    }
    return run_call(connection, request, !options->no_ask_password);
}

} // namespace

int main(int argc, char **argv)
{
    // GLib converts the words on the command line from the locale's encoding to UTF-8. Without
    // this the C locale would apply, and a friendly name with non-ASCII letters would be refused.
    setlocale(LC_ALL, "");
    g_auto(Options) options = {};
    if (parse_options(&argc, &argv, &options) != EXIT_OK)
        return EXIT_USAGE;
    // Tested before the command is parsed, so --version works without a valid command and without
    // a bus.
    if (options.version) {
        printf("upnpctl %s\n", UPNPCTL_VERSION);
        return EXIT_OK;
    }
    // Zeroed so that cleanup is right even when parse_request fails before filling in params.
    g_auto(Request) request = {};
    if (parse_request(options.args, &request) != EXIT_OK)
        return EXIT_USAGE;
    return run(&options, &request);
}
