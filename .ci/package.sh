#!/usr/bin/env bash
# Checks what vorkelin ships: lints the manual page, checks the program's
# hardening, installs into a scratch prefix, builds the Debian package and
# runs lintian on it, installs it for real, runs the installed program in
# private namespaces with a fresh /tmp, and removes the package.
# Runs as root from the top of the source tree after build/ has been built
# (cmake --workflow --preset default); another build tree may be given as the
# argument.  The machine is left as it was found, whether the checks pass or
# not.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
pkg=vorkelin

fail() {
    echo "package.sh: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "must run as root: it installs and removes the package"
[ -f "$build/CMakeCache.txt" ] || fail "no $build/: run 'cmake --workflow --preset default' first"

# What this script uses, installed where missing.
need=()
command -v mandoc >/dev/null || need+=(mandoc)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v man >/dev/null || need+=(man-db)
command -v unshare >/dev/null || need+=(util-linux)
command -v lintian >/dev/null || need+=(lintian)
command -v hardening-check >/dev/null || need+=(devscripts)
command -v objdump >/dev/null || need+=(binutils)
# The pages the manual refers to, which the lint looks up.
[ -e /usr/share/man/man1/kill.1.gz ] || need+=(procps)
[ -e /usr/share/man/man7/credentials.7.gz ] || need+=(manpages)
[ -e /usr/share/man/man2/pidfd_open.2.gz ] || need+=(manpages-dev)
if [ ${#need[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

is_installed() {
    case $(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null) in
    "" | not-installed) return 1 ;;
    *) return 0 ;;
    esac
}

# Refuse to overwrite, and later remove, a copy someone installed.
if is_installed; then
    fail "package $pkg is already installed; remove it first (dpkg -r $pkg)"
fi
for f in /usr/bin/vorkelin /usr/share/man/man1/vorkelin.1 /usr/share/man/man1/vorkelin.1.gz \
    /usr/share/bash-completion/completions/vorkelin /usr/share/doc/vorkelin \
    /etc/init.d/vorkelin /etc/logrotate.d/vorkelin /usr/share/zsh/vendor-completions/_vorkelin \
    /usr/share/fish/vendor_completions.d/vorkelin.fish /usr/share/lintian/overrides/vorkelin \
    /usr/lib/systemd/system/vorkelin.service /lib/systemd/system/vorkelin.service \
    /usr/lib/tmpfiles.d/vorkelin.conf; do
    [ ! -e "$f" ] || fail "$f already exists and would be replaced"
done

work=$(mktemp -d -t vorkelin-package.XXXXXX)
installed=
made_db=
passed=0 skipped=0 current=
cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    if [ "$rc" -ne 0 ] && [ -n "$current" ]; then
        echo "package: $passed passed, 1 failed"
    fi
    if [ -n "$installed" ] && is_installed; then
        dpkg --purge "$pkg" >/dev/null 2>&1 || { echo "package.sh: dpkg --purge $pkg failed" >&2; rc=1; }
    fi
    if [ -n "$made_db" ]; then
        rm -f /usr/share/man/mandoc.db
    fi
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Each step is one check; the last line tallies them.
step() {
    [ -z "$current" ] || passed=$((passed + 1))
    current=$*
    echo "== $current"
}

# Compares a file with the lines expected ("" for an empty file), showing
# both when they differ.
expect_file() {
    local what=$1 file=$2 want=$3
    if [ -z "$want" ] && [ ! -s "$file" ]; then
        return
    fi
    if ! printf '%s\n' "$want" | cmp -s - "$file"; then
        echo "package.sh: $what: expected:" >&2
        printf '%s\n' "$want" | sed 's/^/    |/' >&2
        echo "package.sh: got:" >&2
        sed 's/^/    |/' "$file" >&2
        exit 1
    fi
}

step "mandoc -Tlint man/vorkelin.1"
# The lint looks up each page referred to in /usr/share/man/mandoc.db, which
# Debian does not keep up to date: the database is made for the check and
# removed again, or, where one exists, brought up to date if it is stale.
while read -r sec name; do
    man -w "$sec" "$name" >/dev/null 2>&1 || fail "man/vorkelin.1 refers to $name($sec), which is not installed"
done < <(awk '$1 == ".Xr" { print $3, $2 }' man/vorkelin.1)
if [ ! -e /usr/share/man/mandoc.db ]; then
    made_db=1
    makewhatis /usr/share/man
fi
mandoc -Tlint man/vorkelin.1 >"$work/lint" 2>&1 || true
if [ -z "$made_db" ] && grep -q 'outdated mandoc.db' "$work/lint"; then
    makewhatis /usr/share/man
    mandoc -Tlint man/vorkelin.1 >"$work/lint" 2>&1 || true
fi
if [ -s "$work/lint" ]; then
    cat "$work/lint" >&2
    fail "mandoc -Tlint reported problems"
fi
# man(1) renders the page with groff, whose warnings count too.
MANWIDTH=80 man --warnings -E UTF-8 -l man/vorkelin.1 >/dev/null 2>"$work/groff"
if [ -s "$work/groff" ]; then
    cat "$work/groff" >&2
    fail "groff warns about man/vorkelin.1"
fi

# A tree configured before cmake/Packaging.cmake existed learns of it now.
[ -f "$build/CPackConfig.cmake" ] || cmake "$build" >/dev/null
cmake --build "$build" >/dev/null

# Prints hardening-check's report on a binary and fails unless the four
# protections that show in every binary are there.  Fortify and stack-clash
# protection show only where the code gives them something to do; they are
# checked at the compiler's command line and in the code instead.
check_hardening() {
    local bin=$1 report
    report=$(hardening-check "$bin" 2>&1) || true
    echo "$report"
    for what in "Position Independent Executable" "Stack protected" "Read-only relocations" "Immediate binding"; do
        grep -q "^ $what: yes" <<<"$report" || fail "hardening-check $bin: $what is not yes"
    done
}

step "hardening of $build/vorkelin"
check_hardening "$build/vorkelin"
# The commands that would build the program, from either generator.
if [ -f "$build/build.ninja" ]; then
    commands=$(ninja -C "$build" -t commands vorkelin)
else
    commands=$(make -C "$build" --always-make --dry-run VERBOSE=1 vorkelin 2>/dev/null)
fi
flags=$(grep -E -- '-c [^ ]*src/[a-z]+\.cpp' <<<"$commands" || true)
[ -n "$flags" ] || fail "cannot see the program's compile commands in $build"
for flag in -fstack-protector-strong -fstack-clash-protection -D_FORTIFY_SOURCE=2 -fPIE; do
    while read -r line; do
        grep -q -- " $flag " <<<"$line " || fail "$flag missing from: $line"
    done <<<"$flags"
done
# The one frame larger than a page is probed once, not in the loop that
# hardening-check looks for.
objdump -d --no-show-raw-insn "$build/vorkelin" | grep -E 'or[q]? +\$0x0,\(%rsp\)' >/dev/null ||
    fail "no stack probe in $build/vorkelin"

step "cmake --install into a scratch prefix"
[ -f "$build/CPackConfig.cmake" ] || fail "$build/ has no CPack configuration: cmake/Packaging.cmake was not included"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ -x "$work/prefix/bin/vorkelin" ] || fail "bin/vorkelin missing from the install"
(cd "$work/prefix" && find . -type f | sort) >"$work/installed"
expect_file "installed files" "$work/installed" "./bin/vorkelin
./etc/init.d/vorkelin
./etc/logrotate.d/vorkelin
./lib/systemd/system/vorkelin.service
./lib/tmpfiles.d/vorkelin.conf
./share/bash-completion/completions/vorkelin
./share/doc/vorkelin/changelog.gz
./share/doc/vorkelin/copyright
./share/fish/vendor_completions.d/vorkelin.fish
./share/man/man1/vorkelin.1.gz
./share/zsh/vendor-completions/_vorkelin"
gzip -dc "$work/prefix/share/man/man1/vorkelin.1.gz" | cmp -s - man/vorkelin.1 ||
    fail "installed manual page is not man/vorkelin.1"
