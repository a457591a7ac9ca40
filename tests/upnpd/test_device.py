#!/usr/bin/python3
"""upnpd on a LAN of namespaces, against peers in the client namespace: a gssdp
resource browser, a plain-socket M-SEARCH with a urllib fetch, and a gupnp
control point. The settings come from a stand-in for com.tesk.UPnP."""

import os
import re
import signal
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

import lan
import tap
from lan import CLIENT_ADDRESS, DEVICE_ADDRESS, HTTP_PORT

UDA = "{urn:schemas-upnp-org:device-1-0}"
FACTS = {"Brand": "Tesk", "ProdShortName": "Player", "ProdNbr": "P-100", "SerialNumber": "0042"}
LOCATION = f"http://{DEVICE_ADDRESS}:{HTTP_PORT}/description.xml"


def device_fields(xml_text):
    root = ET.fromstring(xml_text)
    device = root.find(f"{UDA}device")
    fields = {child.tag[len(UDA):]: child.text for child in device}
    fields["configId"] = root.get("configId")
    return fields


def responses(events):
    return [e for e in events if "response" in e]


class DeviceTest(unittest.TestCase):
    name = "Media Player"
    facts = FACTS
    with_info = True

    def make_bus(self):
        return lan.Bus(self.work.path)

    def setUp(self):
        self.work = lan.scratch(self)
        self.lan = lan.Lan()
        self.addCleanup(self.lan.close)
        # Looked up at cleanup: a test may replace either.
        self.bus = self.make_bus()
        self.addCleanup(lambda: self.bus.close())
        self.settings = lan.SettingsStandIn(self.bus, self.work.path, self.name,
                                            facts=self.facts if self.with_info else None)
        self.addCleanup(lambda: self.settings.close())
        self.state = self.work.sub("state")
        self.daemons = []

    def start(self, args=None, wait_ready=True, env=None):
        notify = lan.NotifySocket(self.work.sub(f"n{len(self.daemons)}"))
        self.addCleanup(notify.close)
        daemon = lan.Daemon(self.lan.device, self.work.path,
                            args if args is not None else ["-i", DEVICE_ADDRESS],
                            self.bus.address, notify=notify, state_dir=self.state, env=env)
        daemon.notify = notify
        self.daemons.append(daemon)
        self.addCleanup(daemon.stop)
        if wait_ready:
            ready = notify.wait_for("READY", 15, daemon.process)
            self.assertIsNotNone(ready, daemon.log())
        return daemon

    def search(self, st="ssdp:all", source=CLIENT_ADDRESS, seconds=1.5, ns=None, **kw):
        args = ["msearch", st, "--source", source, "--seconds", str(seconds)]
        for key, value in kw.items():
            args += [f"--{key}", str(value)]
        return responses(lan.peer_run(ns or self.lan.client, args))

    def fetch(self, url=LOCATION):
        return lan.peer_run(self.lan.client, ["fetch", url])[0]

    def control_point(self, seconds=20):
        peer = lan.Peer(self.lan.client, ["control-point", "--seconds", str(seconds)])
        self.addCleanup(peer.close)
        self.assertIsNotNone(peer.next(10, lambda e: "ready" in e))
        return peer

    def listener(self, ns=None, address=CLIENT_ADDRESS, seconds=20):
        peer = lan.Peer(ns or self.lan.client, ["listen", "--seconds", str(seconds),
                                                "--interface-address", address])
        self.addCleanup(peer.close)
        self.assertIsNotNone(peer.next(10, lambda e: "ready" in e))
        return peer


