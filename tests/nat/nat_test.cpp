#include "nat_test.h"

#include <glib/gstdio.h>
#include <sstream>

namespace nat
{

const char *const WEB_SERVICE = "[Service web]\nProtocol=TCP\nInternalPort=8080\n"
                                "Description=Web UI\n";

std::vector<RouterMapping> parse_upnpc_list(const std::string &out)
{
    // " 0 TCP 40009->10.77.0.10:8080  'Web UI' '' 3596"
    std::vector<RouterMapping> mappings;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        RouterMapping m;
        int index = 0;
        char protocol[8] = {}, client[64] = {}, description[128] = {};
        if (sscanf(line.c_str(), " %d %7s %d->%63[0-9.]:%d '%127[^']'", &index, protocol,
                   &m.external_port, client, &m.internal_port, description) < 5)
            continue;
        // The lease left is the last word, after the remote host.
        m.lease = atoi(line.c_str() + line.find_last_of(' ') + 1);
        m.protocol = protocol;
        m.client = client;
        m.description = description;
        mappings.push_back(m);
    }
    return mappings;
}

void NatTest::set_up_lan(bool second_router)
{
    if (!e2e::running_as_root())
        GTEST_SKIP() << "needs root for network namespaces";
    e2e::World world;
    world.nat = "[Network.UPnP.NATTraversal]\nEnabled=yes\nActive=no\nRouter=\n"
                "ExternalIPAddress=\nMaxPort=65535\nMinPort=32768\n";
    ASSERT_NO_FATAL_FAILURE(set_up_world(world));
    ASSERT_NO_FATAL_FAILURE(start_host());
    lan_ = std::make_unique<Lan>(second_router);
    ASSERT_TRUE(lan_->ok()) << lan_->error();
    ASSERT_TRUE(lan_->start_router(0)) << lan_->router(0)->output();
    runtime_dir_ = root_.at("/run/upnpd");
    state_dir_ = root_.at("/var/lib/upnpd");
    g_mkdir_with_parents(runtime_dir_.c_str(), 0755);
    g_mkdir_with_parents(state_dir_.c_str(), 0700);
}

void NatTest::TearDown()
{
    if (nat_ && nat_->running())
        stop_nat();
    nat_.reset();
    // The stand-in's daemon is stopped as the service manager would.
    if (chain_ && systemd_ != nullptr)
        client_->call("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                      "org.freedesktop.systemd1.Manager", "StopUnit",
                      g_variant_new("(ss)", "upnp.service", "replace"), 20000);
    // In the chain the host runs in the device's namespace, so lan_ goes after it.
    host_.reset();
    lan_.reset();
}

void NatTest::start_nat(const Driver &driver)
{
    root_.write("/etc/upnp/upnpd.conf", driver.services);
    e2e::HostProcess::Options options;
    options.binary = "nsenter";
    options.isolate_network = false;
    options.bus_address = bus_->address();
    options.env = {{"UPNPD_SERVICES_FILE", root_.at("/etc/upnp/upnpd.conf")},
                   {"RUNTIME_DIRECTORY", runtime_dir_}};
    if (!driver.lease.empty())
        options.env.push_back({"UPNPD_NAT_LEASE", driver.lease});
    std::vector<std::string> argv = {BUILD_DIR "/tests/nat/nat-driver",
                                     "-i",
                                     DEVICE_IP,
                                     "-s",
                                     state_dir_,
                                     "--min",
                                     std::to_string(driver.min_port),
                                     "--max",
                                     std::to_string(driver.max_port)};
    if (!driver.router.empty())
        argv.insert(argv.end(), {"-r", driver.router});
    argv = lan_->in(DEVICE, argv);
    // lan_->in returns a whole command whose first word is replaced by options.binary, so only the
    // words after it are passed on as arguments.
    options.extra_args.assign(argv.begin() + 1, argv.end());
    nat_ = std::make_unique<e2e::HostProcess>(options);
    ASSERT_TRUE(nat_->spawned()) << nat_->spawn_error();
    // The driver prints this once upnpd_nat_start has returned, before its loop runs. A mapping
    // need not exist yet, so tests have to go on with wait_reported or wait_output.
    ASSERT_TRUE(nat_->wait_for_line("ready")) << nat_->output();
}

