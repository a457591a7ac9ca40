#!/usr/bin/python3
"""upnpd against what a hostile or broken LAN sends: malformed SSDP and HTTP,
SUBSCRIBE with a callback, M-SEARCH from another subnet, and a flood."""

import json
import os
import random
import re

import lan
import tap
from lan import CLIENT_ADDRESS, DEVICE_ADDRESS, HTTP_PORT
from test_device import DeviceTest

SECOND_CLIENT = "10.77.0.4"
OTHER_SUBNET = "10.66.0.3"


def ssdp_cases():
    """A few hundred datagrams: each shape with several search targets."""
    rng = random.Random(17)
    shapes = [
        b"",
        b"M",
        b"M-SEARCH * HTTP/1.1",
        b"M-SEARCH * HTT",
        b"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n",
        b"M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n",  # no ST
        b"M-SEARCH * HTTP/1.1\r\nST: {st}\r\nMX: 1\r\n\r\n",  # no MAN
        b"M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: {st}\r\nMX: -1\r\n\r\n",
        b"M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: {st}\r\nMX: abc\r\n\r\n",
        b"M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: {st}\r\n"
        b"MX: 99999999999999999999999\r\n\r\n",
        b"M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: " + b"x" * 8000 + b"\r\n\r\n",
        b"M-SEARCH * HTTP/1.1\r\n" + b"X-Junk: y\r\n" * 1500 + b"\r\n",
        b"M-SEARCH * HTTP/1.1\r\nno colon here\r\n:\r\n::::\r\n\r\n",
        b"M-SEARCH * HTTP/1.1\r\nST: {st}\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\x00\x01\x02\r\n\r\n",
        b"M-SEARCH * HTTP/1.1\nST: {st}\nMAN: \"ssdp:discover\"\nMX: 1\n\n",
        b"m-search * http/1.1\r\nst: {st}\r\nman: \"ssdp:discover\"\r\nmx: 1\r\n\r\n",
        b"M-SEARCH * HTTP/1.1\r\nST: \xff\xfe\xfd\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n",
        b"NOTIFY * HTTP/1.1\r\nNTS: ssdp:bogus\r\nNT: {st}\r\nUSN: x\r\n\r\n",
        b"NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\nLOCATION: http://10.77.0.3:1/\r\n\r\n",
        b"HTTP/1.1 200 OK\r\nST: {st}\r\nLOCATION: http://10.77.0.3:1/\r\nUSN: y\r\n\r\n",
        b"GET / HTTP/1.1\r\n\r\n",
        b"M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: {st}\r\nMX: 1\r\n"
        b"CPFN.UPNP.ORG: " + b"\xc3" * 300 + b"\r\n\r\n",
        b"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
        b"ST: {st}\r\nMX: 1\r\nTCPPORT.UPNP.ORG: 99999\r\n\r\n",
    ]
    targets = [b"ssdp:all", b"upnp:rootdevice", b"urn:schemas-upnp-org:device:Basic:1",
               b"uuid:", b"%s%n%x" * 20]
    cases = []
    for shape in shapes:
        for st in targets:
            cases.append(shape.replace(b"{st}", st))
    for _ in range(100):
        cases.append(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 1400))))
    # A datagram as large as UDP takes.
    cases.append(b"M-SEARCH * HTTP/1.1\r\n" + b"A" * 65000)
    return cases


HTTP_CASES = [
    # request, what the answer starts with ("" for no answer at all)
    (b"GET /description.xml HTTP/1.1\r\nHost: 10.77.0.2\r\n\r\n", "HTTP/1.1 200 OK"),
    (b"HEAD /description.xml HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"),
    (b"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404"),
    (b"GET /description.xml/../../etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404"),
    (b"GET /description.xml?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 404"),
    (b"GET /\xff\xfe HTTP/1.1\r\n\r\n", "HTTP/1.1 404"),
    (b"POST /description.xml HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 405"),
    (b"DELETE /description.xml HTTP/1.1\r\n\r\n", "HTTP/1.1 405"),
    (b"get /description.xml HTTP/1.1\r\n\r\n", "HTTP/1.1 405"),
    (b"GET /description.xml\r\n\r\n", "HTTP/1.1 400"),
    (b"GET  /description.xml HTTP/1.1\r\n\r\n", "HTTP/1.1 400"),
    (b"GARBAGE\r\n\r\n", "HTTP/1.1 400"),
    (b"GET /description.xml HTTP/2.0\r\n\r\n", "HTTP/1.1 400"),
    (b"\x00\x01\x02\x03GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"),
    (b"GET /description.xml HTTP/1.1\r\nX: " + b"a" * 5000 + b"\r\n\r\n", "HTTP/1.1 431"),
    (b"A" * 60000, "HTTP/1.1 431"),
]


