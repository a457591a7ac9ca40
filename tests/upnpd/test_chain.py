#!/usr/bin/python3
"""The whole chain: the real plugin-host with the sandbox plug-in in the
device namespace, a service manager that runs the installed upnp.service from
its unit file (unit_manager.py), upnpctl, and a gupnp control point and plain
sockets in the client namespace."""

import subprocess
import time
import unittest

import lan
import tap
from lan import CLIENT_ADDRESS, DEVICE_ADDRESS, HTTP_PORT

NEW_ADDRESS = "10.77.0.5"


class Chain(unittest.TestCase):
    def setUp(self):
        self.work = lan.scratch(self)
        self.product = lan.Product(self.work)
        self.addCleanup(self.product.close)
        self.lan = self.product.lan

    def daemon_log(self):
        return self.product.daemon_log()

    def upnpctl(self, *args):
        return self.product.upnpctl(*args)

    def rootdevice(self, source=CLIENT_ADDRESS, seconds=1.5):
        events = lan.peer_run(self.lan.client, ["msearch", "upnp:rootdevice", "--source", source,
                                                "--seconds", str(seconds)])
        return [e for e in events if "response" in e]

    def test_operator_renames_disables_and_the_address_moves(self):
        point = lan.Peer(self.lan.client, ["control-point", "--seconds", "60"])
        self.addCleanup(point.close)
        self.assertIsNotNone(point.next(10, lambda e: "ready" in e))
        found = point.next(15, lambda e: "available" in e)
        self.assertIsNotNone(found, self.daemon_log() + self.product.host_log())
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
        self.assertIsNotNone(moved, self.daemon_log() + self.product.host_log())
        answers = self.rootdevice()
        self.assertEqual([a["from"] for a in answers], [NEW_ADDRESS])
        self.assertIn(f"http://{NEW_ADDRESS}:{HTTP_PORT}/", answers[0]["response"]["LOCATION"])
        self.assertEqual(moved["name"], "Living Room")


if __name__ == "__main__":
    tap.main()
