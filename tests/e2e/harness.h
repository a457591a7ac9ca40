#pragma once

// End-to-end harness: the real plugin-host on a private bus, a client of the
// test's own, a recorder of PropertiesChanged in wire order, and callers that
// run as an unprivileged user. Every wait is bounded and driven by the main
// context of the test's thread.

#include <gio/gio.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_bus.h"

namespace e2e
{

using VariantPtr = std::shared_ptr<GVariant>;

// Takes ownership of v (sinking a floating reference); nullptr stays empty.
VariantPtr take(GVariant *v);
// The value in GVariant text form with its type annotations ("@s 'x'"), or "(null)".
std::string print(const VariantPtr &v);

// Paths of the build and the source tree, from the test environment.
std::string host_binary();
std::string sandbox_plugin();
std::string source_file(const std::string &relative);

bool running_as_root();

// One spawned plugin-host (or another server spawned the same way). Its
// stdout and stderr are collected as they arrive.
class HostProcess
{
  public:
    struct Options {
        std::string binary;      // what to run; empty: the plugin-host
        std::string plugin;      // the library to load; empty: the sandbox plug-in
        std::string root;        // UPNP_PLUGIN_ROOT
        std::string bus_address; // DBUS_SYSTEM_BUS_ADDRESS
        // Run in a fresh, empty network namespace (only when root).
        bool isolate_network = true;
        // Shell commands run inside that namespace before the host starts.
        std::vector<std::string> network_setup;
        // With isolate_network: a private mount namespace too, so that what
        // network_setup mounts is the host's alone (see mount_namespace_of).
        bool isolate_mounts = false;
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> unset_env;  // taken out of the test's environment
        std::vector<std::string> extra_args; // replace the plug-in argument when set
        bool no_plugin_argument = false;
    };

    explicit HostProcess(const Options &options);
    ~HostProcess(); // kills a host still running
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;

    bool spawned() const
    {
        return subprocess_ != nullptr;
    }
    const std::string &spawn_error() const
    {
        return spawn_error_;
    }
    bool running() const;
    GPid pid() const;
    std::string output() const; // stderr so far
    // A whole line of stderr equal to line.
    bool has_line(const std::string &line) const;
    bool wait_for_line(const std::string &line, int timeout_ms = 10000);
    // Waits for the process to end; the exit status, or -1 on timeout or a signal.
    int wait_exit(int timeout_ms = 10000);
    // SIGTERM, then wait_exit.
    int terminate(int timeout_ms = 10000);

    struct State;

  private:
    std::shared_ptr<State> state_;
    GSubprocess *subprocess_ = nullptr;
    std::string spawn_error_;
};

// The outcome of one call: a method return or an error, with the call's serial.
struct Reply {
    bool ok = false;
    std::string error_name; // "(timeout)" when nothing came back in time
    std::string error_message;
    VariantPtr body;  // the return's body
    VariantPtr value; // Properties.Get: the property's value, unboxed
    guint32 serial = 0;
    std::string describe() const;
};

// A message-bus connection of the test's own.
class Client
{
  public:
    explicit Client(const std::string &address);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    GDBusConnection *connection() const
    {
        return connection_;
    }
    const std::string &error() const
    {
        return error_;
    }
    Reply call(const std::string &dest, const std::string &path, const std::string &interface,
               const std::string &method, GVariant *params = nullptr, int timeout_ms = 10000);
    Reply get(const std::string &dest, const std::string &path, const std::string &interface,
              const std::string &property);
    Reply set(const std::string &dest, const std::string &path, const std::string &interface,
              const std::string &property, GVariant *value);
    // Pings each of the plug-in's four names. Every signal a name's connection
    // sent before is then in; signals travel on the sender's connection in order.
    bool barrier();
    // Waits until every one of names has an owner.
    bool wait_for_names(const std::vector<std::string> &names, int timeout_ms = 10000);

  private:
    GDBusConnection *connection_ = nullptr;
    std::string error_;
};

// One PropertiesChanged as it came in.
struct ChangedSignal {
    std::string path;
    std::string interface;
    VariantPtr changed; // a{sv}
    VariantPtr invalidated;
    // The single changed entry as "Name=<value with type>", or the whole dict.
    std::string summary() const;
};

// Records PropertiesChanged and method replies arriving on a client's
// connection, in the order they came off the wire.
class Recorder
{
  public:
    explicit Recorder(Client &client);
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    void clear();
    std::vector<ChangedSignal> signals(const std::string &path) const;
    // Summaries of the signals on path, in order.
    std::vector<std::string> summaries(const std::string &path) const;
    // Signals on path that arrived before the reply to the call with serial.
    size_t count_before_reply(const std::string &path, guint32 serial) const;
    bool wait_for_count(const std::string &path, size_t count, int timeout_ms = 5000);

    struct Shared;

