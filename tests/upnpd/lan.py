"""A LAN of network namespaces for the UPnP daemon's tests, with a private
system bus and stand-ins for the settings service.

Topology: a bridge namespace ("lan", bridge br0) and hosts whose veth "lan0"
is a port of that bridge: the device (10.77.0.2) and a client (10.77.0.3).
Lan.add_host() adds more hosts on the bridge (a router's LAN leg, for
instance); Namespace.link() joins two namespaces directly. The namespaces are
anonymous (unshare holders, entered with nsenter): nothing is written to the
machine's /run, and only private ranges are used.

Every wait is bounded and event-driven (readiness lines, notify datagrams,
names on the bus)."""

import json
import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.environ.get("SOURCE_ROOT", os.path.dirname(os.path.dirname(HERE)))
BUILD_ROOT = os.environ.get("BUILD_ROOT", os.path.join(SOURCE_ROOT, "build"))
UPNPD = os.path.join(BUILD_ROOT, "upnpd", "upnpd")
PEER = os.path.join(HERE, "peer.py")
HTTP_PORT = int(os.environ.get("UPNPD_HTTP_PORT", "49152"))

DEVICE_ADDRESS = "10.77.0.2"
CLIENT_ADDRESS = "10.77.0.3"
PREFIX = 24


def why_not_runnable():
    """None when namespaces can be made here, else why not."""
    if os.geteuid() != 0:
        return "needs root to make network namespaces"
    for tool in ("unshare", "nsenter", "ip", "dbus-daemon"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    return None


def scratch(testcase):
    """For a test's setUp: skips without namespaces, else a workdir removed
    at cleanup."""
    problem = why_not_runnable()
    if problem:
        testcase.skipTest(problem)
    work = Workdir()
    testcase.addCleanup(work.close)
    return work


def deadline(seconds):
    return time.monotonic() + seconds


def wait_until(check, seconds, what):
    """Polls a cheap condition (a process state, a file) until it holds."""
    end = deadline(seconds)
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out after {seconds} s waiting for {what}")


class Namespace:
    """A network namespace held open by a sleeping process."""

    def __init__(self, name):
        self.name = name
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "infinity"])
        # The namespace exists once the holder runs sleep inside it.
        own = os.readlink("/proc/self/ns/net")
        wait_until(lambda: self._ns() not in (None, own), 5, f"namespace {name}")
        self.run(["ip", "link", "set", "lo", "up"])
        self.links = 0

    def _ns(self):
        try:
            if os.readlink(f"/proc/{self.holder.pid}/exe").endswith("sleep"):
                return os.readlink(f"/proc/{self.holder.pid}/ns/net")
        except OSError:
            pass
        return None

    @property
    def pid(self):
        return self.holder.pid

    def command(self, argv):
        return ["nsenter", "-t", str(self.pid), "-n", "--"] + list(argv)

    def run(self, argv, check=True, **kwargs):
        result = subprocess.run(self.command(argv), capture_output=True, text=True, **kwargs)
        if check and result.returncode != 0:
            raise AssertionError(f"{self.name}: {' '.join(argv)}: {result.stderr.strip()}")
        return result

    def popen(self, argv, **kwargs):
        return subprocess.Popen(self.command(argv), **kwargs)

    def ip(self, line, check=True):
        return self.run(["ip"] + line.split(), check=check)

    def link(self, other, here_name, there_name, here_cidr=None, there_cidr=None):
        """A veth pair from this namespace to other."""
        # Made under a name of its own: there_name may exist here already.
        self.links += 1
        spare = f"veth-spare{self.links}"
        self.ip(f"link add {here_name} type veth peer name {spare}")
        self.ip(f"link set {spare} netns {other.pid}")
        other.ip(f"link set {spare} name {there_name}")
        for ns, name, cidr in ((self, here_name, here_cidr), (other, there_name, there_cidr)):
            if cidr:
                ns.ip(f"addr add {cidr} dev {name}")
            ns.ip(f"link set {name} up")

    def close(self):
        self.holder.kill()
        self.holder.wait()


class Lan:
    """The bridge and the hosts on it."""

    def __init__(self):
        self.namespaces = []
        self.bridge = self._namespace("lan")
        self.bridge.ip("link add br0 type bridge")
        # Every port gets SSDP (no snooping); bridged frames skip netfilter.
        self.bridge.ip("link set br0 type bridge mcast_snooping 0")
        for table in ("iptables", "ip6tables", "arptables"):
            path = f"net.bridge.bridge-nf-call-{table}=0"
            self.bridge.run(["sysctl", "-q", "-w", path], check=False)
        self.bridge.ip("link set br0 up")
        self.device = self.add_host("device", f"{DEVICE_ADDRESS}/{PREFIX}")
        self.client = self.add_host("client", f"{CLIENT_ADDRESS}/{PREFIX}")

    def _namespace(self, name):
        ns = Namespace(name)
        self.namespaces.append(ns)
        return ns

    def add_host(self, name, cidr):
        """A namespace whose lan0 is a port of the bridge, with address cidr."""
        host = self._namespace(name)
        port = f"p-{name}"[:15]
        self.bridge.link(host, port, "lan0", None, cidr)
        self.bridge.ip(f"link set {port} master br0")
        # Multicast leaves by lan0 whatever else the host has.
        host.ip("route add 224.0.0.0/4 dev lan0")
        return host

    def close(self):
        for ns in reversed(self.namespaces):
            ns.close()


