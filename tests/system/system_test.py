#!/usr/bin/env python3
"""The installed product under a real systemd.

Installs a build tree (meson install) into a fresh copy of a Debian 12 root
file system, boots it with systemd-nspawn inside a network namespace of our
own and runs named checks there against the real systemd, dbus-daemon,
polkitd and journald. Prints one line per check and ends with
'N passed, N failed'. Needs root.

usage: system_test.py BUILD_DIR [--keep]

The base root file system is made once by mmdebstrap and kept under
/var/cache/upnp-plugin-system-test, named after its package list; every run
unpacks it afresh and installs the product into the copy.
"""

import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

CACHE_DIR = "/var/cache/upnp-plugin-system-test"
SUITE = "bookworm"
# What the image needs besides our own libraries' packages: the system
# services the product meets, and the tools the checks run inside.
BASE_PACKAGES = ["systemd", "systemd-sysv", "dbus", "polkitd", "libglib2.0-bin", "iproute2",
                 "man-db"]
# Bump when the way the base is made changes, so old caches are not reused.
BASE_RECIPE = "1"

UNIT = "upnp-plugin-host.service"
NAMES = ["com.tesk.UPnP", "com.tesk.UPnP.Internal", "com.tesk.UPnP.Legacy",
         "com.tesk.UPnP.NATTraversal.Legacy"]
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
# The device's LAN and a client beside it: private addresses on a veth pair
# between our two namespaces; nothing leaves them.
DEVICE_ADDRESS = "10.77.0.2"
CLIENT_ADDRESS = "10.77.0.3"
PREFIX = 24

STOP_LIMIT_S = 6.0
EXPOSURE_LIMIT = 1.5
BOOT_TIMEOUT_S = 60
WAIT_S = 15


def log(text):
    print(text, flush=True)


def run(argv, timeout=60, check=False, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kwargs)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({result.returncode}): "
                           f"{result.stderr.strip()}")
    return result


# ---------------------------------------------------------------------------
# The image


def installed_elf_files(destdir):
    for top, _, files in os.walk(destdir):
        for name in files:
            path = os.path.join(top, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    yield path


def owning_package(library):
    """The Debian package that holds library on this machine, or None."""
    real = os.path.realpath(library)
    for candidate in (library, real, real.removeprefix("/usr")):
        result = run(["dpkg-query", "-S", candidate])
        if result.returncode == 0:
            return result.stdout.split(":", 1)[0].strip()
    return None


def runtime_packages(destdir):
    """The packages of the shared libraries that the installed programs load."""
    packages = set()
    for path in installed_elf_files(destdir):
        for line in run(["ldd", path]).stdout.splitlines():
            match = re.search(r"=> (/\S+)", line)
            if match is None:
                continue
            package = owning_package(match.group(1))
            if package is not None:
                packages.add(package)
    return packages


def base_archive(packages):
    """The cached base image for packages, made when it is missing."""
    key_text = "\n".join([SUITE, "minbase", BASE_RECIPE] + sorted(packages))
    key = hashlib.sha256(key_text.encode()).hexdigest()[:16]
    archive = os.path.join(CACHE_DIR, f"{SUITE}-{key}.tar")
    if os.path.exists(archive):
        log(f"base image: {archive} (cached)")
        return archive
    os.makedirs(CACHE_DIR, exist_ok=True)
    for old in os.listdir(CACHE_DIR):
        if old.startswith(SUITE + "-") and old.endswith(".tar"):
            os.unlink(os.path.join(CACHE_DIR, old))
    partial = archive + ".partial"
    log(f"base image: making {archive} with mmdebstrap ({len(packages)} packages)")
    started = time.monotonic()
    result = run(["mmdebstrap", "--quiet", "--variant=minbase", "--format=tar",
                  "--include=" + ",".join(sorted(packages)), SUITE, partial], timeout=900)
    if result.returncode != 0:
        raise RuntimeError("mmdebstrap failed: " + result.stderr.strip()[-2000:])
    os.rename(partial, archive)
    log(f"base image: made in {time.monotonic() - started:.1f} s")
    return archive


def install(build_dir, destdir):
    run(["meson", "install", "-C", build_dir, "--no-rebuild", "--quiet", "--destdir", destdir],
        check=True, timeout=300)


def make_root(build_dir, workdir):
    """A fresh root file system with the product installed; its path."""
    # Installed once aside to learn which libraries it needs, then into the
    # image itself, whose /lib is a link into /usr.
    staging = os.path.join(workdir, "staging")
    install(build_dir, staging)
    archive = base_archive(set(BASE_PACKAGES) | runtime_packages(staging))
    root = os.path.join(workdir, "root")
    os.mkdir(root)
    run(["tar", "-C", root, "-xf", archive], check=True, timeout=300)
    install(build_dir, root)
    return root


# ---------------------------------------------------------------------------
# The network and the container


class Namespace:
    """An empty network namespace held by a process of its own."""

    def __init__(self):
        # The holder says so once it is inside the new namespace.
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--", "sh", "-c", "echo ready; exec sleep infinity"],
            stdout=subprocess.PIPE, text=True)
        self.path = f"/proc/{self.holder.pid}/ns/net"
        if self.holder.stdout.readline().strip() != "ready":
            raise RuntimeError("unshare did not make a network namespace")

    def run(self, argv, **kwargs):
        return run(["nsenter", "--net=" + self.path, "--"] + argv, **kwargs)

    def close(self):
        self.holder.kill()
        self.holder.wait()
        self.holder.stdout.close()


