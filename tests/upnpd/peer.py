#!/usr/bin/python3
"""The LAN's side of the UPnP daemon's tests, run inside a namespace.

Each command prints one JSON object per line (flushed), so the test reads
events as they happen:

  msearch ST [--source A] [--mx N] [--seconds S] [--repeat N]
      plain-socket M-SEARCH; {"response": {...headers}, "from": ip} per answer
  fetch URL            urllib GET; {"status": N, "body": text}
  raw HOST PORT HEX    raw bytes over TCP; {"answer": text} (what came back)
  listen [--seconds S] NOTIFYs on the SSDP group; {"ready": true} first
  accept ADDRESS PORT  a TCP listener; {"connection": ip} per connection
  connections HOST PORT N   N idle connections held, then one more:
                       {"extra_closed": bool, "after": seconds}
  datagrams FILE       sends the hex datagrams of FILE (a JSON list) to the
                       SSDP group from --source, {"sent": N}
  discover ST [--seconds S]   a gssdp resource browser; {"available": usn, ...}
  control-point [--seconds S]  a gupnp control point for Basic:1 devices;
                       {"available": udn, "name": friendlyName, "location": url}
"""

import argparse
import json
import socket
import struct
import sys
import time
import urllib.request

GROUP = "239.255.255.250"
PORT = 1900


def emit(**event):
    print(json.dumps(event), flush=True)


def parse_headers(data):
    text = data.decode("utf-8", "replace")
    lines = text.split("\r\n")
    headers = {"_start": lines[0]}
    for line in lines[1:]:
        if ":" in line:
            key, value = line.split(":", 1)
            headers[key.strip().upper()] = value.strip()
    return headers


def datagrams(sock, seconds):
    """What arrives on sock within `seconds`."""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return
        sock.settimeout(left)
        try:
            yield sock.recvfrom(65536)
        except socket.timeout:
            return


def udp_socket(source):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((source or "0.0.0.0", 0))
    if source:
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
    return sock


def cmd_msearch(args):
    sock = udp_socket(args.source)
    request = ("M-SEARCH * HTTP/1.1\r\n"
               f"HOST: {GROUP}:{PORT}\r\n"
               'MAN: "ssdp:discover"\r\n'
               f"MX: {args.mx}\r\n"
               f"ST: {args.st}\r\n\r\n").encode()
    for _ in range(args.repeat):
        sock.sendto(request, (args.to or GROUP, PORT))
    emit(sent=args.repeat)
    for data, sender in datagrams(sock, args.seconds):
        emit(response=parse_headers(data), **{"from": sender[0]})


def cmd_fetch(args):
    try:
        with urllib.request.urlopen(args.url, timeout=5) as answer:
            emit(status=answer.status, body=answer.read().decode("utf-8", "replace"),
                 type=answer.headers.get("Content-Type"))
    except urllib.error.HTTPError as error:
        emit(status=error.code, body="")


def cmd_raw(args):
    sock = socket.create_connection((args.host, args.port), timeout=args.seconds)
    answer = b""
    try:
        sock.sendall(bytes.fromhex(args.hex))
        if args.half_close:
            sock.shutdown(socket.SHUT_WR)
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
    except (socket.timeout, ConnectionResetError, BrokenPipeError):
        pass
    emit(answer=answer.decode("utf-8", "replace"))


def cmd_accept(args):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.address, args.port))
    server.listen(16)
    emit(ready=True)
    end = time.monotonic() + args.seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        server.settimeout(left)
        try:
            connection, sender = server.accept()
        except socket.timeout:
            break
        emit(connection=sender[0])
        connection.close()


def cmd_connections(args):
    """Holds N idle connections open, then times how long one more lives."""
    held = [socket.create_connection((args.host, args.port), timeout=5) for _ in range(args.count)]
    extra = socket.create_connection((args.host, args.port), timeout=5)
    started = time.monotonic()
    try:
        closed = extra.recv(1) == b""
    except (ConnectionResetError, socket.timeout):
        closed = True
    emit(extra_closed=closed, after=time.monotonic() - started)
    for connection in held + [extra]:
        connection.close()


