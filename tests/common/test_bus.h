#pragma once

// A private dbus-daemon for one test, and python-dbusmock stand-ins on it.
// Everything started here is stopped again by the destructors, and every wait
// is bounded.
//
// GIO caches the process's shared system-bus connection (g_bus_get_sync) for as
// long as anyone holds a reference to it, and a shared connection takes the
// process down when its bus goes away. Code under test that uses the shared
// connection must drop it before the PrivateBus is destroyed; simplest is one
// bus per test process, or private connections (as the platform libraries use).

#include <gio/gio.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace test
{

// Every bus is tests/common/bus.conf.in, a system bus that trusts the test's
// own user, with these additions.
struct BusOptions {
    // Policy files (or directories of them) included, for example our own
    // data/com.tesk.UPnP.conf. Empty: tests/common/open-bus.conf, which lets
    // everyone own and call anything, as on a session bus.
    std::vector<std::string> policy_files;
    // Allow users other than the test's own to connect (for unprivileged callers).
    bool allow_anonymous_users = false;
    // Directories of activation files the bus reads.
    std::vector<std::string> service_dirs = {};
};

class DbusMock;

// org.freedesktop.DBus.NameHasOwner; FALSE also when the bus does not answer.
bool name_has_owner(GDBusConnection *conn, const std::string &name);

// A socket that accepts connections (the backlog does) and never reads or
// answers them: a system bus that hangs. The destructor removes it.
class SilentBus
{
  public:
    SilentBus();
    ~SilentBus();
    SilentBus(const SilentBus &) = delete;
    SilentBus &operator=(const SilentBus &) = delete;

    // Empty when the socket could not be made.
    const std::string &address() const
    {
        return address_;
    }

  private:
    std::string dir_;
    std::string address_;
    GSocket *listener_ = nullptr;
};

class PrivateBus
{
  public:
    explicit PrivateBus(const BusOptions &options = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // FALSE when dbus-daemon could not be started (the reason is in error()).
    bool ok() const;
    const std::string &error() const;
    const std::string &address() const;

    // Points DBUS_SYSTEM_BUS_ADDRESS at this bus for this process and its
    // children (restored by the destructor).
    void export_as_system_bus();

    // A new client connection of the test's own (message-bus client, said Hello).
    // Owned by the bus: closed and released by its destructor; do not unref.
    // nullptr on failure (the reason is in error()).
    GDBusConnection *client();

    // A bus connection held by a child process running as uid and gid (e.g. 65534),
    // for access checks on unprivileged callers. Returns its unique name, empty on
    // failure. Needs root and allow_anonymous_users; the child lives as long as the bus.
    std::string connect_as(uid_t uid, gid_t gid);
    // The peer of connect_as() named name leaves the bus; FALSE when there is none.
    bool end_peer(const std::string &name);

    // python3 -m dbusmock --template NAME [-p PARAMETERS_JSON] on this bus;
    // returns once the template's bus name is owned, or nullptr on failure (the
    // reason, with the mock's output, is in error()). NAME may also be the path
    // of a template file of the test's own.
    DbusMock *start_template(const std::string &name, const std::string &parameters_json = "");
    // python3 -m dbusmock BUS_NAME PATH INTERFACE: an empty mock to add methods to.
    DbusMock *start_mock(const std::string &bus_name, const std::string &path,
                         const std::string &interface);
    // Kills the mock and returns once its bus name is gone (the service "vanishes").
    // The pointer is invalid afterwards. FALSE when the name did not go in time.
    bool stop_mock(DbusMock *mock);

    // Stops dbus-daemon, as the system bus going away does. Every connection
    // to it goes: the mocks, peers and clients handed out before are dropped
    // (their pointers are invalid afterwards).
    void stop();
    // Starts dbus-daemon again on the same socket after stop(); the stand-ins
    // must be started again. The address keeps its path; its guid is new.
    // FALSE when the daemon did not come back (the reason is in error()).
    bool start_again();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One running dbusmock process. Owned by its PrivateBus.
class DbusMock
{
  public:
    // Takes over the child process pid: the destructor kills and reaps it.
    DbusMock(GDBusConnection *client, GPid pid, std::string bus_name, std::string path);
    ~DbusMock();
    DbusMock(const DbusMock &) = delete;
    DbusMock &operator=(const DbusMock &) = delete;

    GPid pid() const
    {
        return pid_;
    }
    // The D-Bus error of the last failed call below.
    const std::string &last_error() const
    {
        return last_error_;
    }

    const std::string &bus_name() const
    {
        return bus_name_;
    }
    const std::string &path() const
    {
        return path_;
    }

    // org.freedesktop.DBus.Mock.AddMethod on the given object path (empty: the main path).
    bool add_method(const std::string &interface, const std::string &name,
                    const std::string &in_sig, const std::string &out_sig, const std::string &code,
                    const std::string &path = "");
    // Calls any method of the mock's own (e.g. a template's SetAllowed) with params
    // (a floating value is consumed). Returns the reply, owned by the caller, or nullptr.
    GVariant *call(const std::string &interface, const std::string &method, GVariant *params,
                   const std::string &path = "");
    // Method names called on the main path so far, in order (org.freedesktop.DBus.Mock.GetCalls).
    std::vector<std::string> calls(const std::string &path = "");
    // The full GetCalls result: a(tsav) of (timestamp, method, args); owned by the caller.
    GVariant *raw_calls(const std::string &path = "");
    void clear_calls(const std::string &path = "");

  private:
    GDBusConnection *client_;
    GPid pid_;
    std::string bus_name_;
    std::string path_;
    std::string last_error_;
};

} // namespace test
