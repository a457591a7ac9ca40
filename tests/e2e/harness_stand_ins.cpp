// Commands the tests run, and the stand-ins for the services the host calls.

#include "harness.h"

#include "test_support.h"

namespace e2e
{

namespace
{

const char *const SYSTEMD_MANAGER_IFACE = "org.freedesktop.systemd1.Manager";
const char *const MOCK_IFACE = "org.freedesktop.DBus.Mock";

} // namespace

// ---------------------------------------------------------------------------
// Commands

namespace
{

struct PendingCommand {
    bool done = false;
    std::string out;
    std::string err;
};

void on_communicated(GObject *source, GAsyncResult *result, gpointer data)
{
    std::unique_ptr<std::shared_ptr<PendingCommand>> holder(
        static_cast<std::shared_ptr<PendingCommand> *>(data));
    g_autofree gchar *out = nullptr;
    g_autofree gchar *err = nullptr;
    g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, &err, nullptr);
    PendingCommand &pending = **holder;
    pending.done = true;
    pending.out = out ? out : "";
    pending.err = err ? err : "";
}

} // namespace

CommandResult run_command(const std::vector<std::string> &argv,
                          const std::vector<std::pair<std::string, std::string>> &env,
                          int timeout_ms)
{
    CommandResult result;
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(
        (GSubprocessFlags)(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
    for (const auto &[name, value] : env)
        g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
    std::vector<const char *> args = c_argv(argv);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocess) process = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
    if (process == nullptr) {
        result.err = error->message;
        return result;
    }
    auto pending = std::make_shared<PendingCommand>();
    g_subprocess_communicate_utf8_async(process, nullptr, nullptr, on_communicated,
                                        new std::shared_ptr<PendingCommand>(pending));
    if (!test::wait_until([&] { return pending->done; }, timeout_ms)) {
        g_subprocess_force_exit(process);
        test::wait_until([&] { return pending->done; }, 2000);
        result.err = pending->err + "(timed out)";
        return result;
    }
    result.out = pending->out;
    result.err = pending->err;
    // communicate returns at end of output; the exit follows at once.
    g_subprocess_wait(process, nullptr, nullptr);
    if (g_subprocess_get_if_exited(process))
        result.status = g_subprocess_get_exit_status(process);
    return result;
}

CommandResult call_as(uid_t uid, const std::string &address, const std::string &dest,
                      const std::string &path, const std::string &method,
                      const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"setpriv",
                                     "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid),
                                     "--clear-groups",
                                     "gdbus",
                                     "call",
                                     "--system",
                                     "--dest",
                                     dest,
                                     "--object-path",
                                     path,
                                     "--method",
                                     method};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, {{"DBUS_SYSTEM_BUS_ADDRESS", address}, {"HOME", "/nonexistent"}});
}

CommandResult call_as_nobody(const std::string &address, const std::string &dest,
                             const std::string &path, const std::string &method,
                             const std::vector<std::string> &args)
{
    return call_as(65534, address, dest, path, method, args);
}

// ---------------------------------------------------------------------------
// Stand-ins

std::vector<std::string> unit_calls(test::DbusMock *systemd)
{
    std::vector<std::string> out;
    VariantPtr calls = take(systemd->raw_calls());
    if (!calls || !g_variant_is_of_type(calls.get(), G_VARIANT_TYPE("a(tsav)")))
        return out;
    GVariantIter iter;
    g_variant_iter_init(&iter, calls.get());
    guint64 stamp = 0;
    const char *method = nullptr;
    GVariantIter *args = nullptr;
    while (g_variant_iter_next(&iter, "(t&sav)", &stamp, &method, &args)) {
        std::string name = method;
        g_autoptr(GVariantIter) owned_args = args;
        if (name != "StartUnit" && name != "StopUnit" && name != "RestartUnit" &&
            name != "ReloadUnit")
            continue;
        g_autoptr(GVariant) first = nullptr;
        if (g_variant_iter_next(owned_args, "v", &first) &&
            g_variant_is_of_type(first, G_VARIANT_TYPE_STRING))
            name += std::string(" ") + g_variant_get_string(first, nullptr);
        out.push_back(name);
    }
    return out;
}

bool prepare_service_manager(test::DbusMock *systemd)
{
    VariantPtr added =
        take(systemd->call(MOCK_IFACE, "AddMockUnit", g_variant_new("(s)", "upnp.service")));
    if (!added)
        return false;
    // A job that ends "done" right after its reply, like the template's own.
    const std::string job = "job = self.next_job_id\n"
                            "self.next_job_id += 1\n"
                            "path = '/org/freedesktop/systemd1/Job/%d' % job\n"
                            "from gi.repository import GLib\n"
                            "GLib.idle_add(lambda s=self, j=job, p=path, n=args[0]: "
                            "s.EmitSignal('org.freedesktop.systemd1.Manager', 'JobRemoved', "
                            "'uoss', [j, p, n, 'done']) and False)\n"
                            "ret = path\n";
    return systemd->add_method(SYSTEMD_MANAGER_IFACE, "RestartUnit", "ss", "o", job) &&
           systemd->add_method(SYSTEMD_MANAGER_IFACE, "ReloadUnit", "ss", "o", job);
}

bool prepare_device_info(test::DbusMock *device_info, const std::string &python_dict)
{
    return device_info->add_method("com.tesk.BasicDeviceInfo1", "Get", "as", "a{ss}",
                                   "ret = " + python_dict);
}

const char *const DEVICE_INFO =
    "{'ProdShortName': 'X1', 'Brand': 'B', 'ProdNbr': 'P', 'SerialNumber': 'S1'}";
const char *const UPNP_FILE = "/etc/upnp/upnp";
const char *const NAT_FILE = "/etc/upnp/nat_traversal";
const char *const SEED_UPNP = "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Lobby'";
const char *const SEED_NAT = "[Network.UPnP.NATTraversal]\nEnabled=no\nActive=no\nRouter=\n"
                             "ExternalIPAddress=\nMaxPort=65535\nMinPort=32768\n";

bool start_stand_ins(test::PrivateBus *bus, StandIns *stand_ins, std::string *error,
                     const std::string &device_info)
{
    *stand_ins = StandIns();
    stand_ins->systemd = bus->start_template("systemd");
    if (stand_ins->systemd == nullptr) {
        *error = "systemd: " + bus->error();
        return false;
    }
    if (!prepare_service_manager(stand_ins->systemd)) {
        *error = "systemd: " + stand_ins->systemd->last_error();
        return false;
    }
    stand_ins->polkit = bus->start_template("polkitd");
    if (stand_ins->polkit == nullptr) {
        *error = "polkitd: " + bus->error();
        return false;
    }
    if (device_info.empty())
        return true;
    stand_ins->device_info = bus->start_mock(
        "com.tesk.BasicDeviceInfo1", "/com/tesk/BasicDeviceInfo1", "com.tesk.BasicDeviceInfo1");
    if (stand_ins->device_info == nullptr) {
        *error = "device information: " + bus->error();
        return false;
    }
    if (!prepare_device_info(stand_ins->device_info, device_info)) {
        *error = "device information: " + stand_ins->device_info->last_error();
        return false;
    }
    return true;
}

} // namespace e2e