class Bus:
    """A private system bus with the product's policy, like the other tests'."""

    # What the device-information service's own policy grants on a device:
    # anyone may ask it.
    DEVICE_INFO_POLICY = """<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy context="default">
    <allow send_destination="com.tesk.BasicDeviceInfo1"
           send_interface="com.tesk.BasicDeviceInfo1"/>
  </policy>
</busconfig>
"""

    def __init__(self, workdir, service_dir=None):
        """service_dir: activatable services, for tests that nothing starts them."""
        self.socket = os.path.join(workdir, "bus")
        template = open(os.path.join(SOURCE_ROOT, "tests/common/bus.conf.in")).read()
        info_policy = os.path.join(workdir, "device-info.conf")
        with open(info_policy, "w") as out:
            out.write(self.DEVICE_INFO_POLICY)
        includes = (f"  <include>{SOURCE_ROOT}/data/com.tesk.UPnP.conf</include>\n"
                    f"  <include>{info_policy}</include>")
        if service_dir:
            includes += f"\n  <servicedir>{service_dir}</servicedir>"
        conf = (template.replace("@SOCKET@", self.socket).replace("@CONNECT@", "*")
                .replace("@USER@", pwd.getpwuid(os.getuid()).pw_name)
                .replace("@INCLUDES@", includes))
        path = os.path.join(workdir, "bus.conf")
        with open(path, "w") as out:
            out.write(conf)
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["dbus-daemon", "--config-file", path, "--nofork", f"--print-address={write}"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=open(os.path.join(workdir, "dbus-daemon.log"), "w"))
        os.close(write)
        with os.fdopen(read) as pipe:
            self.address = pipe.readline().strip()
        if not self.address:
            raise AssertionError("the private bus did not start")
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = self.address
        os.environ.pop("DBUS_SESSION_BUS_ADDRESS", None)
        import dbus
        self.connection = dbus.bus.BusConnection(self.address)

    def has_owner(self, name):
        return bool(self.connection.name_has_owner(name))

    def wait_owner(self, name, seconds=10):
        wait_until(lambda: self.has_owner(name), seconds, f"{name} on the bus")

    def close(self):
        if self.process.poll() is not None:
            return
        self.connection.close()
        self.process.terminate()
        self.process.wait()


class Mock:
    """A python-dbusmock stand-in on the private bus."""

    def __init__(self, bus, workdir, name, args):
        self.bus = bus
        self.name = name
        log = os.path.join(workdir, f"mock-{name}.log")
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        self.process = subprocess.Popen(
            [PYTHON, "-m", "dbusmock", "--system", "-l", log] + args,
            env=env, stdout=subprocess.DEVNULL, stderr=open(log + ".err", "w"))
        end = deadline(10)
        while not bus.has_owner(name):
            if self.process.poll() is not None or time.monotonic() > end:
                raise AssertionError(f"stand-in {name} did not start: " + open(log + ".err").read())
            time.sleep(0.02)

    def obj(self, path):
        return self.bus.connection.get_object(self.name, path)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


UPNP_IFACE = "com.tesk.UPnP"
NAT_IFACE = "com.tesk.UPnP.NATTraversal"
MOCK_IFACE = "org.freedesktop.DBus.Mock"


