// upnpctl [--address=BUS_ADDRESS] [--json] [COMMAND [ARG...]]: shows and
// changes the UPnP service's settings through its public object.
//
// Exit status: 0 success, 1 the service (or the bus) refused or failed, 2 a
// usage error, found before anything is sent.

#include <gio/gio.h>
#include <glib-unix.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "format.h"

namespace
{

const char *const SERVICE_NAME = "com.tesk.UPnP";
const char *const OBJECT_PATH = "/com/tesk/UPnP";
const char *const UPNP_IFACE = "com.tesk.UPnP";
const char *const NAT_IFACE = "com.tesk.UPnP.NATTraversal";
const char *const PROPERTIES_IFACE = "org.freedesktop.DBus.Properties";

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Room for a polkit agent to ask the operator for a password.
constexpr int METHOD_TIMEOUT_MS = 120000;

enum class Action { STATUS, CALL, MONITOR };
enum class Params { NONE, TEXT, PORTS };

struct Command {
    const char *word;
    const char *subword; // nullptr: a command of one word
    const char *synopsis;
    const char *help;
    Action action;
    Params params;
    const char *interface;
    const char *method;
    const char *purpose; // completes "could not ..."
};

const Command COMMANDS[] = {
    {"status", nullptr, "", "Show the UPnP and NAT traversal settings (the default)",
     Action::STATUS, Params::NONE, nullptr, nullptr, "read the UPnP status"},
    {"enable", nullptr, "", "Enable UPnP", Action::CALL, Params::NONE, UPNP_IFACE, "Enable",
     "enable UPnP"},
    {"disable", nullptr, "", "Disable UPnP", Action::CALL, Params::NONE, UPNP_IFACE, "Disable",
     "disable UPnP"},
    {"set-name", nullptr, "NAME", "Set the UPnP friendly name", Action::CALL, Params::TEXT,
     UPNP_IFACE, "SetFriendlyName", "set the friendly name"},
    {"nat", "enable", "", "Enable NAT traversal", Action::CALL, Params::NONE, NAT_IFACE, "Enable",
     "enable NAT traversal"},
    {"nat", "disable", "", "Disable NAT traversal", Action::CALL, Params::NONE, NAT_IFACE,
     "Disable", "disable NAT traversal"},
    {"nat", "router", "ADDRESS", "Set the router's IPv4 address ('' clears it)", Action::CALL,
     Params::TEXT, NAT_IFACE, "SetRouter", "set the router"},
    {"nat", "ports", "MIN MAX", "Set the port range (1-65535)", Action::CALL, Params::PORTS,
     NAT_IFACE, "SetPortRange", "set the port range"},
    {"monitor", nullptr, "", "Print each property change until interrupted", Action::MONITOR,
     Params::NONE, nullptr, nullptr, "monitor the UPnP service"},
};

struct Options {
    gchar *address = nullptr;
    gboolean json = FALSE;
    gboolean version = FALSE;
    gchar **args = nullptr;

    ~Options()
    {
        g_free(address);
        g_strfreev(args);
    }
};

// What the command line asks for, once it has been checked.
struct Request {
    const Command *command = nullptr;
    GVariant *params = nullptr; // the call's arguments (owned), or nullptr

