"""A service manager stand-in that really runs units: python-dbusmock's
systemd template, with StartUnit, StopUnit, RestartUnit and ReloadUnit that
read the unit file itself and act on what it says: EnvironmentFile=,
Environment=, ExecStart= (with $VAR and ${VAR} expanded as systemd does),
ExecReload= ($MAINPID), User=, StateDirectory=, Type=notify (the job ends
at READY=1; a process that exits before it fails the job), Restart=on-failure
with RestartPreventExitStatus=, TimeoutStartSec= and TimeoutStopSec=.

Parameters (JSON, -p): "units" {name: unit file path}; "root" the sandbox
root that absolute paths of the unit's files are taken under; "destdir" where
the unit's programs are installed; "users" {unit user: user to run as here},
for machines without the product's system users; "log_dir" for each unit's
output.
"""

import os
import pwd
import shlex
import signal
import socket
import subprocess

import dbus
from gi.repository import GLib

from dbusmock import mockobject
from dbusmock.templates import systemd as base

BUS_NAME = base.BUS_NAME
MAIN_OBJ = base.MAIN_OBJ
MAIN_IFACE = base.MAIN_IFACE
SYSTEM_BUS = True
UNIT_IFACE = base.UNIT_IFACE


def parse_unit(path):
    """{section: {key: [values]}}; repeated keys keep every value."""
    sections = {}
    current = None
    for raw in open(path, encoding="utf-8"):
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
            continue
        key, _, value = line.partition("=")
        current.setdefault(key.strip(), []).append(value.strip())
    return sections


def read_environment_file(path):
    env = {}
    for line in open(path, encoding="utf-8").read().splitlines():
        line = line.strip()
        if not line or line.startswith("#") or "=" not in line:
            continue
        key, _, value = line.partition("=")
        words = shlex.split(value)
        env[key.strip()] = words[0] if words else ""
    return env


def expand(command, env):
    """systemd's expansion: $VAR as a word splits into words, ${VAR} stays one."""
    words = []
    for word in shlex.split(command):
        if word.startswith("$") and not word.startswith("${") and word[1:] in env:
            words.extend(env[word[1:]].split())
        elif word.startswith("$") and not word.startswith("${"):
            continue  # an unset variable as a word is no word at all
        else:
            for key, value in env.items():
                word = word.replace("${" + key + "}", value)
            words.append(word)
    return words


def seconds(value, default):
    if not value:
        return default
    text = value[-1]
    return float(text[:-1]) if text.endswith("s") else float(text)