cmp -s "$work/prefix/share/bash-completion/completions/vorkelin" completion/vorkelin ||
    fail "installed completion is not completion/vorkelin"
grep -qx "ExecStart=$work/prefix/bin/vorkelin start" "$work/prefix/lib/systemd/system/vorkelin.service" ||
    fail "the installed unit does not start the installed program"
grep -qx "DAEMON=$work/prefix/bin/vorkelin" "$work/prefix/etc/init.d/vorkelin" ||
    fail "the installed init script does not run the installed program"
[ -x "$work/prefix/etc/init.d/vorkelin" ] || fail "the installed init script is not executable"

step "cpack -G DEB"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || fail "no package version in $build/CPackConfig.cmake"
rm -f "$build/${pkg}"_*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$build/${pkg}_${version}"_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no ${pkg}_${version}_*.deb"
deb=${debs[0]}
echo "$deb"

step "dpkg-deb -c and -f $deb"
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sort -k 3 >"$work/contents"
expect_file "package contents" "$work/contents" "drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/init.d/
-rwxr-xr-x root/root ./etc/init.d/vorkelin
drwxr-xr-x root/root ./etc/logrotate.d/
-rw-r--r-- root/root ./etc/logrotate.d/vorkelin
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/vorkelin
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/systemd/
drwxr-xr-x root/root ./usr/lib/systemd/system/
-rw-r--r-- root/root ./usr/lib/systemd/system/vorkelin.service
drwxr-xr-x root/root ./usr/lib/tmpfiles.d/
-rw-r--r-- root/root ./usr/lib/tmpfiles.d/vorkelin.conf
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/bash-completion/
drwxr-xr-x root/root ./usr/share/bash-completion/completions/
-rw-r--r-- root/root ./usr/share/bash-completion/completions/vorkelin
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/vorkelin/
-rw-r--r-- root/root ./usr/share/doc/vorkelin/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/vorkelin/copyright
drwxr-xr-x root/root ./usr/share/fish/
drwxr-xr-x root/root ./usr/share/fish/vendor_completions.d/
-rw-r--r-- root/root ./usr/share/fish/vendor_completions.d/vorkelin.fish
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/vorkelin
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/vorkelin.1.gz
drwxr-xr-x root/root ./usr/share/zsh/
drwxr-xr-x root/root ./usr/share/zsh/vendor-completions/
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_vorkelin"
dpkg-deb -f "$deb" Package Version Section >"$work/fields"
expect_file "control fields" "$work/fields" "Package: $pkg
Version: $version
Section: utils"
dpkg-deb -f "$deb" Depends | grep -Eq '^libc6( |$)' || fail "package does not depend on libc6"
dpkg-deb -f "$deb" Maintainer | grep -q . || fail "package has no maintainer"
# The unit and the init script are shipped, never enabled or started: the
# maintainer scripts only register the init script, disabled, and forget
# it on purge.  Its files in /etc are conffiles.
dpkg-deb --ctrl-tarfile "$deb" | tar -t | sort >"$work/control-files"
expect_file "control archive" "$work/control-files" "./conffiles
./control
./md5sums
./postinst
./postrm"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
expect_file "conffiles" "$work/conffiles" "/etc/init.d/vorkelin
/etc/logrotate.d/vorkelin"