    ~Request()
    {
        g_clear_pointer(&params, g_variant_unref);
    }
};

std::string command_name(const Command &command)
{
    return command.subword ? std::string(command.word) + " " + command.subword : command.word;
}

std::string usage_of(const Command &command)
{
    std::string text = command_name(command);
    if (*command.synopsis)
        text += std::string(" ") + command.synopsis;
    return text;
}

std::string commands_help()
{
    std::string text = "Commands:\n";
    for (const Command &command : COMMANDS) {
        std::string usage = usage_of(command);
        usage.resize(std::max<size_t>(usage.size() + 1, 24), ' ');
        text += "  " + usage + command.help + "\n";
    }
    return text +
           "\nWithout --address, the system bus (or DBUS_SYSTEM_BUS_ADDRESS) is used.\n"
           "Exit status: 0 on success, 1 when the service refuses or fails, 2 on a usage error.";
}

int usage_error(const std::string &message)
{
    g_printerr("upnpctl: %s\nTry 'upnpctl --help' for more information.\n", message.c_str());
    return EXIT_USAGE;
}

// A port as an operator types it: decimal digits only, 1 to 65535.
bool parse_port(const char *text, guint32 *port)
{
    guint64 value = 0;
    if (!g_ascii_string_to_unsigned(text, 10, 1, 65535, &value, nullptr))
        return false;
    *port = static_cast<guint32>(value);
    return true;
}

bool build_params(const Command &command, char **args, Request *request, std::string *problem)
{
    if (command.params == Params::TEXT) {
        request->params = g_variant_ref_sink(g_variant_new("(s)", args[0]));
        return true;
    }
    if (command.params != Params::PORTS)
        return true;
    guint32 ports[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        if (!parse_port(args[i], &ports[i])) {
            *problem = std::string("invalid port '") + args[i] + "': not a number from 1 to 65535";
            return false;
        }
    }
    request->params = g_variant_ref_sink(g_variant_new("(uu)", ports[0], ports[1]));
    return true;
}

guint arg_count(const Command &command)
{
    if (command.params == Params::PORTS)
        return 2;
    return command.params == Params::TEXT ? 1 : 0;
}

const Command *find_command(char **args, std::string *problem)
{
    for (const Command &command : COMMANDS) {
        if (g_strcmp0(command.word, args[0]) != 0)
            continue;
        if (command.subword == nullptr || g_strcmp0(command.subword, args[1]) == 0)
            return &command;
    }
    if (g_strcmp0(args[0], "nat") != 0)
        *problem = std::string("unknown command '") + args[0] + "'";
    else if (args[1] == nullptr)
        *problem = "'nat' needs one of: enable, disable, router, ports";
    else
        *problem = std::string("unknown command 'nat ") + args[1] + "'";
    return nullptr;
}

// Checks the command and its arguments; nothing is sent before this passes.
int parse_request(char **args, Request *request)
{
    static char *status_args[] = {const_cast<char *>("status"), nullptr};
    if (args == nullptr || args[0] == nullptr)
        args = status_args;
    std::string problem;
    const Command *command = find_command(args, &problem);
    if (command == nullptr)
        return usage_error(problem);
    char **rest = args + (command->subword ? 2 : 1);
    if (g_strv_length(rest) != arg_count(*command))
        return usage_error("wrong number of arguments; usage: upnpctl " + usage_of(*command));
    if (!build_params(*command, rest, request, &problem))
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
         nullptr},
        {"version", 0, 0, G_OPTION_ARG_NONE, &options->version, "Show the version", nullptr},
        {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_STRING_ARRAY, &options->args, nullptr, nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    g_autoptr(GOptionContext) context = g_option_context_new("[COMMAND [ARG…]]");
    g_option_context_set_summary(context, "Show and change the settings of the UPnP service.");
    g_option_context_set_description(context, commands_help().c_str());
    g_option_context_add_main_entries(context, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, argc, argv, &error))
        return usage_error(error->message);
    return EXIT_OK;
}

GDBusConnection *connect_bus(const char *address, std::string *problem)
{
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *system_address = nullptr;
    if (address == nullptr) {
        system_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (system_address == nullptr) {
            *problem = std::string("could not find the system bus: ") + error->message;
            return nullptr;
        }
        address = system_address;
    }
    GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
        address,
        (GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr)
        *problem =
            std::string("could not connect to the bus at ") + address + ": " + error->message;
    return connection;
}

// The reason a call failed, as a sentence for the operator.
std::string failure_reason(GError *error)
{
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

int report_failure(const Command &command, GError *error)
{
    g_printerr("upnpctl: could not %s: %s\n", command.purpose, failure_reason(error).c_str());
    return EXIT_FAILED;
}

int run_call(GDBusConnection *connection, const Request &request)
{
    const Command &command = *request.command;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, SERVICE_NAME, OBJECT_PATH, command.interface, command.method, request.params,
        nullptr, G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION, METHOD_TIMEOUT_MS, nullptr,
        &error);
    if (reply == nullptr)
        return report_failure(command, error);
    return EXIT_OK;
}

GVariant *get_all(GDBusConnection *connection, const char *interface, GError **error)
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, SERVICE_NAME, OBJECT_PATH, PROPERTIES_IFACE, "GetAll",
        g_variant_new("(s)", interface), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, error);
    if (reply == nullptr)
        return nullptr;
    return g_variant_get_child_value(reply, 0);
}

int run_status(GDBusConnection *connection, const Request &request, bool json)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) upnp = get_all(connection, UPNP_IFACE, &error);
    if (upnp == nullptr)
        return report_failure(*request.command, error);
    g_autoptr(GVariant) nat = get_all(connection, NAT_IFACE, &error);
    if (nat == nullptr)
        return report_failure(*request.command, error);
    std::string out = json ? upnpctl::status_json(upnp, nat) : upnpctl::status_text(upnp, nat);
    // A status that did not reach its reader is no success.
    if (fputs(out.c_str(), stdout) < 0 || fflush(stdout) != 0) {
        g_printerr("upnpctl: could not write the status: %s\n", g_strerror(errno));
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

enum class Presence { UNKNOWN, RUNNING, ABSENT };

struct Monitor {
    GMainLoop *loop = nullptr;
    bool json = false;
    int status = EXIT_OK;
    Presence presence = Presence::UNKNOWN;
};

void print_change(const Monitor &monitor, const char *interface, const char *property,
                  GVariant *value)
{
    g_autoptr(GDateTime) now = g_date_time_new_now_local();
    g_autofree gchar *time = g_date_time_format_iso8601(now);
    std::string line = monitor.json ? upnpctl::change_json(time, interface, property, value)
                                    : upnpctl::change_text(time, interface, property, value);
    // One line at a time, also into a pipe.
    printf("%s\n", line.c_str());
    fflush(stdout);
}

void on_properties_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                           const gchar *, GVariant *parameters, gpointer data)
{
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)")))
        return;
    const char *interface = nullptr;
    g_autoptr(GVariantIter) changed = nullptr;
    g_autoptr(GVariantIter) invalidated = nullptr;
    g_variant_get(parameters, "(&sa{sv}as)", &interface, &changed, &invalidated);
    if (g_strcmp0(interface, UPNP_IFACE) != 0 && g_strcmp0(interface, NAT_IFACE) != 0)
        return;
    const char *property = nullptr;
    GVariant *value = nullptr;
    while (g_variant_iter_loop(changed, "{&sv}", &property, &value))
        print_change(*static_cast<Monitor *>(data), interface, property, value);
}