class Discovery(DeviceTest):
    def test_peers_find_the_device_on_its_address_with_its_name_and_facts(self):
        self.start()
        # A gssdp resource browser, as gssdp's own discover tool runs it.
        browser = lan.Peer(self.lan.client, ["discover", "upnp:rootdevice", "--seconds", "10"])
        self.addCleanup(browser.close)
        found = browser.next(10, lambda e: "available" in e)
        self.assertIsNotNone(found, "the gssdp browser did not find the device")
        self.assertEqual(found["locations"], [LOCATION])
        # A plain socket, sharing no code with the daemon.
        answers = self.search("upnp:rootdevice")
        self.assertEqual(len(answers), 1, answers)
        headers = answers[0]["response"]
        self.assertEqual(answers[0]["from"], DEVICE_ADDRESS)
        self.assertEqual(headers["LOCATION"], LOCATION)
        self.assertRegex(headers["USN"], r"^uuid:[0-9a-f-]{36}::upnp:rootdevice$")
        self.assertRegex(headers["SERVER"], r"UPnP/1\.1 upnpd/")
        self.assertGreaterEqual(int(headers["BOOTID.UPNP.ORG"]), 1)
        self.assertIn(int(headers["CONFIGID.UPNP.ORG"]), range(0, 16777216))
        self.assertEqual(set(a["response"]["ST"] for a in self.search("ssdp:all")),
                         {"upnp:rootdevice", headers["USN"].split("::")[0],
                          "urn:schemas-upnp-org:device:Basic:1"})

        answer = self.fetch()
        self.assertEqual(answer["status"], 200)
        self.assertTrue(answer["type"].startswith("text/xml"))
        fields = device_fields(answer["body"])
        self.assertEqual(fields["friendlyName"], "Media Player")
        self.assertEqual(fields["deviceType"], "urn:schemas-upnp-org:device:Basic:1")
        self.assertEqual((fields["manufacturer"], fields["modelName"], fields["modelNumber"],
                          fields["serialNumber"]), ("Tesk", "Player", "P-100", "0042"))
        self.assertEqual(fields["UDN"], headers["USN"].split("::")[0])
        self.assertEqual(fields["configId"], headers["CONFIGID.UPNP.ORG"])

    def test_nothing_is_served_beyond_the_address(self):
        # A second interface of the device, on another subnet, with a host behind it.
        side = self.lan._namespace("side")
        self.lan.device.link(side, "side0", "lan0", "10.88.0.2/24", "10.88.0.1/24")
        side.ip("route add 224.0.0.0/4 dev lan0")
        capture = self.listener(side, "10.88.0.1")
        daemon = self.start()
        sockets = self.lan.device.run(["ss", "-H", "-lntu", "-p"]).stdout
        ours = [line for line in sockets.splitlines() if f"pid={daemon.process.pid}," in line]
        self.assertTrue(ours, sockets)
        for line in ours:
            local = line.split()[4]
            self.assertRegex(local, rf"^({re.escape(DEVICE_ADDRESS)}|239\.255\.255\.250):\d+$",
                             line)
        self.assertIn(f"{DEVICE_ADDRESS}:{HTTP_PORT}", sockets)
        # From the second interface's side: no answer, while the LAN gets one.
        self.assertEqual(self.search(source="10.88.0.1", ns=side), [])
        self.assertNotEqual(self.search(), [])
        # The window: from before the daemon's start, through its first
        # announcements and the searches above (about 4 s), to a datagram out
        # of side0, the positive control on the same capture.
        lan.peer_run(self.lan.device, ["msearch", "marker:side", "--source", "10.88.0.2",
                                       "--seconds", "0"])
        seen = []
        while True:
            event = capture.next(5)
            self.assertIsNotNone(event, f"the control datagram never arrived; saw {seen}")
            if event["message"].get("ST") == "marker:side":
                break
            if event["from"] != "10.88.0.1":  # not the side host's own search
                seen.append(event)
        self.assertEqual(seen, [], "SSDP from the daemon on the second interface")


