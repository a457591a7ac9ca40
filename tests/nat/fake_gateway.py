#!/usr/bin/python3
"""A broken or hostile Internet gateway for NAT traversal's tests.

    fake_gateway.py ADDRESS MODE EXTERNAL CHANGED_EXTERNAL

Answers SSDP searches for a WANIPConnection:1 gateway on ADDRESS (and
announces one), and serves its description and SOAP control on ADDRESS:5000,
each broken as MODE says; EXTERNAL is the external address it answers, and
CHANGED_EXTERNAL the one after a change in mode "external-changes". Prints
"ready" once both sockets listen. Only ADDRESS and the SSDP group are ever
used: the external addresses are labels written in answers."""

import socket
import struct
import sys
import threading

# The external addresses are the tests' labels, only ever written in answers.
ADDRESS, MODE, EXTERNAL, CHANGED_EXTERNAL = sys.argv[1:5]
PORT = 5000
GROUP = "239.255.255.250"
UUID = "uuid:0e7b1d5e-0000-4000-8000-00000000fa4e"
SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
LOCATION = f"http://{ADDRESS}:{PORT}/desc.xml"
ASKED = []  # GetExternalIPAddress calls so far

DESCRIPTION = f"""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>fake</friendlyName><UDN>{UUID}</UDN>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service><serviceType>{SERVICE}</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>CONTROL</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL>
</service></serviceList></device></deviceList></device></deviceList></device></root>
"""


def soap(action, body):
    return (f'<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/'
            f'envelope/"><s:Body><u:{action}Response xmlns:u="{SERVICE}">{body}'
            f'</u:{action}Response></s:Body></s:Envelope>')


def fault(code):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/'
            'envelope/"><s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError'
            '</faultstring><detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0">'
            f'<errorCode>{code}</errorCode><errorDescription>refused</errorDescription>'
            '</UPnPError></detail></s:Fault></s:Body></s:Envelope>')


def response(status, body, extra=""):
    data = body.encode() if isinstance(body, str) else body
    head = (f"HTTP/1.1 {status}\r\nContent-Type: text/xml\r\nContent-Length: {len(data)}\r\n"
            f"Connection: close\r\n{extra}\r\n")
    return head.encode() + data


def description():
    """What GET /desc.xml answers in this mode; None: never answer."""
    good = DESCRIPTION.replace("CONTROL", "/ctl")
    return {
        "huge-description": response("200 OK", good + "<!--" + "x" * 300000 + "-->"),
        "endless-description": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
        "truncated-description": response("200 OK", good[: len(good) // 2]),
        "binary-description": response("200 OK", bytes(range(256)) * 16),
        "no-wan-service": response("200 OK", good.replace(SERVICE, "urn:x:service:Other:1")),
        "foreign-control-url": response(
            "200 OK", DESCRIPTION.replace("CONTROL", "http://10.77.0.99:5000/ctl")),
        "redirect": response("302 Found", "", f"Location: http://10.77.0.99:5000/desc.xml\r\n"),
        "silent-description": None,
    }.get(MODE, response("200 OK", good))


def argument(body, name):
    start = body.find(f"<{name}>")
    end = body.find(f"</{name}>")
    return body[start + len(name) + 2:end] if 0 <= start < end else ""


def control(action, body):
    print(action, argument(body, "NewExternalPort"), flush=True)
    if action == "GetExternalIPAddress":
        address = {"external-not-ipv4": "not-an-address", "external-empty": "",
                   "external-private": "10.99.0.1"}.get(MODE, EXTERNAL)
        # In mode "external-changes", the WAN side got a new address after the first answer.
        ASKED.append(action)
        if MODE == "external-changes" and len(ASKED) > 1:
            address = CHANGED_EXTERNAL
        return {
            "soap-huge": response("200 OK", soap(action, "<!--" + "z" * 100000 + "-->")),
            "soap-malformed": response("200 OK", "<s:Envelope><s:Body><broken"),
            "soap-silent": None,
        }.get(MODE, response("200 OK", soap(action, f"<NewExternalIPAddress>{address}"
                                                    "</NewExternalIPAddress>")))
    if action in ("AddPortMapping", "AddAnyPortMapping"):
        if MODE == "add-refused":
            return response("500 Internal Server Error", fault(501))
        if MODE == "permanent-only" and argument(body, "NewLeaseDuration") != "0":
            return response("500 Internal Server Error", fault(725))
        return response("200 OK", soap(action, ""))
    if action == "GetSpecificPortMappingEntry":
        # In mode "stale", 40005 is the device's (left by a crash), 40006 another host's.
        client = {"40005": "10.77.0.10", "40006": "10.77.0.20"}.get(
            argument(body, "NewExternalPort"))
        if MODE == "stale" and client:
            return response("200 OK", soap(action, "<NewInternalPort>8080</NewInternalPort>"
                                                   f"<NewInternalClient>{client}"
                                                   "</NewInternalClient><NewEnabled>1</NewEnabled>"))
        return response("500 Internal Server Error", fault(714))
    return response("200 OK", soap(action, ""))


def serve(conn):
    try:
        conn.settimeout(30)
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 65536:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode(errors="replace").split("\r\n")
        length = 0
        action = ""
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip() or 0)
            if name.strip().lower() == "soapaction":
                action = value.strip().strip('"').rpartition("#")[2]
        while len(body) < length:
            chunk = conn.recv(4096)
            if not chunk:
                break
            body += chunk
        get = lines[0].startswith("GET")
        answer = description() if get else control(action, body.decode(errors="replace"))
        if answer is None:
            conn.recv(1)  # never answers; the client gives up
            return
        conn.sendall(answer)
        if MODE == "endless-description" and lines[0].startswith("GET"):
            chunk = b"1000\r\n" + b"<" * 4096 + b"\r\n"
            while True:
                conn.sendall(chunk)
    except OSError:
        pass
    finally:
        conn.close()


def http_server(listener):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def ssdp_message(first_line, target, nt_header):
    return (f"{first_line}\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: {LOCATION}\r\n"
            f"SERVER: fake/1.0 UPnP/1.1 fake/1.0\r\n{nt_header}: {target}\r\n"
            f"USN: {UUID}::{target}\r\nBOOTID.UPNP.ORG: 1\r\nCONFIGID.UPNP.ORG: 1\r\n").encode()


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((ADDRESS, PORT))
    listener.listen(16)
    threading.Thread(target=http_server, args=(listener,), daemon=True).start()

    ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ssdp.bind(("", 1900))
    ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(ADDRESS)))
    ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ADDRESS))
    print("ready", flush=True)
    while True:
        data, peer = ssdp.recvfrom(2048)
        text = data.decode(errors="replace")
        if not text.startswith("M-SEARCH"):
            continue
        st = ""
        for line in text.split("\r\n"):
            name, _, value = line.partition(":")
            if name.strip().upper() == "ST":
                st = value.strip()
        if st in ("ssdp:all", SERVICE) or st.startswith("urn:schemas-upnp-org:service:WANIP"):
            ssdp.sendto(ssdp_message("HTTP/1.1 200 OK\r\nEXT:", SERVICE, "ST") + b"\r\n", peer)


main()
