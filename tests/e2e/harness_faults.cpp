// Faults from outside: unclean exits, undecodable messages, a notify socket.

#include "harness.h"

#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>
#include <unistd.h>

namespace e2e
{

// ---------------------------------------------------------------------------
// Faults from outside

std::string unclean_exit(HostProcess *host)
{
    int status = host->running() ? host->terminate() : host->wait_exit();
    if (status != 0)
        return "exit status " + std::to_string(status) + ":\n" + host->output();
    if (host->output().find("critical: ") != std::string::npos)
        return "a critical line:\n" + host->output();
    return "";
}

namespace
{

GVariant *call_bus_driver(GDBusConnection *connection, const char *method, GVariant *args)
{
    return g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// Sends what GDBus itself would refuse to read back: the message is built from
// GVariants, never from their text form.
constexpr const char *kUndecodableScript =
    "import sys\n"
    "from gi.repository import Gio, GLib\n"
    "address, call_destination = sys.argv[1], sys.argv[2]\n"
    "conn = Gio.DBusConnection.new_for_address_sync(address,\n"
    "    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |\n"
    "    Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)\n"
    "body = GLib.Variant('(a(gy)s)', ([('sssss', 1), ('v', 1)], ''))\n"
    "messages = []\n"
    "if call_destination:\n"
    "    m = Gio.DBusMessage.new_method_call(call_destination, '/com/tesk/UPnP',\n"
    "                                        'com.tesk.UPnP', 'SetFriendlyName')\n"
    "    m.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)\n"
    "    messages.append(m)\n"
    "for destination in sys.argv[3:]:\n"
    "    m = Gio.DBusMessage.new_signal('/', 'com.tesk.Test', 'Undecodable')\n"
    "    m.set_destination(destination)\n"
    "    messages.append(m)\n"
    "for m in messages:\n"
    "    m.set_body(body)\n"
    "    conn.send_message(m, Gio.DBusSendMessageFlags.NONE)\n"
    "conn.flush_sync(None)\n"
    "print(len(messages), flush=True)\n";

} // namespace

std::vector<std::string> connections_of(GDBusConnection *connection, GPid pid)
{
    std::vector<std::string> out;
    VariantPtr names = take(call_bus_driver(connection, "ListNames", nullptr));
    if (!names)
        return out;
    g_autoptr(GVariant) list = g_variant_get_child_value(names.get(), 0);
    g_autofree const gchar **all = g_variant_get_strv(list, nullptr);
    for (const gchar **name = all; *name != nullptr; name++) {
        if (!g_dbus_is_unique_name(*name))
            continue;
        VariantPtr owner_pid = take(
            call_bus_driver(connection, "GetConnectionUnixProcessID", g_variant_new("(s)", *name)));
        guint32 value = 0;
        if (owner_pid)
            g_variant_get(owner_pid.get(), "(u)", &value);
        if (owner_pid && (GPid)value == pid)
            out.push_back(*name);
    }
    return out;
}

CommandResult send_undecodable_as_nobody(const std::string &address,
                                         const std::string &call_destination,
                                         const std::vector<std::string> &signal_destinations)
{
    std::vector<std::string> argv = {
        "setpriv", "--reuid=65534",    "--regid=65534", "--clear-groups", "/usr/bin/python3",
        "-c",      kUndecodableScript, address,         call_destination};
    argv.insert(argv.end(), signal_destinations.begin(), signal_destinations.end());
    return run_command(argv, {{"HOME", "/nonexistent"}, {"PYTHONDONTWRITEBYTECODE", "1"}});
}

NotifySocket::NotifySocket(bool abstract)
{
    static int counter = 0;
    std::string name =
        "upnp-e2e-notify-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    g_autoptr(GSocketAddress) address = nullptr;
    if (abstract) {
        address =
            g_unix_socket_address_new_with_type(name.c_str(), -1, G_UNIX_SOCKET_ADDRESS_ABSTRACT);
        env_value_ = "@" + name;
    } else {
        g_autofree gchar *dir = g_dir_make_tmp("upnp-notify-XXXXXX", nullptr);
        dir_ = dir;
        path_ = dir_ + "/notify";
        address = g_unix_socket_address_new(path_.c_str());
        env_value_ = path_;
    }
    socket_ = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_DEFAULT,
                           nullptr);
    g_socket_set_blocking(socket_, FALSE);
    bound_ = g_socket_bind(socket_, address, FALSE, nullptr);
    source_ = g_socket_create_source(socket_, G_IO_IN, nullptr);
    g_source_set_callback(source_, G_SOURCE_FUNC(&NotifySocket::on_readable), this, nullptr);
    g_source_attach(source_, nullptr);
}

NotifySocket::~NotifySocket()
{
    g_source_destroy(source_);
    g_source_unref(source_);
    g_object_unref(socket_);
    if (!path_.empty()) {
        g_unlink(path_.c_str());
        g_rmdir(dir_.c_str());
    }
}

gboolean NotifySocket::on_readable(GSocket *socket, GIOCondition, gpointer self)
{
    char buffer[256];
    gssize got = g_socket_receive(socket, buffer, sizeof buffer, nullptr, nullptr);
    if (got > 0)
        static_cast<NotifySocket *>(self)->messages_.emplace_back(buffer, (size_t)got);
    return G_SOURCE_CONTINUE;
}

namespace
{

// Sends count calls of SetFriendlyName on each of connections connections,
// without waiting for any answer, and keeps them open until stdin closes.
constexpr const char *kFloodScript =
    "import sys, dbus, dbus.lowlevel\n"
    "address, connections, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\n"
    "buses = [dbus.bus.BusConnection(address) for _ in range(connections)]\n"
    "for bus in buses:\n"
    "    for _ in range(count):\n"
    "        m = dbus.lowlevel.MethodCallMessage('com.tesk.UPnP', '/com/tesk/UPnP',\n"
    "                                            'com.tesk.UPnP', 'SetFriendlyName')\n"
    "        m.append('Flood', signature='s')\n"
    "        bus.send_message(m)\n"
    "    bus.flush()\n"
    "print('sent', flush=True)\n"
    "sys.stdin.read()\n";

} // namespace

Flood::Flood(uid_t uid, const std::string &address, int connections, int count)
{
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(
        (GSubprocessFlags)(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE));
    std::string id = std::to_string(uid);
    std::vector<std::string> argv = {"setpriv",
                                     "--reuid=" + id,
                                     "--regid=" + id,
                                     "--clear-groups",
                                     "/usr/bin/python3",
                                     "-c",
                                     kFloodScript,
                                     address,
                                     std::to_string(connections),
                                     std::to_string(count)};
    std::vector<const char *> args = c_argv(argv);
    process_ = g_subprocess_launcher_spawnv(launcher, args.data(), nullptr);
}

Flood::~Flood()
{
    end();
}

bool Flood::wait_sent()
{
    if (process_ == nullptr)
        return false;
    g_autoptr(GDataInputStream) lines =
        g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
    g_autofree gchar *line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
    return g_strcmp0(line, "sent") == 0;
}

void Flood::end()
{
    if (process_ == nullptr)
        return;
    g_output_stream_close(g_subprocess_get_stdin_pipe(process_), nullptr, nullptr);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_clear_object(&process_);
}

} // namespace e2e
