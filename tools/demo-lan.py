#!/usr/bin/python3
"""The LAN part of `make demo`: the UPnP daemon seen from a control point.

In network namespaces of its own (device, LAN bridge, client; private
addresses only), the product runs as installed: plugin-host with the sandbox
plug-in, and upnp.service run from its unit file by a service manager
stand-in. A gupnp control point in the client namespace finds the device, the
operator renames it with upnpctl, and the control point shows the new name.

  tools/demo-lan.py BUILD_DIR

Needs root for the namespaces; without it, says so and exits 0."""

import os
import sys
import time

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(SOURCE_ROOT, "build")
os.environ.setdefault("SOURCE_ROOT", SOURCE_ROOT)
os.environ["BUILD_ROOT"] = BUILD
sys.path.insert(0, os.path.join(SOURCE_ROOT, "tests", "upnpd"))

import lan  # noqa: E402


def show(command, result):
    print(f"$ {command}")
    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)


def main():
    problem = lan.why_not_runnable()
    if problem:
        print(f"Skipping the LAN part: it {problem} (run `make demo` as root to see the "
              "device found, renamed and found again by a control point).")
        return 0
    work = lan.Workdir()
    product = None
    point = None
    try:
        product = lan.Product(work)
        print(f"device {lan.DEVICE_ADDRESS} and client {lan.CLIENT_ADDRESS} on a bridge, "
              "in namespaces of their own")
        point = lan.Peer(product.lan.client, ["control-point", "--seconds", "60"])
        if point.next(10, lambda e: "ready" in e) is None:
            raise RuntimeError("the control point did not start")
        found = point.next(15, lambda e: "available" in e)
        if found is None:
            raise RuntimeError("no device found:\n" + product.daemon_log())
        print(f'control point: found "{found["name"]}" ({found["manufacturer"]} '
              f'{found["model"]}) at {found["location"]}')
        started = time.monotonic()
        show('upnpctl set-name "Living Room"', product.upnpctl("set-name", "Living Room"))
        renamed = point.next(10, lambda e: e.get("name") == "Living Room")
        if renamed is None:
            raise RuntimeError("the new name was not seen:\n" + product.daemon_log())
        print(f'control point: now "{renamed["name"]}", '
              f"{(time.monotonic() - started) * 1000:.0f} ms after the command")
        show("upnpctl status", product.upnpctl("status"))
        print("upnpd's log:")
        for line in product.daemon_log().splitlines():
            if not line.startswith("---"):
                print(f"  {line}")
        return 0
    except Exception as error:  # the demo reports, it does not trace back
        print(f"demo: the LAN part failed: {error}", file=sys.stderr)
        return 1
    finally:
        if point:
            point.close()
        if product:
            product.close()
        work.close()


if __name__ == "__main__":
    sys.exit(main())