step "lintian --pedantic --display-info $deb"
# Any tag fails, of every level down to pedantic: what must stay as it is
# is overridden in the package, with the reason (packaging/debian).
# lintian complains about running as root, which this script must.
lintian_status=0
lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$deb" >"$work/lintian" 2>"$work/lintian.err" ||
    lintian_status=$?
cat "$work/lintian"
grep -v 'running with root privileges is not recommended' "$work/lintian.err" >&2 || true
[ "$lintian_status" -eq 0 ] && [ ! -s "$work/lintian" ] ||
    fail "lintian prints tags (status $lintian_status)"

step "two builds of the same commit give the same package, byte for byte"
# The commit is cloned twice and each clone configured, built and packaged
# under other conditions: path, umask, locale, time zone and the time of
# the build and of its files, with no SOURCE_DATE_EPOCH given, so that the
# package takes the commit's time.  Only a checkout has a commit to build
# twice.
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "package.sh: not a git checkout; no commit to build twice" >&2
    skipped=$((skipped + 1)) current=
else
    commit=$(git rev-parse HEAD)
    committed=$(git log -1 --format=%ct "$commit")
    # Builds the package of the commit from a clone at $1/$2.
    package_clone() {
        local top=$1 name=$2
        mkdir -p "$top" &&
            git clone --quiet --no-checkout "$(pwd -P)" "$top/$name" &&
            git -C "$top/$name" checkout --quiet --detach "$commit" &&
            cmake -S "$top/$name" -B "$top/$name/out" -DCMAKE_BUILD_TYPE=Release -DVORKELIN_TESTS=OFF &&
            cmake --build "$top/$name/out" &&
            (cd "$top/$name/out" && cpack -G DEB)
    }
    (
        unset SOURCE_DATE_EPOCH
        export TZ=UTC LC_ALL=C
        umask 022
        package_clone "$work/one" vorkelin >"$work/one.log" 2>&1
    ) || { cat "$work/one.log" >&2; fail "the first build failed"; }
    # The second: elsewhere, a group-writable umask, another locale and time
    # zone, a second later.
    (
        unset SOURCE_DATE_EPOCH
        export TZ=Pacific/Chatham LC_ALL=C.UTF-8 LANG=C.UTF-8
        umask 002
        sleep 1
        package_clone "$work/two/a/much/longer/path" checkout-of-vorkelin >"$work/two.log" 2>&1
    ) || { cat "$work/two.log" >&2; fail "the second build failed"; }
    one=("$work"/one/vorkelin/out/${pkg}_*.deb)
    two=("$work"/two/a/much/longer/path/checkout-of-vorkelin/out/${pkg}_*.deb)
    [ -f "${one[0]}" ] && [ -f "${two[0]}" ] || fail "a build made no package"
    if ! cmp "${one[0]}" "${two[0]}"; then
        if command -v diffoscope >/dev/null; then
            diffoscope "${one[0]}" "${two[0]}" >&2 || true
        else
            echo "package.sh: the contents of each (diffoscope, if installed, shows more):" >&2
            diff <(dpkg-deb -c "${one[0]}") <(dpkg-deb -c "${two[0]}") >&2 || true
        fi
        fail "two builds of commit $commit differ"
    fi
    echo "$(basename "${one[0]}"): $(sha256sum <"${one[0]}" | cut -c1-16)... from both builds"
    # Every file's time is the commit's.
    dpkg-deb --fsys-tarfile "${one[0]}" | tar -t -v --full-time --utc | awk '{ print $4 "T" $5 }' | sort -u >"$work/times"
    expect_file "file times in the package" "$work/times" "$(date -u -d "@$committed" +%Y-%m-%dT%H:%M:%S)"