def cmd_listen(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((GROUP, PORT))
    interface = socket.inet_aton(args.interface_address) if args.interface_address else \
        socket.inet_aton("0.0.0.0")
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    struct.pack("4s4s", socket.inet_aton(GROUP), interface))
    emit(ready=True)
    for data, sender in datagrams(sock, args.seconds):
        emit(message=parse_headers(data), t=time.monotonic(), **{"from": sender[0]})


def cmd_datagrams(args):
    cases = json.load(open(args.file))
    sock = udp_socket(args.source)
    for case in cases:
        sock.sendto(bytes.fromhex(case), (GROUP, PORT))
        # Paced so that the rate limit is not what the sweep tests.
        time.sleep(args.gap)
    emit(sent=len(cases))


def main_loop_for(seconds, setup):
    import gi
    gi.require_version("GLib", "2.0")
    from gi.repository import GLib
    loop = GLib.MainLoop()
    keep = setup()
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    emit(ready=True)
    loop.run()
    del keep


def cmd_discover(args):
    import gi
    gi.require_version("GSSDP", "1.6")
    from gi.repository import GSSDP

    def setup():
        client = GSSDP.Client.new_full(args.interface, None, 0, GSSDP.UDAVersion.VERSION_1_1)
        browser = GSSDP.ResourceBrowser.new(client, args.st)
        browser.connect("resource-available",
                        lambda _b, usn, locations: emit(available=usn, locations=list(locations)))
        browser.connect("resource-unavailable", lambda _b, usn: emit(unavailable=usn))
        browser.set_active(True)
        return client, browser

    main_loop_for(args.seconds, setup)


def cmd_control_point(args):
    import gi
    gi.require_version("GUPnP", "1.6")
    gi.require_version("GSSDP", "1.6")
    from gi.repository import GSSDP, GUPnP

    def setup():
        context = GUPnP.Context.new_full(args.interface, None, 0, GSSDP.UDAVersion.VERSION_1_1)
        point = GUPnP.ControlPoint.new(context, "urn:schemas-upnp-org:device:Basic:1")
        point.connect("device-proxy-available", lambda _p, proxy: emit(
            available=proxy.get_udn(), name=proxy.get_friendly_name(), t=time.monotonic(),
            location=proxy.get_location(), manufacturer=proxy.get_manufacturer(),
            model=proxy.get_model_name()))
        point.connect("device-proxy-unavailable",
                      lambda _p, proxy: emit(unavailable=proxy.get_udn()))
        point.set_active(True)
        return context, point

    main_loop_for(args.seconds, setup)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("msearch")
    p.add_argument("st")
    p.add_argument("--source")
    p.add_argument("--to")
    p.add_argument("--mx", default="1")
    p.add_argument("--seconds", type=float, default=2)
    p.add_argument("--repeat", type=int, default=1)
    p.set_defaults(run=cmd_msearch)
    p = sub.add_parser("fetch")
    p.add_argument("url")
    p.set_defaults(run=cmd_fetch)
    p = sub.add_parser("raw")
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("hex")
    p.add_argument("--seconds", type=float, default=8)
    p.add_argument("--half-close", action="store_true")
    p.set_defaults(run=cmd_raw)
    p = sub.add_parser("accept")
    p.add_argument("address")
    p.add_argument("port", type=int)
    p.add_argument("--seconds", type=float, default=10)
    p.set_defaults(run=cmd_accept)
    p = sub.add_parser("connections")
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("count", type=int)
    p.set_defaults(run=cmd_connections)
    p = sub.add_parser("listen")
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--interface-address")
    p.set_defaults(run=cmd_listen)
    p = sub.add_parser("datagrams")
    p.add_argument("file")
    p.add_argument("--source")
    p.add_argument("--gap", type=float, default=0.002)
    p.set_defaults(run=cmd_datagrams)
    p = sub.add_parser("discover")
    p.add_argument("st")
    p.add_argument("--interface", default="lan0")
    p.add_argument("--seconds", type=float, default=5)
    p.set_defaults(run=cmd_discover)
    p = sub.add_parser("control-point")
    p.add_argument("--interface", default="lan0")
    p.add_argument("--seconds", type=float, default=10)
    p.set_defaults(run=cmd_control_point)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    sys.exit(main())