class SettingsStandIn:
    """com.tesk.UPnP's properties, as the plug-in serves them, for tests of the
    daemon on its own; and the device-information service."""

    def __init__(self, bus, workdir, name="Media Player", enabled=True, facts=None):
        import dbus
        self.upnp = Mock(bus, workdir, "com.tesk.UPnP", ["com.tesk.UPnP", "/com/tesk/UPnP",
                                                         UPNP_IFACE])
        self.object = self.upnp.obj("/com/tesk/UPnP")
        self.object.AddProperties(UPNP_IFACE, {"Enabled": dbus.Boolean(enabled),
                                               "FriendlyName": dbus.String(name)},
                                  dbus_interface=MOCK_IFACE)
        self.object.AddProperties(NAT_IFACE, {
            "Enabled": dbus.Boolean(False), "Active": dbus.Boolean(False),
            "Router": "", "ExternalIPAddress": "",
            "PortRange": dbus.Struct((dbus.UInt32(32768), dbus.UInt32(65535)), signature="uu")},
            dbus_interface=MOCK_IFACE)
        self.info = None
        if facts is not None:
            self.info = Mock(bus, workdir, "com.tesk.BasicDeviceInfo1",
                             ["com.tesk.BasicDeviceInfo1", "/com/tesk/BasicDeviceInfo1",
                              "com.tesk.BasicDeviceInfo1"])
            self.info.obj("/com/tesk/BasicDeviceInfo1").AddMethod(
                "com.tesk.BasicDeviceInfo1", "Get", "as", "a{ss}", f"ret = {facts!r}",
                dbus_interface=MOCK_IFACE)

    def set(self, **values):
        import dbus
        wrapped = {}
        for key, value in values.items():
            wrapped[key] = dbus.Boolean(value) if isinstance(value, bool) else dbus.String(value)
        self.object.UpdateProperties(UPNP_IFACE, wrapped, dbus_interface=MOCK_IFACE)

    def close(self):
        if self.info:
            self.info.close()
        self.upnp.close()


