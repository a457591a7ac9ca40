#!/bin/bash
# Runs the plug-in as a device would: plugin-host with the sandbox plug-in on a
# private system bus that applies our bus policy, stand-ins for the service
# manager, polkit and the device-information service, and the machine's real
# network state. Plays a short client session, then shuts everything down.
#
#   tools/demo.sh BUILD_DIR [--keep]
#
# --keep leaves it serving after the session and prints commands to try,
# until Ctrl-C.
set -euo pipefail

usage() {
    echo "usage: $0 BUILD_DIR [--keep]" >&2
    exit 2
}

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    usage
fi
BUILD=$1
KEEP=no
if [ $# -eq 2 ]; then
    [ "$2" = "--keep" ] || usage
    KEEP=yes
fi

SOURCE_ROOT=$(cd "$(dirname "$0")/.." && pwd)
HOST="$BUILD/host/plugin-host"
PLUGIN="$BUILD/src/libupnp-plugin-sandbox.so"
UPNPCTL="$BUILD/upnpctl/upnpctl"
PYTHON=/usr/bin/python3
WAIT_SECONDS=20

die() {
    echo "demo: $*" >&2
    exit 1
}

[ -x "$HOST" ] || die "$HOST is missing; build first (make build)"
[ -f "$PLUGIN" ] || die "$PLUGIN is missing; build first (make build)"
[ -x "$UPNPCTL" ] || die "$UPNPCTL is missing; build first (make build)"
for tool in dbus-daemon gdbus busctl "$PYTHON"; do
    command -v "$tool" >/dev/null || die "$tool is not installed (make deps)"
done
BUILD=$(cd "$BUILD" && pwd)
HOST="$BUILD/host/plugin-host"
PLUGIN="$BUILD/src/libupnp-plugin-sandbox.so"
UPNPCTL="$BUILD/upnpctl/upnpctl"

WORK=$(mktemp -d /tmp/upnp-demo.XXXXXX)
ROOT="$WORK/root"
PIDS=()
HOST_PID=""
# Set when the demo ends early or the host fails: its log is kept then.
KEEP_LOG=no

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    if [ -n "$HOST_PID" ] && kill -0 "$HOST_PID" 2>/dev/null; then
        kill -TERM "$HOST_PID" 2>/dev/null || true
        # A host stuck in its teardown must not keep the demo from ending.
        local tries=$((WAIT_SECONDS * 10))
        while kill -0 "$HOST_PID" 2>/dev/null && [ "$tries" -gt 0 ]; do
            tries=$((tries - 1))
            sleep 0.1
        done
        kill -KILL "$HOST_PID" 2>/dev/null || true
        wait "$HOST_PID" 2>/dev/null || true
    fi
    # Everything else we started, newest first.
    local i
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        kill "${PIDS[i]}" 2>/dev/null || true
        wait "${PIDS[i]}" 2>/dev/null || true
    done
    if [ "$status" -ne 0 ] || [ "$KEEP_LOG" = yes ]; then
        find "$WORK" -mindepth 1 ! -name host.log -exec rm -rf {} +
        echo "demo: the host's log is kept in $WORK/host.log" >&2
    else
        rm -rf "$WORK"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Bold headings on a terminal only; a pipe or a file gets plain text.
if [ -t 1 ]; then
    heading() {
        printf '\n\033[1m==> %s\033[0m\n' "$*"
    }
else
    heading() {
        printf '\n==> %s\n' "$*"
    }
fi

# Polls a condition (a command) every 0.1 s for at most WAIT_SECONDS.
wait_for() {
    local what=$1
    shift
    local tries=$((WAIT_SECONDS * 10))
    while ! "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || die "timed out waiting for $what"
        sleep 0.1
    done
}

# --- the bus -----------------------------------------------------------------

# The tests' bus: a system bus in miniature, where nothing is owned or called
# unless a policy says so. The demo's own user stands in for root (it runs the
# stand-ins and the host); everyone may connect and gets only what our policy
# grants.
xml_escape() {
    local text=$1
    text=${text//&/"&amp;"}
    text=${text//</"&lt;"}
    text=${text//>/"&gt;"}
    printf '%s' "$text"
}
BUS_CONF=$(<"$SOURCE_ROOT/tests/common/bus.conf.in")
BUS_CONF=${BUS_CONF//@SOCKET@/"$(xml_escape "$WORK/bus")"}
BUS_CONF=${BUS_CONF//@CONNECT@/"*"}
BUS_CONF=${BUS_CONF//@USER@/"$(xml_escape "$(id -un)")"}
BUS_CONF=${BUS_CONF//@INCLUDES@/"  <include>$(xml_escape "$SOURCE_ROOT/data/com.tesk.UPnP.conf")</include>"}
printf '%s\n' "$BUS_CONF" >"$WORK/bus.conf"

dbus-daemon --config-file="$WORK/bus.conf" --nofork --print-address=3 \
    3>"$WORK/address" 2>"$WORK/dbus-daemon.log" &
PIDS+=($!)
wait_for "the private bus" test -s "$WORK/address"
ADDRESS=$(head -n1 "$WORK/address")
export DBUS_SYSTEM_BUS_ADDRESS=$ADDRESS
unset DBUS_SESSION_BUS_ADDRESS

bus_call() {
    gdbus call --system --timeout 10 "$@"
}
has_owner() {
    bus_call --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner "$1" | grep -q true
}
mock_call() {
    local dest=$1 path=$2
    shift 2
    bus_call --dest "$dest" --object-path "$path" "$@" >/dev/null
}

# --- the stand-ins -----------------------------------------------------------

start_mock() {
    local name=$1 log=$2
    shift 2
    PYTHONDONTWRITEBYTECODE=1 "$PYTHON" -m dbusmock --system -l "$WORK/$log" "$@" \
        >"$WORK/$log.out" 2>&1 &
    PIDS+=($!)
    wait_for "the stand-in for $name" has_owner "$name"
}

SYSTEMD=/org/freedesktop/systemd1
start_mock org.freedesktop.systemd1 systemd.log --template systemd
mock_call org.freedesktop.systemd1 $SYSTEMD --method org.freedesktop.DBus.Mock.AddMockUnit \
    upnp.service
# Restart and reload jobs that end "done" right after their reply, like the
# template's own start and stop jobs.
JOB="job = self.next_job_id
self.next_job_id += 1
path = '/org/freedesktop/systemd1/Job/%d' % job
from gi.repository import GLib
GLib.idle_add(lambda s=self, j=job, p=path, n=args[0]: s.EmitSignal('org.freedesktop.systemd1.Manager', 'JobRemoved', 'uoss', [j, p, n, 'done']) and False)
ret = path"
for method in RestartUnit ReloadUnit; do
    mock_call org.freedesktop.systemd1 $SYSTEMD --method org.freedesktop.DBus.Mock.AddMethod \
        org.freedesktop.systemd1.Manager "$method" ss o "$JOB"
done

start_mock org.freedesktop.PolicyKit1 polkit.log --template polkitd

DEVINFO=/com/tesk/BasicDeviceInfo1
start_mock com.tesk.BasicDeviceInfo1 devinfo.log com.tesk.BasicDeviceInfo1 $DEVINFO \
    com.tesk.BasicDeviceInfo1
mock_call com.tesk.BasicDeviceInfo1 $DEVINFO --method org.freedesktop.DBus.Mock.AddMethod \
    com.tesk.BasicDeviceInfo1 Get as 'a{ss}' \
    "ret = {'ProdShortName': 'Demo Player', 'SerialNumber': '0042'}"

# --- the host ----------------------------------------------------------------

mkdir -p "$ROOT/etc/upnp" "$ROOT/run/libupnp"
cp "$SOURCE_ROOT/data/upnp" "$SOURCE_ROOT/data/nat_traversal" "$ROOT/etc/upnp/"

UPNP_PLUGIN_ROOT=$ROOT "$HOST" "$PLUGIN" 2>"$WORK/host.log" &
HOST_PID=$!
# Gives up at once when the host has already exited.
host_owns() {
    kill -0 "$HOST_PID" 2>/dev/null || die "plugin-host exited"
    has_owner "$1"
}
for name in com.tesk.UPnP com.tesk.UPnP.Internal com.tesk.UPnP.Legacy \
    com.tesk.UPnP.NATTraversal.Legacy; do
    if ! (wait_for "$name" host_owns "$name"); then
        cat "$WORK/host.log" >&2
        die "plugin-host did not come up"
    fi
done

echo "plugin-host is serving on the private bus $ADDRESS"
echo "sandbox root: $ROOT"

# --- the session -------------------------------------------------------------

# Shows the command as typed, then runs it (on the private bus, which
# DBUS_SYSTEM_BUS_ADDRESS names).
upnpctl() {
    local shown="" arg
    for arg in "$@"; do
        if [[ $arg =~ ^[A-Za-z0-9._:/=-]+$ ]]; then
            shown+=" $arg"
        else
            shown+=" \"$arg\""
        fi
    done
    echo "\$ upnpctl$shown"
    "$UPNPCTL" "$@"
}

heading "The UPnP and NAT traversal settings"
upnpctl status

heading "Options file for the UPnP daemon (this machine's active interface)"
if [ -f "$ROOT/run/libupnp/libupnp.options" ]; then
    cat "$ROOT/run/libupnp/libupnp.options"
    echo
else
    echo "(not written: no active interface with an IPv4 address)"
fi

heading "Renaming the device, with the change upnpctl monitor sees"
"$UPNPCTL" monitor >"$WORK/monitor.log" 2>"$WORK/monitor.err" &
PIDS+=($!)
wait_for "the monitor" grep -q "Monitoring" "$WORK/monitor.err"
echo "\$ upnpctl monitor &"
upnpctl set-name "Living Room"
wait_for "the change" grep -q "FriendlyName" "$WORK/monitor.log"
sed 's/^/  monitor: /' "$WORK/monitor.log"

heading "/etc/upnp/upnp after the rename"
cat "$ROOT/etc/upnp/upnp"
echo

heading "Values the plug-in refuses (upnpctl exits with status 1)"
refused() {
    if upnpctl "$@" 2>&1; then
        die "the bad value was taken: $*"
    fi
}
refused set-name "It's mine"
refused nat ports 2000 1000

heading "Calls the service manager received"
grep -E "(Start|Stop|Restart|Reload)Unit" "$WORK/systemd.log" | cut -d' ' -f2- || true

heading "The UPnP daemon on a LAN, seen by a control point"
"$PYTHON" "$SOURCE_ROOT/tools/demo-lan.py" "$BUILD" || die "the LAN part failed"

if [ "$KEEP" = yes ]; then
    heading "Still serving; try it by hand (Ctrl-C ends the demo)"
    cat <<EOF
export DBUS_SYSTEM_BUS_ADDRESS='$ADDRESS'
alias upnpctl='$UPNPCTL'
upnpctl status
upnpctl --json status
upnpctl disable
upnpctl set-name 'Hall'
upnpctl nat enable
upnpctl nat router 192.0.2.1
upnpctl nat ports 1000 2000
upnpctl monitor
busctl --address="\$DBUS_SYSTEM_BUS_ADDRESS" tree com.tesk.UPnP
busctl --address="\$DBUS_SYSTEM_BUS_ADDRESS" introspect com.tesk.UPnP /com/tesk/UPnP
gdbus call --system --dest com.tesk.UPnP.Internal --object-path /com/tesk/UPnP/Internal --method com.tesk.UPnP.Internal.NATTraversal.SetActive true
gdbus call --system --dest com.tesk.UPnP.Legacy --object-path /com/tesk/UPnP/Legacy --method org.freedesktop.DBus.Properties.Set com.tesk.Configuration.Legacy FriendlyName "<b'Hall'>"
gdbus call --system --dest com.tesk.UPnP.Legacy --object-path /com/tesk/UPnP/Legacy --method com.tesk.Configuration.Legacy.Sync
tail -n +1 '$ROOT/etc/upnp/upnp' '$ROOT/etc/upnp/nat_traversal'
tail -f '$WORK/host.log'
EOF
    # Ctrl-C is how this mode is meant to end. It reaches the host too, which
    # then stops with status 0; any other end of the host fails the demo.
    trap 'KEEP_LOG=yes' INT
    status=0
    wait "$HOST_PID" || status=$?
    trap 'exit 130' INT
    KEEP_LOG=yes
    if ! kill -0 "$HOST_PID" 2>/dev/null; then
        # A wait cut short by the trap leaves the host's status to collect.
        if [ "$status" -gt 128 ]; then
            status=0
            wait "$HOST_PID" 2>/dev/null || status=$?
        fi
        HOST_PID=""
        [ "$status" -eq 0 ] || die "plugin-host exited with status $status"
        echo "plugin-host stopped (exit status 0)."
        exit 0
    fi
fi

heading "Shutting down"
# After Ctrl-C the host has had the signal too and may have stopped already.
if ! kill -0 "$HOST_PID" 2>/dev/null && [ "$KEEP_LOG" = no ]; then
    status=0
    wait "$HOST_PID" || status=$?
    HOST_PID=""
    sed 's/^/  /' "$WORK/host.log" >&2
    die "plugin-host died during the demo with status $status"
fi
kill -TERM "$HOST_PID" 2>/dev/null || true
status=0
wait "$HOST_PID" || status=$?
HOST_PID=""
[ "$status" -eq 0 ] || die "plugin-host exited with status $status"
echo "plugin-host stopped (exit status 0). Its log:"
sed 's/^/  /' "$WORK/host.log"
