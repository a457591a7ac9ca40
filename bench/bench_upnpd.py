#!/usr/bin/python3
"""upnpd beside minimal-device, the least gupnp device program, on a LAN of
network namespaces (tests/upnpd/lan.py; needs root). Three figures, each as
upnpd / minimal-device:

- start to the first ssdp:alive on the wire, seen from the client namespace,
  BENCH_ROUNDS (20) starts each, alternating; upnpd with its settings service
  up (it reads the settings before it announces);
- rename to the new name seen by a gupnp control point that knew the device:
  upnpd in the whole chain (the reply of SetFriendlyName through upnpctl, the
  plug-in's reload through the service manager, the re-announce), against
  minimal-device's own re-announce (description rewritten, SIGHUP); p50/p99;
  the ratios are against minimal-device with gssdp's defaults, and beside them
  the same program with upnpd's 20 ms gap between messages;
- Private_Dirty of /proc/PID/smaps_rollup at idle, once announced (not USS:
  the clean pages of libraries no other process maps would count as ours).
"""

import os
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ.get("SOURCE_ROOT", "."), "tests", "upnpd"))
import lan  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "20"))
MINIMAL = os.path.join(lan.BUILD_ROOT, "bench", "minimal-device")
FLOOR_ADDRESS = "10.77.0.6"
FAST_ADDRESS = "10.77.0.7"
FLOOR_UDN = "uuid:0b7c5f6e-3a1d-4d2b-9c8e-5f4a3b2c1d0e"
FAST_UDN = "uuid:0b7c5f6e-3a1d-4d2b-9c8e-5f4a3b2c1d0f"
TARGETS = {"start": 1.2, "rename": 1.2, "dirty": 1.3}

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>1</minor></specVersion>
  <device>
    <deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>
    <friendlyName>{name}</friendlyName>
    <manufacturer>Tesk</manufacturer>
    <modelName>Player</modelName>
    <UDN>{udn}</UDN>
  </device>
</root>
"""


def private_dirty_kib(pid):
    for line in open(f"/proc/{pid}/smaps_rollup"):
        if line.startswith("Private_Dirty:"):
            return int(line.split()[1])
    raise AssertionError("no Private_Dirty")


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def write_description(directory, name, udn=FLOOR_UDN):
    path = os.path.join(directory, "description.xml")
    with open(path + ".tmp", "w") as out:
        out.write(DESCRIPTION.format(name=name, udn=udn))
    os.rename(path + ".tmp", path)


def first_alive(capture, since, source):
    event = capture.next(10, lambda e: e.get("from") == source and
                         e["message"].get("NTS") == "ssdp:alive" and e["t"] > since)
    if event is None:
        raise AssertionError(f"no alive from {source}")
    return event["t"] - since


def start_rounds(work, net):
    """Starts of both, alternating; private dirty of each once announced."""
    bus = lan.Bus(work.path)
    settings = lan.SettingsStandIn(bus, work.path, facts={"Brand": "Tesk",
                                                          "ProdShortName": "Player"})
    floor_host = net.add_host("floor", f"{FLOOR_ADDRESS}/24")
    capture = lan.Peer(net.client, ["listen", "--seconds", "3600",
                                    "--interface-address", lan.CLIENT_ADDRESS])
    capture.next(10, lambda e: "ready" in e)
    floor_dir = work.sub("floor")
    write_description(floor_dir, "Media Player")
    starts = {"upnpd": [], "minimal": [], "minimal-20": []}
    dirty = {"upnpd": [], "minimal": [], "minimal-20": []}
    try:
        for round_number in range(ROUNDS):
            for which in ("upnpd", "minimal", "minimal-20"):
                since = time.monotonic()
                if which == "upnpd":
                    process = net.device.popen(
                        [lan.UPNPD, "-i", lan.DEVICE_ADDRESS],
                        env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address,
                                 STATE_DIRECTORY=work.sub("state")),
                        stderr=subprocess.DEVNULL)
                    source = lan.DEVICE_ADDRESS
                else:
                    process = floor_host.popen([MINIMAL, FLOOR_ADDRESS, floor_dir] +
                                               (["20"] if which == "minimal-20" else []),
                                               stdout=subprocess.DEVNULL)
                    source = FLOOR_ADDRESS
                starts[which].append(first_alive(capture, since, source))
                # Idle: its first announcements done.
                time.sleep(1.0)
                dirty[which].append(private_dirty_kib(process.pid))
                process.send_signal(signal.SIGTERM)
                process.wait(timeout=10)
                # The byebyes of this one are not the next one's alives.
                time.sleep(0.3)
    finally:
        capture.close()
        settings.close()
        bus.close()
    return starts, dirty


def rename_rounds(work):
    """Renames through the whole product, and minimal-device's re-announce."""
    product = lan.Product(work)
    floor_dir = work.sub("floor-rename")
    write_description(floor_dir, "Media Player")
    # A host of its own on the LAN: an address more on the device would move upnpd.
    floor_host = product.lan.add_host("floor", f"{FLOOR_ADDRESS}/24")
    floor = floor_host.popen([MINIMAL, FLOOR_ADDRESS, floor_dir], stdout=subprocess.DEVNULL)
    fast_dir = work.sub("floor-rename-20")
    write_description(fast_dir, "Media Player", FAST_UDN)
    fast_host = product.lan.add_host("floor20", f"{FAST_ADDRESS}/24")
    fast = fast_host.popen([MINIMAL, FAST_ADDRESS, fast_dir, "20"], stdout=subprocess.DEVNULL)
    point = lan.Peer(product.lan.client, ["control-point", "--seconds", "3600"])
    renames = {"upnpd": [], "minimal": [], "minimal-20": []}
    try:
        point.next(10, lambda e: "ready" in e)
        for location in (lan.DEVICE_ADDRESS, FLOOR_ADDRESS, FAST_ADDRESS):
            if point.next(20, lambda e: location in e.get("location", "")) is None:
                raise AssertionError(f"the control point did not find {location}")
        # The plug-in's start-up restart is over once the unit reports running.
        lan.wait_until(lambda: "active (running)" in product.upnpctl("status").stdout, 15,
                       "the daemon running")
        for round_number in range(ROUNDS):
            name = f"Room {round_number}"
            done = product.upnpctl("set-name", name)
            since = time.monotonic()
            if done.returncode != 0:
                raise AssertionError(done.stderr)
            seen = point.next(10, lambda e: e.get("name") == name and
                              lan.DEVICE_ADDRESS in e["location"])
            if seen is None:
                raise AssertionError("upnpd's new name not seen: " + product.daemon_log())
            renames["upnpd"].append(seen["t"] - since)

            for which, process, directory, address, udn in (
                    ("minimal", floor, floor_dir, FLOOR_ADDRESS, FLOOR_UDN),
                    ("minimal-20", fast, fast_dir, FAST_ADDRESS, FAST_UDN)):
                write_description(directory, name, udn)
                since = time.monotonic()
                process.send_signal(signal.SIGHUP)
                seen = point.next(10, lambda e: e.get("name") == name and
                                  address in e["location"])
                if seen is None:
                    raise AssertionError(f"{which}'s new name not seen")
                renames[which].append(seen["t"] - since)
    finally:
        point.close()
        for process in (floor, fast):
            process.terminate()
            process.wait()
        product.close()
    return renames