class Lifecycle(DeviceTest):
    def test_rename_by_reload_is_seen_by_a_control_point_that_knew_the_device(self):
        daemon = self.start()
        point = self.control_point()
        first = point.next(10, lambda e: "available" in e)
        self.assertEqual(first["name"], "Media Player")
        config_before = int(self.search("upnp:rootdevice")[0]["response"]["CONFIGID.UPNP.ORG"])
        self.settings.set(FriendlyName="Living Room")
        started = time.monotonic()
        daemon.signal(signal.SIGHUP)
        renamed = point.next(5, lambda e: e.get("name") == "Living Room")
        elapsed = time.monotonic() - started
        self.assertIsNotNone(renamed, daemon.log())
        self.assertLess(elapsed, 1.0)
        self.assertEqual(renamed["available"], first["available"])
        config_after = int(self.search("upnp:rootdevice")[0]["response"]["CONFIGID.UPNP.ORG"])
        self.assertEqual(config_after, config_before + 1)
        self.assertEqual(device_fields(self.fetch()["body"])["friendlyName"], "Living Room")
        # A reload that changes nothing announces nothing new.
        daemon.signal(signal.SIGHUP)
        again = int(self.search("upnp:rootdevice")[0]["response"]["CONFIGID.UPNP.ORG"])
        self.assertEqual(again, config_after)

    def test_stop_puts_every_byebye_on_the_wire_then_exits_0(self):
        daemon = self.start()
        usns = {a["response"]["USN"] for a in self.search()}
        self.assertEqual(len(usns), 3)
        capture = self.listener()
        started = time.monotonic()
        daemon.signal(signal.SIGTERM)
        self.assertEqual(daemon.wait(5), 0)
        self.assertLess(time.monotonic() - started, 1.0)
        byebyes = set()
        while byebyes != usns:
            event = capture.next(3, lambda e: e["message"].get("NTS") == "ssdp:byebye")
            self.assertIsNotNone(event, f"byebyes seen: {byebyes}")
            byebyes.add(event["message"]["USN"])
        self.assertIsNotNone(daemon.notify.wait_for("STOPPING", 1))

    def test_stop_with_the_address_gone_still_exits_0_at_once(self):
        daemon = self.start()
        self.assertNotEqual(self.search("upnp:rootdevice"), [])
        self.lan.device.ip(f"addr del {DEVICE_ADDRESS}/{lan.PREFIX} dev lan0")
        started = time.monotonic()
        daemon.signal(signal.SIGTERM)
        self.assertEqual(daemon.wait(5), 0, daemon.log())
        self.assertLess(time.monotonic() - started, 1.0)

    def test_udn_boot_id_and_config_id_survive_restarts(self):
        first = self.start()
        before = self.search("upnp:rootdevice")[0]["response"]
        first.stop()
        second = self.start()
        after = self.search("upnp:rootdevice")[0]["response"]
        self.assertEqual(after["USN"], before["USN"])
        self.assertEqual(int(after["BOOTID.UPNP.ORG"]), int(before["BOOTID.UPNP.ORG"]) + 1)
        self.assertEqual(after["CONFIGID.UPNP.ORG"], before["CONFIGID.UPNP.ORG"])
        second.stop()
        # A name changed while it was down: the description differs, so the
        # config id moves on; the UDN does not.
        self.settings.set(FriendlyName="Hall")
        self.start()
        third = self.search("upnp:rootdevice")[0]["response"]
        self.assertEqual(third["USN"], before["USN"])
        self.assertEqual(int(third["CONFIGID.UPNP.ORG"]), int(before["CONFIGID.UPNP.ORG"]) + 1)

    def test_disabled_upnp_is_never_advertised(self):
        capture = self.listener()
        self.settings.set(Enabled=False)
        daemon = self.start(wait_ready=False)
        ready = daemon.notify.wait_for("READY", 10, daemon.process)
        self.assertIsNotNone(ready, daemon.log())
        self.assertIn("STATUS=UPnP is disabled", ready)
        self.assertEqual(daemon.wait(5), 0)
        self.assertIn("UPnP is disabled", daemon.log())
        # The positive control: an enabled daemon on the same capture.
        self.settings.set(Enabled=True)
        self.start()
        self.assertIsNotNone(capture.next(5, lambda e: e["message"].get("NTS") == "ssdp:alive"))
        # Disabled while serving: withdrawn with byebyes, exit 0.
        daemon = self.daemons[-1]
        self.settings.set(Enabled=False)
        daemon.signal(signal.SIGHUP)
        self.assertEqual(daemon.wait(5), 0)
        self.assertIsNotNone(capture.next(5, lambda e: e["message"].get("NTS") == "ssdp:byebye"))

    def test_waits_for_the_settings_service_and_survives_a_bus_restart(self):
        self.settings.close()
        daemon = self.start(wait_ready=False)
        self.assertEqual(self.search(seconds=0.5), [])
        self.settings = lan.SettingsStandIn(self.bus, self.work.path, "Late", facts=self.facts)
        self.assertIsNotNone(daemon.notify.wait_for("READY", 10, daemon.process), daemon.log())
        self.assertIsNone(daemon.process.poll(), daemon.log())
        self.assertEqual(device_fields(self.fetch()["body"])["friendlyName"], "Late")

        # The bus goes and comes back on the same socket: the daemon keeps
        # serving, reconnects and reads the settings again at a reload.
        self.settings.close()
        self.bus.close()
        self.bus = lan.Bus(self.work.path)
        self.settings = lan.SettingsStandIn(self.bus, self.work.path, "After", facts=self.facts)
        self.assertIsNone(daemon.process.poll())
        lan.wait_until(lambda: "connected to the system bus again" in daemon.log(), 15,
                       "the reconnection")
        daemon.signal(signal.SIGHUP)
        lan.wait_until(lambda: device_fields(self.fetch()["body"])["friendlyName"] == "After",
                       5, "the name read on the new bus")