fi

step "hardening of the packaged /usr/bin/vorkelin"
dpkg-deb -x "$deb" "$work/unpacked"
check_hardening "$work/unpacked/usr/bin/vorkelin"

step "dpkg -i"
installed=1
# A machine that drops manual pages or documentation from packages keeps
# this one's.
dpkg --path-include='/usr/share/man/man1/vorkelin.1*' --path-include='/usr/share/doc/vorkelin/*' \
    -i "$deb" >/dev/null
[ -x /usr/bin/vorkelin ] || fail "/usr/bin/vorkelin not installed"
[ "$(man -w vorkelin)" = /usr/share/man/man1/vorkelin.1.gz ] || fail "man -w vorkelin does not find the page"
MANPAGER=cat MANWIDTH=80 man vorkelin 2>/dev/null | grep -q 'start and stop a heartbeat daemon' ||
    fail "man vorkelin does not show the page"
[ -f /usr/share/doc/vorkelin/copyright ] || fail "/usr/share/doc/vorkelin/copyright not installed"
# The postinst registered the init script, disabled: stop links alone.
[ -n "$(find /etc/rc2.d -name 'K[0-9][0-9]vorkelin' 2>/dev/null)" ] ||
    fail "the init script is not registered: no /etc/rc2.d/K??vorkelin"
[ -z "$(find /etc/rc[2345].d -name 'S[0-9][0-9]vorkelin' 2>/dev/null)" ] ||
    fail "the package enabled the init script"
# bash-completion loads a command's completion from this directory by name.
[ "$(bash -c 'source /usr/share/bash-completion/completions/vorkelin && complete -p vorkelin')" = \
    "complete -F _vorkelin vorkelin" ] || fail "the installed completion does not complete vorkelin"

step "/usr/bin/vorkelin in private mount and pid namespaces"
if ! unshare --mount --pid --fork --mount-proc true 2>/dev/null; then
    echo "package.sh: no private namespaces here; not running the installed program" >&2
    skipped=1 current=
else
    # Everything the daemon does stays inside: the tmpfs hides the real
    # /tmp, and the namespace's end takes every process in it along.
    cat >"$work/run.sh" <<'EOF'