int NatTest::stop_nat()
{
    // The driver leaves its loop only from the stop's callback, so status 0 tells that the stop
    // ran to its end.
    return nat_->terminate(10000);
}

namespace
{

// upnp.service's jobs in the service manager's stand-in: the daemon started
// with the options file's words (as EnvironmentFile= and $LIBUPNPOPTIONS
// give them), SIGTERM to stop it, SIGHUP to reload; a job ends "done" once
// the daemon has exited or been spawned, as a Type=notify unit's would not
// sooner.
const char *const SERVICE_JOB = R"(import os, shlex, signal, subprocess
from gi.repository import GLib
name = args[0]
d = getattr(self, 'upnpd', None)
running = d is not None and d.poll() is None
if name == 'upnp.service':
    if METHOD in ('StopUnit', 'RestartUnit') and running:
        d.send_signal(signal.SIGTERM)
        d.wait(15)
        running = False
    if METHOD in ('StartUnit', 'RestartUnit') and not running:
        words = ''
        for line in open(OPTIONS):
            if line.startswith('LIBUPNPOPTIONS='):
                words = shlex.split(line[len('LIBUPNPOPTIONS='):])[0]
        log = open(LOG, 'a')
        self.upnpd = subprocess.Popen(NSENTER + [UPNPD] + shlex.split(words), env=ENV,
                                      stdout=log, stderr=log)
    if METHOD == 'ReloadUnit' and running:
        d.send_signal(signal.SIGHUP)
job = self.next_job_id
self.next_job_id += 1
path = '/org/freedesktop/systemd1/Job/%d' % job
GLib.idle_add(lambda s=self, j=job, p=path, n=name: s.EmitSignal(
    'org.freedesktop.systemd1.Manager', 'JobRemoved', 'uoss', [j, p, n, 'done']) and False)
ret = path
)";

std::string python_list(const std::vector<std::string> &words)
{
    // Words a and b give ['a', 'b', ], where Python allows the last comma. Nothing is escaped, so
    // a word may hold neither a single quote nor a backslash.
    std::string out = "[";
    for (const auto &word : words)
        out += "'" + word + "', ";
    return out + "]";
}

} // namespace