class Service:
    def __init__(self, mock, name, path):
        self.mock = mock
        self.name = name
        self.unit = parse_unit(path)
        self.service = self.unit.get("Service", {})
        self.process = None
        self.pending = []  # (job id, job path) waiting for READY=1
        self.stopping = None
        self.notify = None
        self.watch = 0
        self.restart_timer = 0
        self.starts = 0

    def value(self, key, default=None):
        values = self.service.get(key)
        return values[-1] if values else default

    def set_state(self, active, sub):
        unit = mockobject.objects[self.mock.units[self.name]]
        unit.UpdateProperties(UNIT_IFACE, {"ActiveState": active, "SubState": sub,
                                           "MainPID": dbus.UInt32(self.process.pid
                                                                  if self.process else 0)})

    def environment(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
        for entry in self.service.get("EnvironmentFile", []):
            optional = entry.startswith("-")
            path = self.mock.root + entry.lstrip("-")
            if os.path.exists(path):
                env.update(read_environment_file(path))
            elif not optional:
                raise FileNotFoundError(path)
        for entry in self.service.get("Environment", []):
            for word in shlex.split(entry):
                key, _, value = word.partition("=")
                env[key] = value
        if "DBUS_SYSTEM_BUS_ADDRESS" in os.environ:
            env["DBUS_SYSTEM_BUS_ADDRESS"] = os.environ["DBUS_SYSTEM_BUS_ADDRESS"]
        return env

    def user(self):
        name = self.value("User")
        if name is None:
            return None
        return pwd.getpwnam(self.mock.users.get(name, name))

    def state_directory(self, user, env):
        name = self.value("StateDirectory")
        if not name:
            return
        path = os.path.join(self.mock.root, "var/lib", name)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, int(self.value("StateDirectoryMode", "0755"), 8))
        if user:
            os.chown(path, user.pw_uid, user.pw_gid)
        env["STATE_DIRECTORY"] = path

    def start(self, job):
        if self.process is not None:
            self.mock.job_done(job, self.name, "done")
            return
        env = self.environment()
        argv = expand(self.value("ExecStart"), env)
        installed = self.mock.destdir + argv[0]
        if os.path.exists(installed):
            argv[0] = installed
        user = self.user()
        self.state_directory(user, env)
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.starts += 1
        path = os.path.join(self.mock.log_dir, f"{self.name}.notify{self.starts}")
        self.notify.bind(path)
        if user:
            os.chown(path, user.pw_uid, user.pw_gid)
        env["NOTIFY_SOCKET"] = path
        self.notify.setblocking(False)
        self.notify_watch = GLib.io_add_watch(self.notify.fileno(), GLib.IO_IN, self.on_notify)

        def drop():
            if user:
                os.setgroups([])
                os.setgid(user.pw_gid)
                os.setuid(user.pw_uid)
        log = open(os.path.join(self.mock.log_dir, f"{self.name}.log"), "a")
        log.write(f"--- start: {argv}\n")
        log.flush()
        self.process = subprocess.Popen(argv, env=env, preexec_fn=drop, stdout=log,
                                        stderr=log, stdin=subprocess.DEVNULL)
        log.close()
        self.watch = GLib.child_watch_add(GLib.PRIORITY_DEFAULT, self.process.pid, self.on_exit)
        self.set_state("activating", "start")
        if self.value("Type") == "notify":
            self.pending.append(job)
            timeout = seconds(self.service.get("TimeoutStartSec"), 90)
            GLib.timeout_add(int(timeout * 1000), self.on_start_timeout, job)
        else:
            self.set_state("active", "running")
            self.mock.job_done(job, self.name, "done")

    def on_notify(self, fd, _condition):
        try:
            data = self.notify.recv(4096).decode()
        except BlockingIOError:
            return True
        self.mock.notifications.append((self.name, data))
        if "READY=1" in data.splitlines() and self.pending:
            self.set_state("active", "running")
            for job in self.pending:
                self.mock.job_done(job, self.name, "done")
            self.pending = []
        return True

    def on_start_timeout(self, job):
        if job in self.pending and self.process is not None:
            self.process.kill()
        return False

    def on_exit(self, pid, status):
        code = os.waitstatus_to_exitcode(status)
        self.mock.exits.append((self.name, code))
        self.process = None
        if self.notify:
            # Each start has a socket and a watch of its own.
            GLib.source_remove(self.notify_watch)
            self.notify.close()
            self.notify = None
        for job in self.pending:
            self.mock.job_done(job, self.name, "failed")
        self.pending = []
        if self.stopping is not None:
            job, self.stopping = self.stopping, None
            self.set_state("inactive", "dead")
            self.mock.job_done(job, self.name, "done")
            return
        if code == 0:
            self.set_state("inactive", "dead")
            return
        self.set_state("failed", "failed")
        prevent = " ".join(self.service.get("RestartPreventExitStatus", [])).split()
        if self.value("Restart") == "on-failure" and str(code) not in prevent:
            delay = seconds(self.service.get("RestartSec"), 0.1)
            self.restart_timer = GLib.timeout_add(int(delay * 1000), self.on_restart)

    def on_restart(self):
        self.restart_timer = 0
        self.start(self.mock.new_job(self.name, emit_new=False))
        return False

    def stop(self, job):
        if self.restart_timer:
            GLib.source_remove(self.restart_timer)
            self.restart_timer = 0
        if self.process is None:
            self.set_state("inactive", "dead")
            self.mock.job_done(job, self.name, "done")
            return
        self.stopping = job
        self.set_state("deactivating", "stop-sigterm")
        self.process.send_signal(signal.SIGTERM)
        timeout = seconds(self.service.get("TimeoutStopSec"), 90)
        process = self.process

        def kill_late():
            # The child watch reaps it: only a process still ours is killed.
            if self.process is process:
                process.kill()
            return False
        GLib.timeout_add(int(timeout * 1000), kill_late)

    def reload(self, job):
        if self.process is None:
            self.mock.job_done(job, self.name, "failed")
            return
        env = self.environment()
        env["MAINPID"] = str(self.process.pid)
        for command in self.service.get("ExecReload", []):
            subprocess.run(expand(command, env), env=env, check=False)
        self.mock.job_done(job, self.name, "done")

    def restart(self, job):
        if self.process is None:
            self.start(job)
            return
        restart_job = job

        def then_start(*_args):
            self.start(restart_job)
        self.stopping_then = then_start
        self.stop(("internal", None))