class NoAutoStart(DeviceTest):
    with_info = False

    def setUp(self):
        # An activatable device-information service that leaves a mark when
        # started; the settings come from the stand-in as usual.
        self.services = lan.Workdir()
        self.addCleanup(self.services.close)
        self.mark = os.path.join(self.services.path, "started")
        with open(os.path.join(self.services.path, "info.service"), "w") as out:
            out.write("[D-BUS Service]\nName=com.tesk.BasicDeviceInfo1\n"
                      f"Exec=/bin/touch {self.mark}\n")
        super().setUp()

    def make_bus(self):
        return lan.Bus(self.work.path, service_dir=self.services.path)

    def test_the_daemon_starts_no_service(self):
        self.start()
        self.fetch()  # served: every question of the start has been asked
        self.assertFalse(os.path.exists(self.mark))
        # The positive control: an ordinary call does start it.
        subprocess.run(["dbus-send", "--system", "--print-reply",
                        "--dest=com.tesk.BasicDeviceInfo1", "/", "org.freedesktop.DBus.Peer.Ping"],
                       capture_output=True, timeout=30)
        lan.wait_until(lambda: os.path.exists(self.mark), 10, "the activation")


class CommandLine(DeviceTest):
    def test_exit_statuses_and_messages(self):
        cases = [
            # args, status, what stderr holds
            ([], 1, "upnpd: no address to serve on\n"),
            (["-i", "10.99.0.9"], 1, "upnpd: no address to serve on\n"),
            (["-i", "not-an-address"], 1, "upnpd: no address to serve on\n"),
            (["-i", "10.077.0.2"], 1, "upnpd: no address to serve on\n"),
            (["--frobnicate"], 2, "Usage:"),
            (["-i", DEVICE_ADDRESS, "extra"], 2, "Usage:"),
        ]
        for args, status, err in cases:
            with self.subTest(args=args):
                result = self.lan.device.run([lan.UPNPD] + args, check=False, timeout=10)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(err, result.stderr)
                if status == 1:
                    self.assertEqual(result.stderr, err)
        version = self.lan.device.run([lan.UPNPD, "--version"], timeout=10)
        self.assertRegex(version.stdout, r"^upnpd \d+\.\d+\.\d+\n$")
        usage = self.lan.device.run([lan.UPNPD, "--help"], timeout=10)
        self.assertIn("-i, --interface-address=ADDRESS", usage.stdout)
        self.assertIn(f"port {HTTP_PORT}", usage.stdout)


class OddFacts(DeviceTest):
    name = "   "
    facts = {"Brand": "A & B <Sound>", "ProdShortName": "Line\x01Break", "ProdNbr": "\t",
             "SerialNumber": "x" * 300}

    def test_unusable_text_falls_back_and_the_rest_is_escaped(self):
        self.start()
        fields = device_fields(self.fetch()["body"])
        self.assertEqual(fields["manufacturer"], "A & B <Sound>")
        # Blank name, control characters, overlong: left out or neutral.
        self.assertEqual(fields["friendlyName"], "UPnP Device")
        self.assertEqual(fields["modelName"], "Device")
        self.assertNotIn("modelNumber", fields)
        self.assertNotIn("serialNumber", fields)

    def test_without_device_information_the_required_elements_are_there(self):
        self.settings.info.close()
        self.settings.info = None
        self.settings.set(FriendlyName="Kitchen")
        self.start()
        fields = device_fields(self.fetch()["body"])
        self.assertEqual((fields["friendlyName"], fields["manufacturer"], fields["modelName"]),
                         ("Kitchen", "Unknown", "Device"))
        self.assertRegex(fields["UDN"], r"^uuid:[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-")


if __name__ == "__main__":
    tap.main()