// The operator learns when the service comes and goes: no changes come meanwhile.
void on_service_appeared(GDBusConnection *, const gchar *, const gchar *, gpointer data)
{
    auto *monitor = static_cast<Monitor *>(data);
    if (monitor->presence == Presence::ABSENT)
        g_printerr("upnpctl: the UPnP service started\n");
    monitor->presence = Presence::RUNNING;
}

void on_service_vanished(GDBusConnection *connection, const gchar *, gpointer data)
{
    auto *monitor = static_cast<Monitor *>(data);
    // A closed connection is reported by on_closed.
    if (connection == nullptr || g_dbus_connection_is_closed(connection))
        return;
    if (monitor->presence == Presence::UNKNOWN)
        g_printerr("upnpctl: the UPnP service is not running; waiting for it\n");
    else if (monitor->presence == Presence::RUNNING)
        g_printerr("upnpctl: the UPnP service stopped\n");
    monitor->presence = Presence::ABSENT;
}

gboolean on_stop_signal(gpointer data)
{
    g_main_loop_quit(static_cast<Monitor *>(data)->loop);
    return G_SOURCE_CONTINUE;
}

void on_closed(GDBusConnection *, gboolean, GError *, gpointer data)
{
    auto *monitor = static_cast<Monitor *>(data);
    g_printerr("upnpctl: the bus connection closed\n");
    monitor->status = EXIT_FAILED;
    g_main_loop_quit(monitor->loop);
}

// A round trip to the bus: once it returns, the bus has our match rule.
bool sync_with_bus(GDBusConnection *connection, std::string *problem)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr)
        *problem = error->message;
    return reply != nullptr;
}

int run_monitor(GDBusConnection *connection, bool json)
{
    Monitor monitor;
    monitor.loop = g_main_loop_new(nullptr, FALSE);
    monitor.json = json;
    guint subscription = g_dbus_connection_signal_subscribe(
        connection, SERVICE_NAME, PROPERTIES_IFACE, "PropertiesChanged", OBJECT_PATH, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_properties_changed, &monitor, nullptr);
    gulong closed = g_signal_connect(connection, "closed", G_CALLBACK(on_closed), &monitor);
    guint watch =
        g_bus_watch_name_on_connection(connection, SERVICE_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_service_appeared, on_service_vanished, &monitor, nullptr);
    guint sigint = g_unix_signal_add(SIGINT, on_stop_signal, &monitor);
    guint sigterm = g_unix_signal_add(SIGTERM, on_stop_signal, &monitor);
    std::string problem;
    if (sync_with_bus(connection, &problem)) {
        g_printerr("Monitoring %s on %s; Ctrl-C ends it.\n", SERVICE_NAME, OBJECT_PATH);
        g_main_loop_run(monitor.loop);
    } else {
        g_printerr("upnpctl: could not monitor the UPnP service: %s\n", problem.c_str());
        monitor.status = EXIT_FAILED;
    }
    g_source_remove(sigterm);
    g_source_remove(sigint);
    g_bus_unwatch_name(watch);
    g_signal_handler_disconnect(connection, closed);
    g_dbus_connection_signal_unsubscribe(connection, subscription);
    g_main_loop_unref(monitor.loop);
    return monitor.status;
}

int run(const Options &options, const Request &request)
{
    std::string problem;
    g_autoptr(GDBusConnection) connection = connect_bus(options.address, &problem);
    if (connection == nullptr) {
        g_printerr("upnpctl: %s\n", problem.c_str());
        return EXIT_FAILED;
    }
    switch (request.command->action) {
    case Action::STATUS:
        return run_status(connection, request, options.json);
    case Action::MONITOR:
        return run_monitor(connection, options.json);
    case Action::CALL:
        break;
    }
    return run_call(connection, request);
}

} // namespace

int main(int argc, char **argv)
{
    setlocale(LC_ALL, "");
    Options options;
    if (parse_options(&argc, &argv, &options) != EXIT_OK)
        return EXIT_USAGE;
    if (options.version) {
        printf("upnpctl %s\n", UPNPCTL_VERSION);
        return EXIT_OK;
    }
    Request request;
    if (parse_request(options.args, &request) != EXIT_OK)
        return EXIT_USAGE;
    return run(options, request);
}