def report(label, values, scale, target):
    ours, floor, fast = values["upnpd"], values["minimal"], values["minimal-20"]
    o50, o99 = percentile(ours, 0.5) * scale, percentile(ours, 0.99) * scale
    f50, f99 = percentile(floor, 0.5) * scale, percentile(floor, 0.99) * scale
    q50 = percentile(fast, 0.5) * scale
    ratio = o50 / f50 if f50 else float("inf")
    verdict = "meets" if ratio <= target else "MISSES"
    print(f"| {label} p50 / p99, ms | {f50:.1f} / {f99:.1f} | {o50:.1f} / {o99:.1f} | "
          f"{ratio:.2f} / {o99 / f99 if f99 else float('inf'):.2f} | {verdict} <= {target} | "
          f"{q50:.1f} ({o50 / q50:.2f}) |")


def main():
    problem = lan.why_not_runnable()
    if problem:
        print(f"bench-upnpd: skipped: it {problem}")
        return 77
    work = lan.Workdir()
    net = lan.Lan()
    try:
        starts, dirty = start_rounds(work, net)
    finally:
        net.close()
    renames = rename_rounds(work)
    work.close()
    print(f"upnpd beside minimal-device, {ROUNDS} rounds each")
    print("| figure | minimal-device | upnpd | ratio | target | minimal-device, 20 ms gap "
          "(ratio) |")
    print("|---|---|---|---|---|---|")
    report("start to first alive", starts, 1000, TARGETS["start"])
    report("rename to new name seen", renames, 1000, TARGETS["rename"])
    ours = statistics.median(dirty["upnpd"])
    floor = statistics.median(dirty["minimal"])
    fast = statistics.median(dirty["minimal-20"])
    verdict = "meets" if ours / floor <= TARGETS["dirty"] else "MISSES"
    print(f"| private dirty at idle, KiB (median) | {floor:.0f} | {ours:.0f} | "
          f"{ours / floor:.2f} | {verdict} <= {TARGETS['dirty']} | {fast:.0f} "
          f"({ours / fast:.2f}) |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