set -u
# The working directory stays reachable when the tmpfs covers its path.
cd "$1" || exit 1
out=.
v=/usr/bin/vorkelin
mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 1
$v >"$out/usage.out" 2>"$out/usage.err"
echo $? >"$out/usage.rc"
$v start >"$out/start.out" 2>"$out/start.err"
echo $? >"$out/start.rc"
sleep 2.5
stat -c '%a %U %s' /tmp/vorkelin.pid >"$out/pidfile.stat" 2>&1
daemon=$(cat /tmp/vorkelin.pid)
echo "$daemon" >"$out/daemon"
$v start >"$out/again.out" 2>"$out/again.err"
echo $? >"$out/again.rc"
$v stop >"$out/stop.out" 2>"$out/stop.err"
echo $? >"$out/stop.rc"
[ -e /tmp/vorkelin.pid ] && echo present >"$out/pidfile.after" || echo absent >"$out/pidfile.after"
# The dead daemon stays a zombie of this shell, the namespace's init.
n=0
while [ $n -lt 50 ] && [ -e "/proc/$daemon" ] && [ "$(cut -d' ' -f3 "/proc/$daemon/stat" 2>/dev/null)" != Z ]; do
    sleep 0.1
    n=$((n + 1))
done
[ $n -lt 50 ] && echo ended >"$out/daemon.after" || echo running >"$out/daemon.after"
$v stop >"$out/stop2.out" 2>"$out/stop2.err"
echo $? >"$out/stop2.rc"
EOF
    timeout 60 unshare --mount --pid --fork --mount-proc --kill-child sh "$work/run.sh" "$work" </dev/null ||
        fail "the namespace run failed"

    expect_file "usage exit status" "$work/usage.rc" 1
    expect_file "usage stderr" "$work/usage.err" "Usage: vorkelin start|stop"
    expect_file "start exit status" "$work/start.rc" 0
    expect_file "start stderr" "$work/start.err" ""
    [ "$(grep -c '^Daemon is running\.\.\.$' "$work/start.out")" -ge 1 ] ||
        fail "no heartbeat in start's output: $(cat "$work/start.out")"
    grep -v '^Daemon is running\.\.\.$' "$work/start.out" >"$work/start.rest" || true
    expect_file "start stdout, heartbeats aside" "$work/start.rest" " try to start server
server start..."
    grep -Eq '^[1-9][0-9]*$' "$work/daemon" || fail "PID file holds '$(cat "$work/daemon")'"
    expect_file "PID file mode, owner and size" "$work/pidfile.stat" "644 root $(($(wc -c <"$work/daemon")))"
    expect_file "second start exit status" "$work/again.rc" 0
    expect_file "second start stderr" "$work/again.err" "the server is exited, so safe exit"
    expect_file "second start stdout" "$work/again.out" ""
    expect_file "stop exit status" "$work/stop.rc" 0
    expect_file "stop stdout" "$work/stop.out" "server stop..."
    expect_file "stop stderr" "$work/stop.err" ""
    expect_file "PID file after stop" "$work/pidfile.after" absent
    expect_file "daemon after stop" "$work/daemon.after" ended
    expect_file "second stop exit status" "$work/stop2.rc" 0
    expect_file "second stop stdout" "$work/stop2.out" " no find the process"
    expect_file "second stop stderr" "$work/stop2.err" ""
fi

step "dpkg -r"
dpkg -r "$pkg" >/dev/null
[ ! -e /usr/bin/vorkelin ] || fail "/usr/bin/vorkelin left after dpkg -r"
[ ! -e /usr/share/man/man1/vorkelin.1.gz ] || fail "manual page left after dpkg -r"
[ ! -e /usr/share/bash-completion/completions/vorkelin ] || fail "completion left after dpkg -r"
[ ! -e /usr/lib/systemd/system/vorkelin.service ] || fail "systemd unit left after dpkg -r"
[ ! -e /usr/lib/tmpfiles.d/vorkelin.conf ] || fail "tmpfiles.d entry left after dpkg -r"
! man -w vorkelin >/dev/null 2>&1 || fail "man -w still finds vorkelin after dpkg -r"
# The conffiles stay until the purge, and the script exits 0 without the
# program, as Debian wants of a removed package's init script.
[ -x /etc/init.d/vorkelin ] || fail "the init script, a conffile, went with dpkg -r"
/etc/init.d/vorkelin stop >/dev/null 2>&1 || fail "the init script of a removed package fails its stop"

step "dpkg --purge"
dpkg --purge "$pkg" >/dev/null
installed=
[ ! -e /etc/init.d/vorkelin ] || fail "/etc/init.d/vorkelin left after dpkg --purge"
[ ! -e /etc/logrotate.d/vorkelin ] || fail "/etc/logrotate.d/vorkelin left after dpkg --purge"
[ -z "$(find /etc/rc?.d -name '[SK][0-9][0-9]vorkelin' 2>/dev/null)" ] || fail "init script links left after dpkg --purge"

passed=$((passed + 1))
echo "package: $passed passed, 0 failed, $skipped skipped"