void NatTest::set_up_chain(const std::string &nat_file, bool real_router,
                           const std::map<std::string, std::string> &daemon_env)
{
    if (!e2e::running_as_root())
        GTEST_SKIP() << "needs root for network namespaces";
    lan_ = std::make_unique<Lan>();
    ASSERT_TRUE(lan_->ok()) << lan_->error();
    if (real_router) {
        ASSERT_TRUE(lan_->start_router(0)) << lan_->router(0)->output();
    }
    // Set before the steps that can still fail, so that TearDown also stops a daemon when the
    // setup ends halfway.
    chain_ = true;
    e2e::World world;
    world.nat = nat_file;
    ASSERT_NO_FATAL_FAILURE(set_up_world(world));
    runtime_dir_ = root_.at("/run/upnpd");
    state_dir_ = root_.at("/var/lib/upnpd");
    g_mkdir_with_parents(runtime_dir_.c_str(), 0755);
    g_mkdir_with_parents(state_dir_.c_str(), 0700);
    root_.write("/etc/upnp/upnpd.conf", WEB_SERVICE);

    // With an empty command this is the bare prefix that enters the device's namespace; the job
    // puts it before upnpd's own path.
    std::vector<std::string> nsenter = lan_->in(DEVICE, {});
    std::string env = "dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS='" + bus_->address() +
                      "', STATE_DIRECTORY='" + state_dir_ + "', RUNTIME_DIRECTORY='" +
                      runtime_dir_ + "', UPNPD_SERVICES_FILE='" + root_.at("/etc/upnp/upnpd.conf") +
                      "'";
    // A lease of 2 is added as UPNPD_NAT_LEASE='2', one more keyword of dict(). A name may not
    // repeat one of the four above, since Python refuses a keyword given twice.
    for (const auto &[name, value] : daemon_env)
        env += ", " + name + "='" + value + "'";
    env += ")";
    std::string code = std::string("OPTIONS = '") + root_.at("/run/libupnp/libupnp.options") +
                       "'\nLOG = '" + root_.at("/upnpd.log") +
                       "'\nUPNPD = '" BUILD_DIR "/upnpd/upnpd'\nNSENTER = " + python_list(nsenter) +
                       "\nENV = " + env + "\n";
    // One script serves all four methods and branches on METHOD: RestartUnit passes through both
    // the stop and the start part, and StartUnit does nothing to a daemon already running. They
    // are added before the host starts, so that it finds them from its first call.
    for (const char *method : {"StartUnit", "StopUnit", "RestartUnit", "ReloadUnit"}) {
        std::string body = code + "METHOD = '" + method + "'\n" + SERVICE_JOB;
        ASSERT_TRUE(
            systemd_->add_method("org.freedesktop.systemd1.Manager", method, "ss", "o", body))
            << systemd_->last_error();
    }
    e2e::HostProcess::Options host;
    host.binary = "nsenter";
    host.isolate_network = false;
    std::vector<std::string> argv = lan_->in(DEVICE, {e2e::host_binary(), e2e::sandbox_plugin()});
    host.extra_args.assign(argv.begin() + 1, argv.end());
    ASSERT_NO_FATAL_FAILURE(start_host(host));
}

e2e::CommandResult NatTest::upnpctl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {BUILD_DIR "/upnpctl/upnpctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run_command(argv, {{"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()},
                                   {"UPNPD_RUNTIME_DIRECTORY", runtime_dir_}});
}

std::string NatTest::daemon_log()
{
    return test::read_file(root_.at("/upnpd.log"));
}

bool NatTest::active()
{
    e2e::Reply reply = client_->get(e2e::PUBLIC_NAME, e2e::PUBLIC_PATH, e2e::NAT_IFACE, "Active");
    // A failed read counts as inactive too, so false alone proves nothing.
    return reply.ok && g_variant_get_boolean(reply.value.get());
}

std::string NatTest::external_address()
{
    e2e::Reply reply =
        client_->get(e2e::PUBLIC_NAME, e2e::PUBLIC_PATH, e2e::NAT_IFACE, "ExternalIPAddress");
    // A failed read gives a text that is neither an address nor empty, so wait_reported(false)
    // cannot pass on a bus error, although active() is false then.
    return reply.ok ? g_variant_get_string(reply.value.get(), nullptr) : "(error)";
}

bool NatTest::wait_reported(bool want, int timeout_ms)
{
    // For true the address must be EXTERNAL_IP. Tests whose gateway reports another one have to
    // wait on active() and compare the address themselves.
    return test::wait_until(
        [&] { return active() == want && external_address() == (want ? EXTERNAL_IP : ""); },
        timeout_ms);
}

bool NatTest::wait_output(const std::string &text, int timeout_ms)
{
    return test::wait_until([&] { return nat_->output().find(text) != std::string::npos; },
                            timeout_ms);
}

std::vector<RouterMapping> NatTest::router_mappings(int which)
{
    return parse_upnpc_list(lan_->upnpc(CLIENT, which, {"-l"}).out);
}

std::string NatTest::published()
{
    return test::read_file(runtime_dir_ + "/nat-mappings");
}

// The count must match exactly: 0 waits for an empty list, and a surplus mapping keeps it waiting
// until the timeout.
bool NatTest::wait_router_mappings(size_t count, int which, int timeout_ms)
{
    // Each round asks the router itself; upnpc takes a few ms here.
    return test::wait_until([&] { return router_mappings(which).size() == count; }, timeout_ms);
}

} // namespace nat
