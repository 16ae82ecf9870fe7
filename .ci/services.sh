#!/usr/bin/env bash
# The service tests (the systemd unit, the init script under sysvinit and
# OpenRC) must not depend on what the machine has of vorkelin installed:
# they pass, or skip saying why, with the Debian package installed on this
# machine, removed and purged.  The package is this tree's own, installed
# with dpkg for real; it installs its service disabled and starts nothing.
# Whatever happens, the package is purged at the end.
#
#   bash .ci/services.sh BUILD_DIR
#
# BUILD_DIR: a configured build tree with the tests (cmake --preset
# default); the tests it needs are built here.  Run as root on a machine
# that is not in use: the package goes into its /usr and /etc.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
[ $# -eq 1 ] || {
    echo "usage: services.sh BUILD_DIR" >&2
    exit 2
}
build=$(cd "$1" && pwd)
tests='^(SystemdUnit|InitScript)\.'
[ "$(id -u)" -eq 0 ] || {
    echo "services.sh: needs root to install the package" >&2
    exit 1
}
if dpkg-query -W -f='${db:Status-Status}' vorkelin 2>/dev/null | grep -qx 'installed\|config-files'; then
    echo "services.sh: a vorkelin package is on this machine already; not touching it" >&2
    exit 1
fi

work=$(mktemp -d)
purge() {
    dpkg --purge vorkelin >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap purge EXIT

cmake --build "$build" --target vorkelin vorkelin-private-mounts >/dev/null
# The package as dpkg-buildpackage makes it, without its tests (the ones
# below are among them), from the tree as git sees it.
mkdir "$work/vorkelin"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
    if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
done | xargs -0 cp -a --parents -t "$work/vorkelin"
if ! (cd "$work/vorkelin" && dpkg-checkbuilddeps -P nocheck) 2>/dev/null; then
    apt-get update -qq
    (cd "$work/vorkelin" && DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq -P nocheck ./ >/dev/null)
fi
(cd "$work/vorkelin" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc -b) \
    >"$work/build.log" 2>&1 || {
    cat "$work/build.log" >&2
    echo "services.sh: dpkg-buildpackage failed" >&2
    exit 1
}
debs=("$work"/vorkelin_*.deb)
[ -f "${debs[0]}" ] || {
    echo "services.sh: dpkg-buildpackage made no package" >&2
    exit 1
}

run_tests() {
    echo "== the service tests, the package $1"
    (cd "$build" && ctest -R "$tests" --output-on-failure)
}
dpkg -i "${debs[0]}" >/dev/null
[ -e /etc/init.d/vorkelin ] || {
    echo "services.sh: the package installed no /etc/init.d/vorkelin" >&2
    exit 1
}
run_tests installed
dpkg --remove vorkelin >/dev/null
run_tests "removed (its conffiles kept)"
dpkg --purge vorkelin >/dev/null
run_tests purged
