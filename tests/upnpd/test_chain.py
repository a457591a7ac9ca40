#!/usr/bin/python3
"""The whole chain: the real plugin-host with the sandbox plug-in in the
device namespace, a service manager that runs the installed upnp.service from
its unit file (unit_manager.py), upnpctl, and a gupnp control point and plain
sockets in the client namespace."""

import glob
import json
import os
import shutil
import subprocess
import time
import unittest

import lan
import tap
from lan import CLIENT_ADDRESS, DEVICE_ADDRESS, HTTP_PORT

HOST = os.path.join(lan.BUILD_ROOT, "host", "plugin-host")
PLUGIN = os.path.join(lan.BUILD_ROOT, "src", "libupnp-plugin-sandbox.so")
UPNPCTL = os.path.join(lan.BUILD_ROOT, "upnpctl", "upnpctl")
NAMES = ["com.tesk.UPnP", "com.tesk.UPnP.Internal", "com.tesk.UPnP.Legacy",
         "com.tesk.UPnP.NATTraversal.Legacy"]
NEW_ADDRESS = "10.77.0.5"


def install(destdir):
    """The product as meson installs it; the unit file from there."""
    subprocess.run(["meson", "install", "-C", lan.BUILD_ROOT, "--quiet", "--no-rebuild",
                    "--destdir", destdir], check=True, capture_output=True)
    units = glob.glob(os.path.join(destdir, "**", "upnp.service"), recursive=True)
    if len(units) != 1:
        raise AssertionError(f"installed units: {units}")
    return units[0]