class Hostile(DeviceTest):
    def setUp(self):
        super().setUp()
        self.lan.client.ip(f"addr add {SECOND_CLIENT}/24 dev lan0")
        self.daemon = self.start()

    def assert_still_serving(self):
        """A correct M-SEARCH is answered again, within the rate limit's refill."""
        for _ in range(4):
            if self.search("upnp:rootdevice", source=SECOND_CLIENT):
                break
        else:
            self.fail("no answer to a correct M-SEARCH: " + self.daemon.log())
        self.assertIsNone(self.daemon.process.poll(), self.daemon.log())
        self.assertEqual(self.fetch()["status"], 200)

    def test_malformed_ssdp_sweep(self):
        cases = ssdp_cases()
        self.assertGreater(len(cases), 200)
        path = os.path.join(self.work.path, "datagrams.json")
        with open(path, "w") as out:
            json.dump([case.hex() for case in cases], out)
        sent = lan.peer_run(self.lan.client, ["datagrams", path, "--source", CLIENT_ADDRESS])
        self.assertEqual(sent, [{"sent": len(cases)}])
        self.assert_still_serving()

    def test_malformed_http_sweep(self):
        for request, expected in HTTP_CASES:
            with self.subTest(request=request[:60]):
                answer = lan.peer_run(self.lan.client, ["raw", DEVICE_ADDRESS, str(HTTP_PORT),
                                                        request.hex()])[0]["answer"]
                self.assertTrue(answer.startswith(expected), answer[:200])
                self.assertRegex(answer, r"\r\nDate: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT\r\n")
                if expected.endswith("200 OK"):
                    self.assertIn("Content-Type: text/xml", answer)
                    self.assertEqual("<friendlyName>" in answer, request.startswith(b"GET"))
        # Truncated, then closed by the client; and one left idle: both end
        # without an answer, the idle one at the server's bound.
        truncated = lan.peer_run(self.lan.client, ["raw", DEVICE_ADDRESS, str(HTTP_PORT),
                                                   b"GET /descr".hex(), "--half-close"])
        self.assertEqual(truncated[0]["answer"], "")
        idle = lan.peer_run(self.lan.client, ["raw", DEVICE_ADDRESS, str(HTTP_PORT),
                                              b"GET /description.xml HTTP/1.1\r\n".hex(),
                                              "--seconds", "8"])
        self.assertEqual(idle[0]["answer"], "")
        # Connections beyond the bound are closed at once; the held ones do not
        # keep the description from being served afterwards.
        held = lan.peer_run(self.lan.client, ["connections", DEVICE_ADDRESS, str(HTTP_PORT),
                                              "16"])[0]
        self.assertTrue(held["extra_closed"])
        self.assertLess(held["after"], 1.0)
        self.assert_still_serving()
        # The log says so, rate-limited: far fewer lines than bad requests.
        self.assertLessEqual(len(re.findall("refused", self.daemon.log())), 6, self.daemon.log())

    def test_subscribe_never_calls_back(self):
        callback = lan.Peer(self.lan.client, ["accept", CLIENT_ADDRESS, "8058", "--seconds", "20"])
        self.addCleanup(callback.close)
        self.assertIsNotNone(callback.next(5, lambda e: "ready" in e))
        for path in (b"/description.xml", b"/event", b"/"):
            request = (b"SUBSCRIBE " + path + b" HTTP/1.1\r\nHOST: 10.77.0.2\r\n"
                       b"CALLBACK: <http://10.77.0.3:8058/cb>\r\nNT: upnp:event\r\n"
                       b"TIMEOUT: Second-1800\r\n\r\n")
            answer = lan.peer_run(self.lan.client, ["raw", DEVICE_ADDRESS, str(HTTP_PORT),
                                                    request.hex()])[0]["answer"]
            self.assertTrue(answer.startswith("HTTP/1.1 405"), answer)
        # The positive control: a connection to the listener from the client
        # itself, after the SUBSCRIBEs, is the first one it sees.
        lan.peer_run(self.lan.client, ["raw", CLIENT_ADDRESS, "8058", ""])
        first = callback.next(5, lambda e: "connection" in e)
        self.assertEqual(first, {"connection": CLIENT_ADDRESS})

    def test_msearch_from_another_subnet_is_not_answered(self):
        self.lan.client.ip(f"addr add {OTHER_SUBNET}/24 dev lan0")
        # The device could reach it: only the check keeps it from answering.
        self.lan.device.ip("route add 10.66.0.0/24 dev lan0")
        self.assertEqual(self.search(source=OTHER_SUBNET), [])
        self.assertNotEqual(self.search(source=CLIENT_ADDRESS), [])
        self.assertIn(f"ignored an M-SEARCH from {OTHER_SUBNET}", self.daemon.log())

    def test_flood_from_one_source_gets_bounded_replies(self):
        events = lan.peer_run(self.lan.client, ["msearch", "ssdp:all", "--source", CLIENT_ADDRESS,
                                                "--repeat", "1000", "--seconds", "3"])
        replies = [e for e in events if "response" in e]
        # Three resources per answered search: the burst and about 3 s of
        # refill answered, not a thousand.
        self.assertGreaterEqual(len(replies), 3)
        self.assertLessEqual(len(replies), 3 * (10 + 5 * 4), len(replies))
        # Another source is answered at once; the log stays short.
        self.assertNotEqual(self.search("upnp:rootdevice", source=SECOND_CLIENT), [])
        self.assertLessEqual(self.daemon.log().count("too many M-SEARCHes"), 1)

    def test_mx_beyond_five_is_answered_within_five_seconds(self):
        answers = self.search("upnp:rootdevice", mx="120", seconds=6)
        self.assertEqual(len(answers), 1)


if __name__ == "__main__":
    tap.main()