  private:
    GDBusConnection *connection_;
    guint subscription_id_ = 0;
    // Shared with the filter on GDBus's worker thread, which holds it until
    // the connection goes away.
    std::shared_ptr<Shared> shared_;
};

// argv as the NULL-terminated array that GSubprocess takes; valid while argv is.
std::vector<const char *> c_argv(const std::vector<std::string> &argv);

// A command run to completion with its output.
struct CommandResult {
    int status = -1; // exit status; -1 when it did not end in time or was killed
    std::string out;
    std::string err;
};
CommandResult run_command(const std::vector<std::string> &argv,
                          const std::vector<std::pair<std::string, std::string>> &env = {},
                          int timeout_ms = 20000);

// gdbus call on the system bus at address, as uid and gid uid with no groups.
CommandResult call_as(uid_t uid, const std::string &address, const std::string &dest,
                      const std::string &path, const std::string &method,
                      const std::vector<std::string> &args = {});
// The same as uid/gid 65534.
CommandResult call_as_nobody(const std::string &address, const std::string &dest,
                             const std::string &path, const std::string &method,
                             const std::vector<std::string> &args = {});

// The service manager's unit calls in order, e.g. "RestartUnit upnp.service".
std::vector<std::string> unit_calls(test::DbusMock *systemd);
// Adds upnp.service and the restart and reload jobs the systemd template lacks.
bool prepare_service_manager(test::DbusMock *systemd);
// The device-information service's Get, answering with the given dictionary
// (a Python dict literal, e.g. "{'ProdShortName': 'X1'}").
bool prepare_device_info(test::DbusMock *device_info, const std::string &python_dict);

// The plug-in's bus names and objects.
extern const char *const PUBLIC_NAME;
extern const char *const INTERNAL_NAME;
extern const char *const LEGACY_NAME;
extern const char *const LEGACY_NAT_NAME;
extern const char *const PUBLIC_PATH;
extern const char *const INTERNAL_PATH;
extern const char *const LEGACY_PATH;
extern const char *const LEGACY_NAT_PATH;
extern const char *const UPNP_IFACE;
extern const char *const NAT_IFACE;
extern const char *const INTERNAL_IFACE;
extern const char *const LEGACY_IFACE;

// ---------------------------------------------------------------------------
// Faults from outside

// Stops the host if it still runs. Empty when it ended with status 0 and
// logged no critical line; otherwise what went wrong, with its output.
std::string unclean_exit(HostProcess *host);

// The stand-ins that the plug-in uses (service manager, polkit, device
// information), started on bus and prepared as the e2e suite expects them.
struct StandIns {
    test::DbusMock *systemd = nullptr;
    test::DbusMock *polkit = nullptr;
    test::DbusMock *device_info = nullptr; // none when not asked for
};
// The device-information answer most tests use.
extern const char *const DEVICE_INFO;
// device_info: the device-information service's answer (see
// prepare_device_info); empty: no such service on the bus. FALSE with the
// reason in *error.
bool start_stand_ins(test::PrivateBus *bus, StandIns *stand_ins, std::string *error,
                     const std::string &device_info = DEVICE_INFO);

// The two files in the sandbox root, and what most tests seed them with:
// UPnP enabled and named 'Lobby', NAT traversal off with the default ports.
extern const char *const UPNP_FILE;
extern const char *const NAT_FILE;
extern const char *const SEED_UPNP;
extern const char *const SEED_NAT;

// Unique names of the bus connections held by process pid.
std::vector<std::string> connections_of(GDBusConnection *connection, GPid pid);

// As uid/gid 65534 with no groups: one message whose body GLib 2.74 cannot
// decode (signature (a(gy)s), value ([("sssss", 1), ("v", 1)], "")) as a
// method call to call_destination (none when empty), and the same body as a
// unicast signal to each of signal_destinations.
CommandResult send_undecodable_as_nobody(const std::string &address,
                                         const std::string &call_destination,
                                         const std::vector<std::string> &signal_destinations);

// A datagram socket standing in for the service manager's notify socket;
// what arrives is collected while the test's main context runs.
class NotifySocket
{
  public:
    explicit NotifySocket(bool abstract);
    ~NotifySocket();
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    bool bound() const
    {
        return bound_;
    }
    // The value for NOTIFY_SOCKET.
    const std::string &env_value() const
    {
        return env_value_;
    }
    const std::vector<std::string> &messages() const
    {
        return messages_;
    }

  private:
    static gboolean on_readable(GSocket *socket, GIOCondition, gpointer self);
    GSocket *socket_ = nullptr;
    GSource *source_ = nullptr;
    bool bound_ = false;
    std::string dir_;
    std::string path_;
    std::string env_value_;
    std::vector<std::string> messages_;
};

// A flood from one user, as a process of that user: count calls of
// SetFriendlyName on each of connections connections to the bus at address,
// sent without waiting for any answer; the connections stay until end().
class Flood
{
  public:
    Flood(uid_t uid, const std::string &address, int connections, int count);
    ~Flood();
    Flood(const Flood &) = delete;
    Flood &operator=(const Flood &) = delete;
    // Blocks until every call has left the flooder; FALSE when it failed.
    bool wait_sent();
    // The flooder leaves the bus, and with it its calls.
    void end();

  private:
    GSubprocess *process_ = nullptr;
};

} // namespace e2e