def wire_lan(device_ns, client_ns):
    """A veth pair: lan0 on the device side, client0 on the client's, made
    inside the namespaces so that nothing is left in ours."""
    device_ns.run(["ip", "link", "add", "lan0", "type", "veth", "peer", "name", "client0",
                   "netns", str(client_ns.holder.pid)], check=True)
    for ns, link, address in ((device_ns, "lan0", DEVICE_ADDRESS),
                              (client_ns, "client0", CLIENT_ADDRESS)):
        ns.run(["ip", "link", "set", "lo", "up"], check=True)
        ns.run(["ip", "addr", "add", f"{address}/{PREFIX}", "dev", link], check=True)
        ns.run(["ip", "link", "set", link, "up"], check=True)
    # A default route makes lan0 the device's active interface.
    device_ns.run(["ip", "route", "add", "default", "via", CLIENT_ADDRESS, "dev", "lan0"],
                  check=True)


class Container:
    """systemd booted in root inside the network namespace netns."""

    def __init__(self, root, netns, log_path):
        self.root = root
        self.leader = None
        self.notify_dir = tempfile.mkdtemp(prefix="upnp-system-notify-")
        notify_path = os.path.join(self.notify_dir, "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(notify_path)
        env = dict(os.environ, NOTIFY_SOCKET=notify_path)
        self.log = open(log_path, "w")
        # --keep-unit: without a service manager on this machine there is no
        # scope to register; --notify-ready: READY comes once the container's
        # systemd has finished its start-up.
        self.process = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "-D", root, "--boot", "--register=no", "--keep-unit",
             "--console=pipe", "--notify-ready=yes", "-M", "upnp-system-test",
             "--network-namespace-path=" + netns.path],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, env=env)
        self.wait_ready()

    def wait_ready(self):
        deadline = time.monotonic() + BOOT_TIMEOUT_S
        ready = False
        while not (ready and self.leader):
            remaining = deadline - time.monotonic()
            if remaining <= 0 or self.process.poll() is not None:
                self.log.flush()
                with open(self.log.name, errors="replace") as boot_log:
                    tail = boot_log.read()[-2000:]
                raise RuntimeError(f"the container did not boot; its console said: {tail}")
            self.notify.settimeout(remaining)
            try:
                message = self.notify.recv(4096).decode()
            except socket.timeout:
                continue
            for line in message.splitlines():
                if line == "READY=1":
                    ready = True
                elif line.startswith("X_NSPAWN_LEADER_PID="):
                    self.leader = int(line.split("=", 1)[1])

    def run(self, argv, timeout=60, user=None, **kwargs):
        prefix = ["nsenter", "-t", str(self.leader), "-a", "--"]
        if user == "nobody":
            prefix += NOBODY
        return run(prefix + argv, timeout=timeout, **kwargs)

    def close(self):
        if self.process.poll() is None:
            # systemd-nspawn powers the container off on SIGTERM.
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        self.notify.close()
        shutil.rmtree(self.notify_dir, ignore_errors=True)