class NotifySocket:
    """The service manager's end of sd_notify: datagrams from the daemon."""

    def __init__(self, workdir):
        self.path = os.path.join(workdir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []

    def wait_for(self, key, seconds, process=None):
        """The first message holding line `key=...`; None if process exits first."""
        end = deadline(seconds)
        while True:
            for message in self.messages:
                for line in message.splitlines():
                    if line.startswith(key + "="):
                        return message
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {key} from the daemon within {seconds} s")
            ready, _, _ = select.select([self.sock], [], [], min(left, 0.1))
            if ready:
                self.messages.append(self.sock.recv(4096).decode())
            elif process is not None and process.poll() is not None:
                return None

    def close(self):
        self.sock.close()


class Daemon:
    """upnpd in a namespace, as the unit starts it, stderr kept."""

    def __init__(self, ns, workdir, args, bus_address, notify=None, state_dir=None, env=None):
        self.log_path = os.path.join(workdir, f"upnpd-{time.monotonic_ns()}.log")
        full_env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus_address)
        if notify is not None:
            full_env["NOTIFY_SOCKET"] = notify.path
        if state_dir is not None:
            full_env["STATE_DIRECTORY"] = state_dir
        full_env.update(env or {})
        self.process = ns.popen([UPNPD] + args, env=full_env, stdout=subprocess.PIPE,
                                stderr=open(self.log_path, "w"), text=True)

    def log(self):
        return open(self.log_path).read()

    def signal(self, number):
        self.process.send_signal(number)

    def wait(self, seconds=10):
        return self.process.wait(timeout=seconds)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Peer:
    """peer.py in a namespace: one JSON object per line on stdout."""

    def __init__(self, ns, args):
        self.process = ns.popen([PYTHON, PEER] + args, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.lines = []
        self.buffer = b""

    def _read_line(self, end):
        """One line from the pipe, or None at the deadline or its end. Reads
        the descriptor itself: a buffered reader would hide lines from select."""
        fd = self.process.stdout.fileno()
        while b"\n" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                return None
            chunk = os.read(fd, 65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def next(self, seconds, match=lambda event: True):
        """The next event that matches, waiting at most `seconds`."""
        end = deadline(seconds)
        for event in self.lines:
            if match(event):
                self.lines.remove(event)
                return event
        while True:
            line = self._read_line(end)
            if line is None:
                return None
            event = json.loads(line)
            if match(event):
                return event
            self.lines.append(event)

    def finish(self, seconds=30):
        out, err = self.process.communicate(timeout=seconds)
        out = self.buffer + out
        events = self.lines + [json.loads(line) for line in out.splitlines() if line.strip()]
        if self.process.returncode != 0:
            raise AssertionError(f"peer failed ({self.process.returncode}): {err.decode()}")
        return events

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


def peer_run(ns, args, seconds=30):
    peer = Peer(ns, args)
    try:
        return peer.finish(seconds)
    finally:
        peer.close()


class Workdir:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="upnpd-test.")
        # The daemon may run as another user: it must reach the bus socket.
        os.chmod(self.path, 0o755)

    def sub(self, name):
        path = os.path.join(self.path, name)
        os.makedirs(path, exist_ok=True)
        return path

    def close(self, keep=False):
        if keep or os.environ.get("UPNPD_TEST_KEEP"):
            print(f"# kept {self.path}", file=sys.stderr)
        else:
            shutil.rmtree(self.path, ignore_errors=True)


HOST = os.path.join(BUILD_ROOT, "host", "plugin-host")
PLUGIN = os.path.join(BUILD_ROOT, "src", "libupnp-plugin-sandbox.so")
UPNPCTL = os.path.join(BUILD_ROOT, "upnpctl", "upnpctl")
HOST_NAMES = ["com.tesk.UPnP", "com.tesk.UPnP.Internal", "com.tesk.UPnP.Legacy",
              "com.tesk.UPnP.NATTraversal.Legacy"]


def install(destdir):
    """The product as meson installs it; the unit file from there."""
    import glob
    subprocess.run(["meson", "install", "-C", BUILD_ROOT, "--quiet", "--no-rebuild",
                    "--destdir", destdir], check=True, capture_output=True)
    units = glob.glob(os.path.join(destdir, "**", "upnp.service"), recursive=True)
    if len(units) != 1:
        raise AssertionError(f"installed units: {units}")
    return units[0]


class Product:
    """The whole chain on the LAN: the product installed into a scratch tree,
    the real plugin-host with the sandbox plug-in in the device namespace, a
    service manager there that runs the installed upnp.service from its file
    (unit_manager.py), polkit and device-information stand-ins."""

    def __init__(self, work, device_info=None):
        self.work = work
        self.closers = []
        try:
            self._start(device_info or {"Brand": "Tesk", "ProdShortName": "Player",
                                        "SerialNumber": "0042"})
        except BaseException:
            self.close()
            raise

    def _start(self, device_info):
        destdir = self.work.sub("destdir")
        unit = install(destdir)
        self.lan = Lan()
        self.closers.append(self.lan.close)
        self.bus = Bus(self.work.path)
        self.closers.append(self.bus.close)
        self.root = self.work.sub("root")
        for sub in ("etc/upnp", "run/libupnp"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        for name in ("upnp", "nat_traversal"):
            shutil.copy(os.path.join(SOURCE_ROOT, "data", name),
                        os.path.join(self.root, "etc/upnp"))
        # No "upnp" user on a build machine: "nobody" runs the daemon.
        self.log_dir = self.work.sub("units")
        os.chmod(self.log_dir, 0o777)
        params = {"units": {"upnp.service": unit}, "root": self.root, "destdir": destdir,
                  "users": {"upnp": "nobody"}, "log_dir": self.log_dir}
        template = os.path.join(HERE, "unit_manager.py")
        self.mock_in_device("org.freedesktop.systemd1",
                            ["--template", template, "-p", json.dumps(params)])
        polkit = Mock(self.bus, self.work.path, "org.freedesktop.PolicyKit1",
                      ["--template", "polkitd"])
        self.closers.append(polkit.close)
        info = Mock(self.bus, self.work.path, "com.tesk.BasicDeviceInfo1",
                    ["com.tesk.BasicDeviceInfo1", "/com/tesk/BasicDeviceInfo1",
                     "com.tesk.BasicDeviceInfo1"])
        self.closers.append(info.close)
        info.obj("/com/tesk/BasicDeviceInfo1").AddMethod(
            "com.tesk.BasicDeviceInfo1", "Get", "as", "a{ss}", f"ret = {device_info!r}",
            dbus_interface=MOCK_IFACE)
        self.host_log_path = os.path.join(self.work.path, "host.log")
        env = dict(os.environ, UPNP_PLUGIN_ROOT=self.root)
        self.host = self.lan.device.popen([HOST, PLUGIN], env=env,
                                          stderr=open(self.host_log_path, "w"))
        self.closers.append(self.stop_host)
        for name in HOST_NAMES:
            wait_until(lambda: self.bus.has_owner(name) or self.host.poll() is not None, 15,
                       name)
            if self.host.poll() is not None:
                raise AssertionError("plugin-host exited: " + self.host_log())

    def mock_in_device(self, name, args):
        """A stand-in run in the device namespace."""
        log = os.path.join(self.work.path, f"mock-{name}.log")
        process = self.lan.device.popen(
            [PYTHON, "-m", "dbusmock", "--system", "-l", log] + args,
            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"), stdout=subprocess.DEVNULL,
            stderr=open(log + ".err", "w"))
        self.closers.append(lambda: (process.terminate(), process.wait()))
        wait_until(lambda: self.bus.has_owner(name) or process.poll() is not None, 10, name)
        if process.poll() is not None:
            raise AssertionError(f"{name} did not start: " + open(log + ".err").read())

    def stop_host(self):
        if self.host.poll() is None:
            self.host.terminate()
            self.host.wait(timeout=20)

    def host_log(self):
        return open(self.host_log_path).read()

    def daemon_log(self):
        path = os.path.join(self.log_dir, "upnp.service.log")
        return open(path).read() if os.path.exists(path) else "(no daemon log)"

    def upnpctl(self, *args):
        return subprocess.run([UPNPCTL] + list(args), capture_output=True, text=True, timeout=30)

    def close(self):
        while self.closers:
            self.closers.pop()()