class Chain(unittest.TestCase):
    def setUp(self):
        problem = lan.why_not_runnable()
        if problem:
            self.skipTest(problem)
        self.work = lan.Workdir()
        self.addCleanup(self.work.close)
        destdir = self.work.sub("destdir")
        unit = install(destdir)
        self.lan = lan.Lan()
        self.addCleanup(self.lan.close)
        self.bus = lan.Bus(self.work.path)
        self.addCleanup(self.bus.close)
        self.root = self.work.sub("root")
        os.makedirs(os.path.join(self.root, "etc/upnp"))
        os.makedirs(os.path.join(self.root, "run/libupnp"))
        for name in ("upnp", "nat_traversal"):
            shutil.copy(os.path.join(lan.SOURCE_ROOT, "data", name),
                        os.path.join(self.root, "etc/upnp"))
        # The service manager, in the device namespace like the host: the
        # daemon it starts serves there. No "upnp" user here: "nobody" runs it.
        params = {"units": {"upnp.service": unit}, "root": self.root, "destdir": destdir,
                  "users": {"upnp": "nobody"}, "log_dir": self.work.sub("units")}
        self.log_dir = params["log_dir"]
        os.chmod(self.log_dir, 0o777)
        template = os.path.join(lan.HERE, "unit_manager.py")
        self.systemd = self.mock_in_device("org.freedesktop.systemd1",
                                           ["--template", template, "-p", json.dumps(params)])
        self.polkit = lan.Mock(self.bus, self.work.path, "org.freedesktop.PolicyKit1",
                               ["--template", "polkitd"])
        self.addCleanup(self.polkit.close)
        self.info = lan.Mock(self.bus, self.work.path, "com.tesk.BasicDeviceInfo1",
                             ["com.tesk.BasicDeviceInfo1", "/com/tesk/BasicDeviceInfo1",
                              "com.tesk.BasicDeviceInfo1"])
        self.addCleanup(self.info.close)
        self.info.obj("/com/tesk/BasicDeviceInfo1").AddMethod(
            "com.tesk.BasicDeviceInfo1", "Get", "as", "a{ss}",
            "ret = {'Brand': 'Tesk', 'ProdShortName': 'Player', 'SerialNumber': '0042'}",
            dbus_interface=lan.MOCK_IFACE)
        env = dict(os.environ, UPNP_PLUGIN_ROOT=self.root)
        self.host_log = os.path.join(self.work.path, "host.log")
        self.host = self.lan.device.popen([HOST, PLUGIN], env=env,
                                          stderr=open(self.host_log, "w"))
        self.addCleanup(self.stop_host)
        for name in NAMES:
            lan.wait_until(lambda: self.bus.has_owner(name) or self.host.poll() is not None, 15,
                           name)
            self.assertIsNone(self.host.poll(), open(self.host_log).read())

    def mock_in_device(self, name, args):
        """A stand-in run in the device namespace."""
        log = os.path.join(self.work.path, f"mock-{name}.log")
        process = self.lan.device.popen(
            [lan.PYTHON, "-m", "dbusmock", "--system", "-l", log] + args,
            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"), stdout=subprocess.DEVNULL,
            stderr=open(log + ".err", "w"))
        self.addCleanup(lambda: (process.terminate(), process.wait()))
        lan.wait_until(lambda: self.bus.has_owner(name) or process.poll() is not None, 10, name)
        self.assertIsNone(process.poll(), open(log + ".err").read())
        return self.bus.connection.get_object(name, "/org/freedesktop/systemd1")

    def stop_host(self):
        if self.host.poll() is None:
            self.host.terminate()
            self.host.wait(timeout=20)

    def daemon_log(self):
        path = os.path.join(self.log_dir, "upnp.service.log")
        return open(path).read() if os.path.exists(path) else "(no daemon log)"

    def upnpctl(self, *args):
        return subprocess.run([UPNPCTL] + list(args), capture_output=True, text=True, timeout=30)

    def rootdevice(self, source=CLIENT_ADDRESS, seconds=1.5):
        events = lan.peer_run(self.lan.client, ["msearch", "upnp:rootdevice", "--source", source,
                                                "--seconds", str(seconds)])
        return [e for e in events if "response" in e]

    def test_operator_renames_disables_and_the_address_moves(self):
        point = lan.Peer(self.lan.client, ["control-point", "--seconds", "60"])
        self.addCleanup(point.close)
        self.assertIsNotNone(point.next(10, lambda e: "ready" in e))
        found = point.next(15, lambda e: "available" in e)
        self.assertIsNotNone(found, self.daemon_log() + open(self.host_log).read())
        self.assertEqual((found["name"], found["manufacturer"]), ("Media Player", "Tesk"))
        self.assertEqual(found["location"], f"http://{DEVICE_ADDRESS}:{HTTP_PORT}/description.xml")
        # It runs as the unit's user (mapped to nobody here), from the installed tree.
        # The host may restart it once at start, as the address is first seen.
        lan.wait_until(lambda: "UPnP daemon: active (running)" in self.upnpctl("status").stdout,
                       10, "the daemon running, as upnpctl status shows it")
        ps = subprocess.run(["ps", "-o", "user=,args=", "-C", "upnpd"], capture_output=True,
                            text=True).stdout
        self.assertRegex(ps, rf"nobody .*/libexec/upnpd -i {DEVICE_ADDRESS}")

        started = time.monotonic()
        renamed = self.upnpctl("set-name", "Living Room")
        self.assertEqual(renamed.returncode, 0, renamed.stderr)
        seen = point.next(5, lambda e: e.get("name") == "Living Room")
        self.assertIsNotNone(seen, self.daemon_log())
        self.assertLess(time.monotonic() - started, 2.0)

        # Disabled: byebye, then no answers.
        capture = lan.Peer(self.lan.client, ["listen", "--seconds", "30",
                                             "--interface-address", CLIENT_ADDRESS])
        self.addCleanup(capture.close)
        self.assertIsNotNone(capture.next(5, lambda e: "ready" in e))
        self.assertEqual(self.upnpctl("disable").returncode, 0)
        self.assertIsNotNone(capture.next(5, lambda e: e["message"].get("NTS") == "ssdp:byebye"),
                             self.daemon_log())
        self.assertIsNotNone(point.next(5, lambda e: "unavailable" in e))
        lan.wait_until(lambda: "inactive" in self.upnpctl("status").stdout, 10, "inactive")
        self.assertEqual(self.rootdevice(), [])

        # Enabled again, then the address changes: answers on the new one only.
        self.assertEqual(self.upnpctl("enable").returncode, 0)
        self.assertIsNotNone(point.next(10, lambda e: "available" in e), self.daemon_log())
        # The new address stays when the old one, the primary, goes.
        self.lan.device.run(["sysctl", "-q", "-w", "net.ipv4.conf.lan0.promote_secondaries=1"])
        self.lan.device.ip(f"addr add {NEW_ADDRESS}/24 dev lan0")
        self.lan.device.ip(f"addr del {DEVICE_ADDRESS}/24 dev lan0")
        moved = point.next(15, lambda e: "available" in e and NEW_ADDRESS in e["location"])
        self.assertIsNotNone(moved, self.daemon_log() + open(self.host_log).read())
        answers = self.rootdevice()
        self.assertEqual([a["from"] for a in answers], [NEW_ADDRESS])
        self.assertIn(f"http://{NEW_ADDRESS}:{HTTP_PORT}/", answers[0]["response"]["LOCATION"])
        self.assertEqual(moved["name"], "Living Room")


if __name__ == "__main__":
    tap.main()