def load(mock, parameters):
    base.load(mock, parameters)
    mock.root = parameters.get("root", "")
    mock.destdir = parameters.get("destdir", "")
    mock.users = parameters.get("users", {})
    mock.log_dir = parameters.get("log_dir", "/tmp")
    mock.notifications = []
    mock.exits = []
    mock.services = {}
    for name, path in parameters.get("units", {}).items():
        base.AddMockUnit(mock, name)
        mockobject.objects[mock.units[name]].AddProperties(
            UNIT_IFACE, {"SubState": "dead", "MainPID": dbus.UInt32(0)})
        mock.services[name] = Service(mock, name, path)

    def new_job(name, emit_new=True):
        job_id = mock.next_job_id
        mock.next_job_id += 1
        path = f"{base.PATH_PREFIX}/Job/{job_id}"
        if emit_new:
            mock.EmitSignal(MAIN_IFACE, "JobNew", "uos", [job_id, path, name])
        return (job_id, path)

    def job_done(job, name, result):
        if job[0] == "internal":
            service = mock.services[name]
            then = getattr(service, "stopping_then", None)
            service.stopping_then = None
            if then:
                then()
            return
        GLib.idle_add(lambda: mock.EmitSignal(MAIN_IFACE, "JobRemoved", "uoss",
                                              [job[0], job[1], name, result]) and False)
    mock.new_job = new_job
    mock.job_done = job_done


def _run(self, name, action):
    name = str(name)
    job = self.new_job(name)
    service = self.services.get(name)
    if service is None:
        raise dbus.exceptions.DBusException(f"Unit {name} not found.",
                                            name="org.freedesktop.systemd1.NoSuchUnit")
    GLib.idle_add(lambda: getattr(service, action)(job) and False)
    return job[1]


@dbus.service.method(MAIN_IFACE, in_signature="ss", out_signature="o")
def StartUnit(self, name, _mode):
    return _run(self, name, "start")


@dbus.service.method(MAIN_IFACE, in_signature="ss", out_signature="o")
def StopUnit(self, name, _mode):
    return _run(self, name, "stop")


@dbus.service.method(MAIN_IFACE, in_signature="ss", out_signature="o")
def RestartUnit(self, name, _mode):
    return _run(self, name, "restart")


@dbus.service.method(MAIN_IFACE, in_signature="ss", out_signature="o")
def ReloadUnit(self, name, _mode):
    return _run(self, name, "reload")


@dbus.service.method(MAIN_IFACE, in_signature="s", out_signature="o")
def GetUnit(self, name):
    return self.units[str(name)]


@dbus.service.method(MAIN_IFACE, in_signature="", out_signature="")
def Subscribe(self):
    pass


@dbus.service.method("org.freedesktop.DBus.Mock", in_signature="", out_signature="a(si)")
def GetExits(self):
    """(unit, exit status) of every exit so far, for the tests."""
    return dbus.Array(self.exits, signature="(si)")