# ---------------------------------------------------------------------------
# What the checks share


class Failed(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failed(message)


def shown(result):
    return f"status {result.returncode}, out {result.stdout.strip()!r}, err {result.stderr.strip()!r}"


class System:
    def __init__(self, container, client_ns, upnpd):
        self.c = container
        self.client_ns = client_ns
        self.upnpd = upnpd

    def ok(self, argv, **kwargs):
        result = self.c.run(argv, **kwargs)
        expect(result.returncode == 0, f"{' '.join(argv)}: {shown(result)}")
        return result.stdout

    def main_pid(self, unit=UNIT):
        return int(self.ok(["systemctl", "show", "-P", "MainPID", unit]).strip() or 0)

    def active(self, unit=UNIT):
        return self.c.run(["systemctl", "is-active", unit]).stdout.strip()

    def wait_names(self):
        # gdbus wait returns as soon as the name has an owner (NameOwnerChanged).
        for name in NAMES:
            self.ok(["gdbus", "wait", "--system", "--timeout", str(WAIT_S), name],
                    timeout=WAIT_S + 5)

    def name_owner_pids(self):
        pids = {}
        for name in NAMES:
            out = self.ok(["busctl", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s", name])
            pids[name] = int(out.split()[1])
        return pids

    def upnpctl(self, *args, user=None):
        return self.c.run(["upnpctl"] + list(args), user=user)

    def journal(self, priority, since_cursor=None):
        argv = ["journalctl", "-u", UNIT, "-p", priority, "-o", "json", "--no-pager"]
        if since_cursor:
            argv += ["--after-cursor", since_cursor]
        entries = []
        for line in self.ok(argv).splitlines():
            entry = json.loads(line)
            message = entry.get("MESSAGE")
            if isinstance(message, list):  # journald sends non-UTF-8 text as bytes
                message = bytes(message).decode(errors="replace")
            entries.append((int(entry.get("PRIORITY", 6)), entry.get("_COMM", ""), message))
        return entries

    def host_lines(self, priority="debug"):
        # The unit's lines less the service manager's own about it.
        return [(p, m) for p, comm, m in self.journal(priority) if comm != "systemd"]

    def restart_clean(self):
        self.ok(["systemctl", "restart", UNIT])
        self.wait_names()


# ---------------------------------------------------------------------------
# The checks, in the order they run; each raises Failed with its reason.


def check_boot(s):
    state = s.c.run(["systemctl", "is-system-running", "--wait"], timeout=BOOT_TIMEOUT_S)
    failed = s.c.run(["systemctl", "--failed", "--no-legend", "--plain"]).stdout.strip()
    expect(state.stdout.strip() == "running", f"system state {state.stdout.strip()!r}; "
           f"failed units: {failed or 'none'}")


def check_settings_created(s):
    out = s.ok(["stat", "-c", "%n %U %a", "/etc/upnp/upnp", "/etc/upnp/nat_traversal"])
    expect(out.split() == ["/etc/upnp/upnp", "root", "640", "/etc/upnp/nat_traversal", "root",
                           "640"], f"tmpfiles made {out!r}")


def check_unit_verifies(s):
    units = [UNIT, "upnp.service"] if s.upnpd else [UNIT]
    result = s.c.run(["systemd-analyze", "verify"] + units)
    expect(result.returncode == 0 and not result.stderr.strip(), shown(result))


def check_unit_starts(s):
    s.ok(["systemctl", "enable", "--now", UNIT])
    expect(s.active() == "active", f"unit is {s.active()!r}")
    s.wait_names()
    pid = s.main_pid()
    owners = s.name_owner_pids()
    expect(all(owner == pid for owner in owners.values()),
           f"main pid {pid}, owners {owners}")


def check_upnpctl_root(s):
    out = s.ok(["upnpctl", "status"])
    expect("Friendly name: Media Player" in out, f"status: {out!r}")
    s.ok(["upnpctl", "set-name", "System Test"])
    out = s.ok(["upnpctl", "status"])
    expect("Friendly name: System Test" in out, f"after set-name: {out!r}")
    stored = s.ok(["cat", "/etc/upnp/upnp"])
    expect("UPNP_FRIENDLYNAME='System Test'" in stored, f"/etc/upnp/upnp: {stored!r}")
    refused = s.upnpctl("set-name", "it's")
    expect(refused.returncode == 1 and "Invalid 'friendlyname' value" in refused.stderr,
           f"invalid name: {shown(refused)}")


def check_upnpctl_unprivileged(s):
    status = s.upnpctl("status", user="nobody")
    expect(status.returncode == 0 and "Friendly name: System Test" in status.stdout,
           f"status as nobody: {shown(status)}")
    for args in (["set-name", "Nobody"], ["--no-ask-password", "set-name", "Nobody"]):
        denied = s.upnpctl(*args, user="nobody")
        expect(denied.returncode == 1 and "Operation not allowed" in denied.stderr,
               f"{' '.join(args)} as nobody: {shown(denied)}")
    expect("System Test" in s.ok(["cat", "/etc/upnp/upnp"]), "the name changed")


def check_run_read_only(s):
    pid = s.main_pid()
    enter = ["nsenter", "-t", str(pid), "-m", "--"]
    for path in ("/run/upnp-system-test", "/run/dbus/upnp-system-test",
                 "/run/systemd/upnp-system-test"):
        result = s.c.run(enter + ["touch", path])
        expect(result.returncode != 0 and "Read-only file system" in result.stderr,
               f"writing {path} in the unit's mount namespace: {shown(result)}")
    s.ok(enter + ["touch", "/run/libupnp/upnp-system-test"])
    s.ok(enter + ["rm", "/run/libupnp/upnp-system-test"])


def check_dbus_restart(s):
    pid = s.main_pid()
    s.ok(["systemctl", "restart", "dbus.service"])
    s.wait_names()
    expect(s.main_pid() == pid and s.active() == "active",
           f"main pid {pid} before, {s.main_pid()} after, unit {s.active()!r}")
    owners = s.name_owner_pids()
    expect(all(owner == pid for owner in owners.values()), f"owners {owners}")
    expect("Friendly name: System Test" in s.ok(["upnpctl"]), "settings lost")


def check_lost_connection_lines(s):
    errors = [m for p, m in s.host_lines("err") if p == 3]
    for line in ("[UPnP] com.tesk.UPnP: connection to the system bus lost",
                 "[UPnP] D-Bus failure", "[UPnP] D-Bus internal failure"):
        expect(any(m.startswith(line) for m in errors), f"no error line {line!r}: {errors}")


def check_journal_priorities(s):
    s.upnpctl("set-name", "x" * 64)  # refused with a warning
    everything = s.host_lines()
    expect((6, "[UPnP] Loading plugin") in everything, f"no info line: {everything}")
    expect((4, "[UPnP] Friendlyname is invalid") in everything, f"no warning: {everything}")
    warnings = s.host_lines("warning")
    expect(warnings and all(p <= 4 for p, _ in warnings), f"-p warning shows {warnings}")
    expect(any(p == 3 for p, _ in warnings) and any(p == 4 for p, _ in warnings),
           f"-p warning lacks an error or a warning: {warnings}")
    expect((6, "[UPnP] Loading plugin") not in warnings, "-p warning shows the info line")


def check_bus_activation(s):
    s.ok(["systemctl", "stop", UNIT])
    started = time.monotonic()
    out = s.ok(["upnpctl", "status"])
    took = time.monotonic() - started
    expect("Friendly name: System Test" in out, f"status: {out!r}")
    # The host answers before its next readiness poll has told the service
    # manager; a start joins the activation's own job and returns once it ends.
    state = s.active()
    expect(state in ("active", "activating"), f"unit is {state!r} after the call")
    s.ok(["systemctl", "start", UNIT])
    expect(s.active() == "active", f"unit is {s.active()!r} after its start job")
    log(f"    (activated and answered in {took * 1000:.0f} ms)")


def check_activation_not_enabled(s):
    s.ok(["systemctl", "disable", "--now", UNIT])
    result = s.upnpctl("status")
    want = ("upnpctl: could not read the UPnP status: the UPnP service is not running and its "
            "unit is not enabled (systemctl enable --now upnp-plugin-host)")
    s.ok(["systemctl", "enable", "--now", UNIT])
    expect(result.returncode == 1 and result.stderr.strip() == want, shown(result))


def check_failed_start_status(s):
    s.ok(["systemctl", "stop", UNIT])
    s.ok(["mv", "/etc/upnp/upnp", "/etc/upnp/upnp.aside"])
    try:
        s.ok(["systemctl", "start", UNIT])
        s.wait_names()
        status = s.ok(["systemctl", "show", "-P", "StatusText", UNIT]).strip()
        expect("could not be read" in status and "/etc/upnp/upnp" in status,
               f"StatusText {status!r}")
        text = s.ok(["systemctl", "status", "--no-pager", UNIT])
        expect(status in text, f"systemctl status does not show it: {text!r}")
    finally:
        s.c.run(["systemctl", "stop", UNIT])
        s.c.run(["mv", "-f", "/etc/upnp/upnp.aside", "/etc/upnp/upnp"])
        s.c.run(["systemctl", "start", UNIT])
    s.wait_names()
    status = s.ok(["systemctl", "show", "-P", "StatusText", UNIT]).strip()
    expect(status == "", f"a good start keeps StatusText {status!r}")


def check_kill_restarts(s):
    pid = s.main_pid()
    s.ok(["systemctl", "kill", "-s", "KILL", UNIT])
    # Restart=on-failure: a new main process owns the names again.
    # The service manager announces nothing we could wait on from here, so
    # its state is read every 50 ms, for at most WAIT_S.
    deadline = time.monotonic() + WAIT_S
    while s.main_pid() in (0, pid) or s.active() != "active":
        expect(time.monotonic() < deadline, f"not restarted: unit {s.active()!r}")
        time.sleep(0.05)
    s.wait_names()
    expect(set(s.name_owner_pids().values()) == {s.main_pid()}, "names not owned by the new host")


def check_stop_time(s):
    started = time.monotonic()
    s.ok(["systemctl", "stop", UNIT], timeout=30)
    took = time.monotonic() - started
    state = s.active()
    s.ok(["systemctl", "start", UNIT])
    s.wait_names()
    expect(took < STOP_LIMIT_S and state == "inactive",
           f"stop took {took:.2f} s, unit {state!r}")
    log(f"    (stopped in {took * 1000:.0f} ms)")


def check_exposure(s):
    out = s.ok(["systemd-analyze", "security", "--no-pager", UNIT])
    match = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", out)
    expect(match is not None, f"no exposure level in {out[-300:]!r}")
    level = float(match.group(1))
    expect(level <= EXPOSURE_LIMIT, f"exposure {level}")
    log(f"    (exposure {level})")


# ---------------------------------------------------------------------------
# The UPnP daemon's checks, when the tree builds it.

DAEMON_UNIT = "upnp.service"
DAEMON_USER = "upnp"
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "upnpd", "peer.py")


def wait_daemon_active(s):
    # The host starts the daemon through the service manager, which tells us
    # nothing we could wait on from here: read every 50 ms, for at most WAIT_S.
    deadline = time.monotonic() + WAIT_S
    while s.active(DAEMON_UNIT) != "active" or s.main_pid(DAEMON_UNIT) == 0:
        expect(time.monotonic() < deadline, f"{DAEMON_UNIT} is {s.active(DAEMON_UNIT)!r}")
        time.sleep(0.05)


def check_daemon_user(s):
    entry = s.ok(["getent", "passwd", DAEMON_USER]).strip().split(":")
    uid = entry[2]
    wait_daemon_active(s)
    pid = s.main_pid(DAEMON_UNIT)
    status = s.ok(["cat", f"/proc/{pid}/status"])
    uids = re.search(r"^Uid:\s+(\d+)", status, re.MULTILINE).group(1)
    expect(uids == uid and uid != "0", f"{DAEMON_UNIT} runs as uid {uids}, {DAEMON_USER} is {uid}")


def internal_call(s, user, method, value):
    argv = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--",
            "gdbus", "call", "--system", "--dest", "com.tesk.UPnP.Internal",
            "--object-path", "/com/tesk/UPnP/Internal",
            "--method", f"com.tesk.UPnP.Internal.NATTraversal.{method}", value]
    return s.c.run(argv)


def polkit_allows(s, user, action):
    """polkitd's own answer for a process of user (pkcheck asks it)."""
    result = s.c.run(["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--",
                      "sh", "-c", f'exec pkcheck --action-id {action} --process $$'])
    return result.returncode == 0


def check_polkit_rule(s):
    # The rule itself, against the real polkitd: its two actions for the
    # daemon's user and no other user; no other action for that user.
    internal = "com.tesk.upnp.internal.nattraversal."
    for user, action, want in ((DAEMON_USER, internal + "setactive", True),
                               (DAEMON_USER, internal + "setexternalipaddress", True),
                               ("65534", internal + "setactive", False),
                               (DAEMON_USER, "com.tesk.upnp.setfriendlyname", False)):
        expect(polkit_allows(s, user, action) == want, f"polkitd on {action} for {user}: {not want}")
    # And through the host, as the daemon calls it.
    allowed = internal_call(s, DAEMON_USER, "SetExternalIPAddress", "''")
    expect(allowed.returncode == 0, f"{DAEMON_USER}'s report refused: {shown(allowed)}")
    denied = internal_call(s, "65534", "SetActive", "false")
    expect(denied.returncode != 0 and "AccessDenied" in denied.stderr,
           f"nobody's report: {shown(denied)}")
    as_daemon = s.c.run(["setpriv", f"--reuid={DAEMON_USER}", f"--regid={DAEMON_USER}",
                         "--clear-groups", "--", "upnpctl", "set-name", "Daemon"])
    expect(as_daemon.returncode == 1 and "Operation not allowed" in as_daemon.stderr,
           f"the rule grants {DAEMON_USER} more: {shown(as_daemon)}")


def check_device_found(s):
    wait_daemon_active(s)
    name = s.ok(["upnpctl", "--json", "status"])
    friendly_name = json.loads(name)["FriendlyName"]
    # A real control point (gupnp) on the client's side of the LAN.
    result = s.client_ns.run(["/usr/bin/python3", PEER, "control-point", "--interface", "client0",
                              "--seconds", "6"], timeout=30)
    found = [json.loads(line) for line in result.stdout.splitlines() if '"available"' in line]
    expect(any(f.get("name") == friendly_name and DEVICE_ADDRESS in f.get("location", "")
               for f in found),
           f"looked for {friendly_name!r} at {DEVICE_ADDRESS}, found {found}; {result.stderr[-500:]}")


DAEMON_CHECKS = [
    ("upnpd: upnp.service runs as the user sysusers made", check_daemon_user),
    ("polkit rule: the daemon's user may report NAT state, nobody may not", check_polkit_rule),
    ("device: a client on the LAN finds it under its friendly name", check_device_found),
]

CHECKS = [
    ("boot: the container's systemd reaches 'running'", check_boot),
    ("tmpfiles: the settings are created from the samples", check_settings_created),
    ("verify: systemd-analyze verify finds nothing in the units", check_unit_verifies),
    ("start: the unit starts and owns all four names", check_unit_starts),
    ("upnpctl as root: status, set-name, a refused name", check_upnpctl_root),
    ("upnpctl as nobody: status; polkitd refuses a change", check_upnpctl_unprivileged),
    ("sandbox: /run read-only in the unit but for its runtime directory", check_run_read_only),
    ("dbus restart: the same process owns the names again", check_dbus_restart),
    ("lost connection: the objects' failure lines are logged", check_lost_connection_lines),
    ("journal: priorities exact, -p warning without info", check_journal_priorities),
    ("bus activation: a call starts the stopped unit", check_bus_activation),
    ("activation: a disabled unit gets an operator's message", check_activation_not_enabled),
    ("failed start: StatusText names the unreadable settings", check_failed_start_status),
    ("kill -9: the unit restarts and owns the names", check_kill_restarts),
    ("stop: systemctl stop under 6 s", check_stop_time),
    ("exposure: systemd-analyze security at most 1.5", check_exposure),
]


def run_checks(system, checks):
    passed = failed = 0
    for name, check in checks:
        started = time.monotonic()
        try:
            check(system)
        except (Failed, RuntimeError, subprocess.TimeoutExpired) as err:
            failed += 1
            log(f"FAIL {name} ({time.monotonic() - started:.1f} s): {err}")
            continue
        passed += 1
        log(f"pass {name} ({time.monotonic() - started:.1f} s)")
    return passed, failed


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build_dir = os.path.abspath(sys.argv[1])
    keep = "--keep" in sys.argv[2:]
    if os.geteuid() != 0:
        print("system test: needs root (it boots a container)", file=sys.stderr)
        return 1
    workdir = tempfile.mkdtemp(prefix="upnp-system-test-", dir="/var/tmp")
    container = device_ns = client_ns = None
    passed, failed = 0, 0
    try:
        root = make_root(build_dir, workdir)
        upnpd = os.path.exists(os.path.join(root, "usr/libexec/upnpd"))
        device_ns, client_ns = Namespace(), Namespace()
        wire_lan(device_ns, client_ns)
        started = time.monotonic()
        container = Container(root, device_ns, os.path.join(workdir, "boot.log"))
        log(f"container: booted in {time.monotonic() - started:.1f} s")
        system = System(container, client_ns, upnpd)
        checks = list(CHECKS)
        if upnpd:
            # After start, before the host's stops and restarts.
            at = next(i for i, (_, c) in enumerate(checks) if c is check_unit_starts) + 1
            checks[at:at] = DAEMON_CHECKS
        else:
            log("upnpd is not part of this tree: its checks do not run")
        passed, failed = run_checks(system, checks)
        if failed:
            log("the host's journal:")
            log(container.run(["journalctl", "-u", UNIT, "--no-pager", "-o", "short-monotonic"])
                .stdout)
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as err:
        log(f"FAIL system set-up: {err}")
        failed += 1
    finally:
        if container is not None:
            container.close()
        for ns in (device_ns, client_ns):
            if ns is not None:
                ns.close()
        if keep:
            log(f"kept {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    line = f"{passed} passed, {failed} failed"
    label = os.environ.get("TEST_SUMMARY_LABEL")
    print(f"{label}: {line}" if label else line)
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
