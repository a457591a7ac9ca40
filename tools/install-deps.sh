#!/bin/sh
# Installs the Debian packages that building, testing and the demo need.
# Quick and silent when everything is already there. --ci adds what only
# .ci/run needs: clang and its libFuzzer runtime for the clang compile;
# --system what make check-system needs.
set -eu

PACKAGES="meson ninja-build pkg-config g++ python3 \
  libglib2.0-dev libglib2.0-bin libnl-3-dev libnl-route-3-dev \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  dbus dbus-bin python3-dbusmock python3-dbus python3-gi \
  iproute2 util-linux systemd libxml2-utils polkitd libdbus-1-dev clang-format git groff-base \
  libgupnp-1.6-dev libgssdp-1.6-dev gir1.2-gssdp-1.6 gir1.2-gupnp-1.6 procps gssdp-tools \
  libsoup-3.0-dev libxml2-dev miniupnpd-nftables miniupnpc nftables"
for option in "$@"; do
    case "$option" in
        --ci) PACKAGES="$PACKAGES clang libclang-rt-14-dev" ;;
        # make check-system: the Debian image and the container that boots it.
        --system) PACKAGES="$PACKAGES mmdebstrap systemd-container" ;;
    esac
done

missing=""
for pkg in $PACKAGES; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $pkg" ;;
    esac
done

[ -z "$missing" ] && exit 0

echo "Installing:$missing"
SUDO=""
if [ "$(id -u)" != "0" ]; then
    SUDO="sudo"
fi
# miniupnpd-nftables is the router of the NAT traversal tests: the binary
# only, no unit and no debconf questions (those come with miniupnpd).
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
