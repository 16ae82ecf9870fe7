#!/usr/bin/env bash
# Checks what vorkelin ships.  Lints the manual page and checks that its
# DIAGNOSTICS render under mandoc and man as the program prints each
# message; builds the source and binary packages with dpkg-buildpackage
# (no tests) from the work tree as git sees it under the umasks 022, 002,
# 027 and 077, each in another path, locale and time zone, compares the
# four builds' binary packages byte for byte and runs lintian on each
# .changes; checks the program's hardening, an install into a scratch
# prefix and the package's contents.  Then piuparts, in a fresh minbase
# chroot of this machine's Debian release: install and purge, and install,
# upgrade to a newer version and purge.  Then what piuparts does not do,
# as it starts no service: in a fresh minbase root of the release, made
# with mmdebstrap from the mirror its apt sources name and used through an
# overlay, in private namespaces with their own /tmp, under systemd booted
# there as init, installs the package, starts the service, upgrades it to
# a newer version while it runs, removes and purges it; then the same
# under sysvinit's tools, with a stop that is refused.
#
# Runs as root from anywhere in a git checkout; the machine is left as it
# was found, whether the checks pass or not.  The pristine root is kept a
# week in VORKELIN_PACKAGE_ROOTS (/var/tmp/vorkelin-package-roots).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tests/lib.sh
source tests/lib.sh

pkg=vorkelin
roots=${VORKELIN_PACKAGE_ROOTS:-/var/tmp/vorkelin-package-roots}
umasks=(022 002 027 077)

fail() {
    echo "package.sh: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "must run as root: it makes a root, mounts and boots systemd in namespaces"
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || fail "not a git checkout: the package is built from what git sees"

# Every mount stays in a mount namespace of this script's own, whose mounts
# reach no other, and ends with it.  In a chroot / is no mount to make
# private: entering the namespace again reaches its own root, which is.
if [ -z "${VORKELIN_PACKAGE_PRIVATE:-}" ]; then
    export VORKELIN_PACKAGE_PRIVATE=1
    exec unshare --mount --propagation unchanged "$BASH" "$0" "$@"
fi
mount --make-rprivate / 2>/dev/null || nsenter --mount=/proc/self/ns/mnt mount --make-rprivate / ||
    fail "cannot make the mounts of this script's mount namespace private"

# What this script uses, installed where missing.
need=()
command -v mandoc >/dev/null || need+=(mandoc)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v man >/dev/null || need+=(man-db)
command -v unshare >/dev/null || need+=(util-linux)
command -v lintian >/dev/null || need+=(lintian)
command -v hardening-check >/dev/null || need+=(devscripts)
command -v objdump >/dev/null || need+=(binutils)
command -v mmdebstrap >/dev/null || need+=(mmdebstrap)
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
# The pages the manual refers to, which the lint looks up.
[ -e /usr/share/man/man1/kill.1.gz ] || need+=(procps)
[ -e /usr/share/man/man7/credentials.7.gz ] || need+=(manpages)
[ -e /usr/share/man/man2/pidfd_open.2.gz ] || need+=(manpages-dev)
[ -e /usr/share/man/man8/invoke-rc.d.8.gz ] || need+=(init-system-helpers)
[ -e /usr/share/man/man1/journalctl.1.gz ] || need+=(systemd)
command -v piuparts >/dev/null || need+=(piuparts)
# What the source package's build needs, its tests aside.
command -v dpkg-checkbuilddeps >/dev/null && dpkg-checkbuilddeps -P nocheck 2>/dev/null || builddeps=1
if [ ${#need[@]} -gt 0 ] || [ -n "${builddeps:-}" ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    [ ${#need[@]} -eq 0 ] || apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
    apt-get build-dep -y -qq -P nocheck ./ >/dev/null
fi

work=$(mktemp -d /var/tmp/vorkelin-package.XXXXXX)
made_db=
boxes=() cgroups=()
passed=0 skipped=0 current=
cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    if [ "$rc" -ne 0 ] && [ -n "$current" ]; then
        echo "package: $passed passed, 1 failed"
    fi
    # Each box is a namespace whose init ends it, and its mounts with it.
    local box
    for box in "${boxes[@]}"; do
        kill -KILL "$box" 2>/dev/null || true
        wait "$box" 2>/dev/null || true
    done
    if [ -n "$made_db" ]; then
        rm -f /usr/share/man/mandoc.db
    fi
    # The boxes' cgroups, once the kernel sees them empty.
    local cgroup
    for cgroup in "${cgroups[@]}"; do
        for _ in $(seq 50); do
            find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
            [ -d "$cgroup" ] || break
            sleep 0.1
        done
        [ ! -d "$cgroup" ] || echo "package.sh: cannot remove cgroup $cgroup" >&2
    done
    if mountpoint -q "$work/cgroup"; then
        umount "$work/cgroup"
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
    echo "== $current (at $SECONDS s)"
}
skip_step() {
    echo "package.sh: $*; skipped" >&2
    skipped=$((skipped + 1)) current=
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
expect() {
    local what=$1 want=$2
    printf '%s\n' "$3" >"$work/got"
    expect_file "$what" "$work/got" "$want"
}


# ------------------------------------------------------------ the manual page

step "mandoc -Tlint man/vorkelin.1, and SEE ALSO"
# Every page the text cites is installed, and named in SEE ALSO.
grep -Eo '(^\.|[[:space:]])Xr [^ ]+ [0-9]' man/vorkelin.1 | awk '{ print $2, $3 }' | sort -u >"$work/cited"
sed -n '/^\.Sh SEE ALSO/,/^\.Sh/p' man/vorkelin.1 | awk '$1 == ".Xr" { print $2, $3 }' | sort -u >"$work/see-also"
missing=$(comm -23 "$work/cited" "$work/see-also")
[ -z "$missing" ] || fail "man/vorkelin.1 cites pages its SEE ALSO does not name: $(tr '\n' ' ' <<<"$missing")"
while read -r name sec; do
    man -w "$sec" "$name" >/dev/null 2>&1 || fail "man/vorkelin.1 refers to $name($sec), which is not installed"
done <"$work/cited"
for section in ENVIRONMENT FILES "EXIT STATUS" DIAGNOSTICS "SEE ALSO" BUGS; do
    grep -qx "\.Sh $section" man/vorkelin.1 || fail "man/vorkelin.1 has no $section section"
done
# The lint looks up each page referred to in /usr/share/man/mandoc.db, which
# Debian does not keep up to date: the database is made for the check and
# removed again, or, where one exists, brought up to date if it is stale.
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

step "each DIAGNOSTICS entry, rendered by mandoc and by man, as the program prints it"
# A message is looked up in the page by searching for it, and copied from
# it into scripts and bug reports: under both formatters each entry's
# message must come out on one line as the program prints it, and every
# quotation in the section must be a message, a part of one, or one of the
# system's error texts.  What goes wrong is quiet: a word that mdoc takes
# for a macro ("No") vanishes, a quotation swallows the words after it, a
# "\ " comes out from mandoc as a no-break space, not the message's own.
# What the program prints, from its source: each line its literals spell
# out, with "error" where the system's error text goes (the page's
# ".Ar error"): in a line joined around strerror(), or after a literal
# ending in ": ".
LC_ALL=C perl -0777 -e '
    my $src = join "", map { local @ARGV = $_; <> } @ARGV;
    $src =~ s{//[^\n]*}{}g;
    my @said;
    while ($src =~ s/\{\s*"((?:[^"\\]|\\.)*)"sv\s*,\s*strerror\([^()]*\)\s*,\s*"((?:[^"\\]|\\.)*)\\n"sv\s*\}//) {
        push @said, "$1error$2";
    }
    while ($src =~ /"((?:[^"\\]|\\.)*)"/g) {
        my $text = $1;
        if ($text =~ s/\\n$//) { push @said, $text if $text ne "" }
        elsif ($text =~ /: $/) { push @said, "${text}error" }
    }
    print "$_\n" for @said;
' src/*.cpp | sort -u >"$work/messages"
[ "$(wc -l <"$work/messages")" -ge 20 ] || fail "found only $(wc -l <"$work/messages") messages in src/*.cpp"
# The system's error texts, which the page quotes, as the C library has them.
LC_ALL=C perl -MPOSIX -e 'print strerror($_), "\n" for 1 .. 255' | sort -u >"$work/errors"
# 80 columns, and enough for the longest message beside the indent of 5 or 7:
# at 80 a message too long for the line is only seen to start the entry.
for width in 80 100; do
    MANPAGER=cat MANWIDTH=$width man -E UTF-8 -l man/vorkelin.1 >"$work/render.man.$width" 2>/dev/null ||
        fail "man -l man/vorkelin.1 failed at $width columns"
    mandoc -Tutf8 -O width=$width man/vorkelin.1 >"$work/render.mandoc.$width" ||
        fail "mandoc -Tutf8 man/vorkelin.1 failed at $width columns"
done
LC_ALL=C.UTF-8 perl -CSD -e '
    my ($messages, $errors, @renders) = @ARGV;
    sub lines { local @ARGV = $_[0]; my @l = <>; chomp @l; @l }
    my @said = lines($messages);
    my %said = map { $_ => 1 } @said;
    my %error = map { $_ => 1 } lines($errors);
    my $bad = 0;
    sub bad { print STDERR "package.sh: $_[0]: $_[1]\n"; $bad = 1 }
    for my $render (@renders) {
        my ($how, $width) = $render =~ /render\.(\w+)\.(\d+)$/;
        my $in = "$how at $width columns";
        my ($at, $indent, @heads, @words) = (0);
        for (lines($render)) {
            s/.\x08//g;
            1 while s/\t+/" " x (length($&) * 8 - length($`) % 8)/e;
            if (/^DIAGNOSTICS$/) { $at = 1; next }
            next unless $at;
            last if /^\S/;
            # An entry starts at the section'\''s indent (5 columns under
            # mandoc and groff 1.22, 7 under groff 1.23), the message'\''s
            # own leading space kept; its text is indented further.
            $indent //= length($1) if /^( +)\S/;
            # groff 1.23 adjusts each line to the width, headings too:
            # the spaces it adds between words are not the message'\''s.
            s/(?<=\S)  +/ /g;
            push @heads, substr($_, $indent) if defined $indent && /^ {$indent}(?: ?\S)/;
            push @words, s/^ +//r;
        }
        # A quotation within the text may be broken across lines at a
        # space, as any words are, but at nothing else: a word hyphenated
        # at the end of a line, or a no-break space, no longer matches.
        my $text = join " ", @words;
        my @quotes = $text =~ /\x{201c}([^\x{201c}\x{201d}]*)\x{201d}/g;
        (my $left = $text) =~ s/\x{201c}[^\x{201c}\x{201d}]*\x{201d}//g;
        $left =~ /[\x{201c}\x{201d}]/ and bad($in, "a quotation that does not close");
        @heads or bad($in, "no DIAGNOSTICS section");
        my %head = map { $_ => 1 } @heads;
        for my $head (@heads) {
            next if $said{$head};
            next if grep { length($_) + $indent > $width && index($_, "$head ") == 0 } @said;
            bad($in, "an entry that the program does not print: \"$head\"");
        }
        for my $quote (@quotes) {
            next if $said{$quote} || $error{$quote};
            # A section of the page, which groff 1.23 quotes where it is
            # named (.Sx).
            next if $quote =~ /^[A-Z][A-Z ]*$/;
            next if grep { /(?:^| )\Q$quote\E(?: |$)/ } @said;
            bad($in, "a quotation of neither a message nor an error text: \"$quote\"");
        }
        # Each message has its entry, or, for a variant of another entry
        # (the removal that failed after a stale file), its words after the
        # path quoted there.
        for my $message (@said) {
            if (length($message) + ($indent // 0) > $width) {
                next if grep { index($message, "$_ ") == 0 } @heads;
            } else {
                next if $head{$message};
            }
            (my $part = $message) =~ s{^vorkelin: /tmp/vorkelin\.pid }{};
            $part =~ s/ ?error$//;
            next if $part ne $message && grep { $_ eq $part } @quotes;
            bad($in, "no entry for \"$message\"");
        }
    }
    exit $bad;
' "$work/messages" "$work/errors" "$work"/render.* ||
    fail "man/vorkelin.1's DIAGNOSTICS do not render as the program prints its messages"

# -------------------------------------------------------- four builds, one package

# The commit the packages are built from: HEAD, or where the work tree
# differs, a commit of what git tracks and would track on top of it, made
# in a scratch repository that borrows this one's objects.
stage=$work/stage.git
git init -q --bare "$stage"
echo "$(git rev-parse --path-format=absolute --git-common-dir)/objects" >"$stage/objects/info/alternates"
git ls-files -z --cached --others --exclude-standard |
    GIT_DIR=$stage GIT_INDEX_FILE=$stage/index GIT_WORK_TREE=$PWD git update-index --add --remove -z --stdin
tree=$(GIT_DIR=$stage GIT_INDEX_FILE=$stage/index git write-tree)
head=$(git rev-parse -q --verify HEAD) || head=
if [ -n "$head" ] && [ "$(git rev-parse "$head^{tree}")" = "$tree" ]; then
    commit=$head
else
    commit=$(GIT_DIR=$stage GIT_AUTHOR_NAME=package.sh GIT_AUTHOR_EMAIL=package.sh@localhost \
        GIT_COMMITTER_NAME=package.sh GIT_COMMITTER_EMAIL=package.sh@localhost \
        git commit-tree "$tree" ${head:+-p "$head"} -m "The work tree as package.sh found it")
fi
GIT_DIR=$stage git update-ref refs/heads/main "$commit"

# Builds the source and binary packages, without the tests, from a clone
# at $1, by dpkg-buildpackage, under the umask, time zone and locale of the
# caller; the packages land beside the clone.
package_clone() {
    local dir=$1
    mkdir -p "$(dirname "$dir")" &&
        git clone --quiet --no-checkout "$stage" "$dir" &&
        git -C "$dir" checkout --quiet --detach "$commit" &&
        (cd "$dir" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc)
}
# Where, in what zone and locale each umask's build runs.
declare -A clone_at=([022]=one/vorkelin [002]=two/a/much/longer/path/checkout-of-vorkelin
    [027]=three/vorkelin-src [077]=four/deeper/still/v) zone=([022]=UTC [002]=Pacific/Chatham
    [027]=America/St_Johns [077]=Asia/Kathmandu) locale=([022]=C [002]=C.UTF-8 [027]=C [077]=C.UTF-8)

step "the package built under umask ${umasks[*]}, byte for byte the same"
built=()
for mask in "${umasks[@]}"; do
    dir=$work/${clone_at[$mask]}
    (
        unset SOURCE_DATE_EPOCH
        export TZ=${zone[$mask]} LC_ALL=${locale[$mask]} LANG=${locale[$mask]}
        umask "$mask"
        package_clone "$dir" >"$work/build-$mask.log" 2>&1
    ) || { cat "$work/build-$mask.log" >&2; fail "the build under umask $mask failed"; }
    # No CMake warning at the configure step.
    if grep -q 'CMake Warning\|CMake Deprecation Warning' "$work/build-$mask.log"; then
        cat "$work/build-$mask.log" >&2
        fail "CMake warns while configuring under umask $mask"
    fi
    found=("$(dirname "$dir")/${pkg}"_*.changes)
    [ -f "${found[0]}" ] || fail "the build under umask $mask made no .changes"
    built+=("${found[0]}")
done
changes=${built[0]}
# The binary packages the .changes lists, the program's and its debugging
# symbols: each build's must be the same, byte for byte.  (Not the source
# package: dpkg-source packs the files with the modes of the checkout,
# which follow its umask; nor the .buildinfo, which records the build's
# environment, and so the .changes, which lists its checksum.)
packages_of() { awk '/^Files:/ { f = 1; next } /^[^ ]/ { f = 0 } f { print $5 }' "$1" | grep '\.deb$'; }
mapfile -t made < <(packages_of "$changes")
[ ${#made[@]} -eq 2 ] || fail "$(basename "$changes") lists ${#made[@]} binary packages, not 2: ${made[*]}"
for i in 1 2 3; do
    for f in "${made[@]}"; do
        a=$(dirname "$changes")/$f b=$(dirname "${built[$i]}")/$f
        if ! cmp "$a" "$b"; then
            if command -v diffoscope >/dev/null; then
                diffoscope "$a" "$b" >&2 || true
            elif [[ $f == *.deb ]]; then
                echo "package.sh: the contents of each (diffoscope, if installed, shows more):" >&2
                diff <(dpkg-deb -c "$a") <(dpkg-deb -c "$b") >&2 || true
            fi
            fail "$f built under umask 022 and ${umasks[$i]} differ"
        fi
    done
done
for f in "${made[@]}"; do
    echo "$f: $(sha256sum <"$(dirname "$changes")/$f" | cut -c1-16)... from all four builds"
done
deb=$(dirname "$changes")/$(printf '%s\n' "${made[@]}" | grep "^${pkg}_.*\.deb$")
build=$work/${clone_at[022]}/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)
# Every file's time is the newest changelog entry's.
changelog_time=$(dpkg-parsechangelog -l debian/changelog -STimestamp)
dpkg-deb --fsys-tarfile "$deb" | tar -t -v --full-time --utc | awk '{ print $4 "T" $5 }' | sort -u >"$work/times"
expect_file "file times in the package" "$work/times" "$(date -u -d "@$changelog_time" +%Y-%m-%dT%H:%M:%S)"

step "lintian --pedantic --display-info on each umask's .changes"
# Any tag fails, of every level down to pedantic, on the source package and
# the binary ones: what must stay as it is is overridden, with the reason
# (debian/vorkelin.lintian-overrides).
# lintian complains about running as root, which this script must.
# The four run side by side.
# A lintian older than the policy that debian/control names (Debian 12's
# knows 4.6.2 at most) calls it newer than any it knows: true, and no fault.
lintian_options=()
policy=$(sed -n 's/^Standards-Version: *//p' debian/control)
grep -q "\"version\" : \"${policy}[.\"]" /usr/share/lintian/data/debian-policy/releases.json ||
    lintian_options+=(--suppress-tags newer-standards-version)
lintians=()
for i in 0 1 2 3; do
    lintian --pedantic --display-info --fail-on error,warning,info,pedantic "${lintian_options[@]}" "${built[$i]}" \
        >"$work/lintian.$i" 2>"$work/lintian.$i.err" &
    lintians+=($!)
done
for i in 0 1 2 3; do
    status=0
    wait "${lintians[$i]}" || status=$?
    cat "$work/lintian.$i"
    grep -v 'running with root privileges is not recommended' "$work/lintian.$i.err" >&2 || true
    if [ "$status" -ne 0 ] || [ -s "$work/lintian.$i" ]; then
        fail "lintian prints tags on the packages of umask ${umasks[$i]} (status $status)"
    fi
done

# ------------------------------------------------------------ what is in it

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

step "hardening of the program and of the packaged /usr/bin/vorkelin"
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
dpkg-deb -x "$deb" "$work/unpacked"
check_hardening "$work/unpacked/usr/bin/vorkelin"

# The page as installed: the source's, its .Os naming the program and its
# version.
version=$(dpkg-parsechangelog -l debian/changelog -SVersion)
project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no version in debian/changelog"
expected_page() {
    sed "s/^\.Os\$/.Os vorkelin $project_version/" man/vorkelin.1
}

step "cmake --install into a scratch prefix"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
(cd "$work/prefix" && find . -type f | sort) >"$work/installed"
expect_file "installed files" "$work/installed" "./bin/vorkelin
./etc/init.d/vorkelin
./etc/logrotate.d/vorkelin
./lib/systemd/system/vorkelin.service
./lib/tmpfiles.d/vorkelin.conf
./libexec/vorkelin/unit
./share/bash-completion/completions/vorkelin
./share/doc/vorkelin/README.md.gz
./share/doc/vorkelin/changelog.gz
./share/doc/vorkelin/copyright
./share/fish/vendor_completions.d/vorkelin.fish
./share/man/man1/vorkelin.1.gz
./share/zsh/vendor-completions/_vorkelin"
gzip -dc "$work/prefix/share/man/man1/vorkelin.1.gz" | cmp -s - <(expected_page) ||
    fail "the installed manual page is not man/vorkelin.1 with '.Os vorkelin $project_version'"
gzip -dc "$work/prefix/share/doc/vorkelin/README.md.gz" | cmp -s - README.md ||
    fail "the installed README is not README.md"
cmp -s "$work/prefix/share/bash-completion/completions/vorkelin" completion/vorkelin ||
    fail "installed completion is not completion/vorkelin"
unit=$work/prefix/lib/systemd/system/vorkelin.service
for line in "ExecStart=$work/prefix/bin/vorkelin start" \
    "ExecStartPre=+$work/prefix/libexec/vorkelin/unit before-start $work/prefix/bin/vorkelin" \
    "ExecStartPost=$work/prefix/libexec/vorkelin/unit after-start" \
    "ExecStopPost=$work/prefix/libexec/vorkelin/unit after-stop $work/prefix/bin/vorkelin"; do
    grep -qxF "$line" "$unit" || fail "the installed unit lacks: $line"
done
! grep -q '^ExecStop=' "$unit" || fail "the installed unit has an ExecStop="
[ -x "$work/prefix/libexec/vorkelin/unit" ] || fail "the unit's helper is not executable"
grep -qx "DAEMON=$work/prefix/bin/vorkelin" "$work/prefix/etc/init.d/vorkelin" ||
    fail "the installed init script does not run the installed program"
[ -x "$work/prefix/etc/init.d/vorkelin" ] || fail "the installed init script is not executable"

step "dpkg-deb -c and -f $(basename "$deb")"
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sort -k 3 >"$work/contents"
expect_file "package contents" "$work/contents" "drwxr-xr-x root/root ./
drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/default/
-rw-r--r-- root/root ./etc/default/vorkelin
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
drwxr-xr-x root/root ./usr/libexec/
drwxr-xr-x root/root ./usr/libexec/vorkelin/
-rwxr-xr-x root/root ./usr/libexec/vorkelin/unit
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/bash-completion/
drwxr-xr-x root/root ./usr/share/bash-completion/completions/
-rw-r--r-- root/root ./usr/share/bash-completion/completions/vorkelin
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/vorkelin/
-rw-r--r-- root/root ./usr/share/doc/vorkelin/README.md.gz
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
dpkg-deb -f "$deb" Package Version Section Pre-Depends >"$work/fields"
expect_file "control fields" "$work/fields" "Package: $pkg
Version: $version
Section: utils"
# update-rc.d defaults-disabled wants init-system-helpers 1.51.
dpkg-deb -f "$deb" Depends | grep -Eq '^init-system-helpers \(>= 1\.51\), libc6( |$)' ||
    fail "the package does not depend on init-system-helpers (>= 1.51) and libc6: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -f "$deb" Maintainer | grep -q . || fail "package has no maintainer"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | sort >"$work/control-files"
expect_file "control archive" "$work/control-files" "./
./conffiles
./control
./md5sums
./postinst
./postrm
./preinst
./prerm"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
expect_file "conffiles" "$work/conffiles" "/etc/default/vorkelin
/etc/init.d/vorkelin
/etc/logrotate.d/vorkelin"
MANPAGER=cat MANWIDTH=80 man -l "$work/unpacked/usr/share/man/man1/vorkelin.1.gz" 2>/dev/null |
    grep -q 'start and stop a heartbeat daemon' || fail "man does not show the packaged page"
MANPAGER=cat MANWIDTH=80 man -l "$work/unpacked/usr/share/man/man1/vorkelin.1.gz" 2>/dev/null |
    tail -n 1 | grep -q "^vorkelin $project_version " || fail "the packaged page's footer does not name vorkelin $project_version"

step "a packager's version, for the upgrade: a changelog entry of their own"
newer=$version+check1
maintainer="Package Check <package-check@example.org>"
package_newer() {
    git clone --quiet --no-checkout "$stage" "$work/newer/$pkg" &&
        git -C "$work/newer/$pkg" checkout --quiet --detach "$commit" &&
        cd "$work/newer/$pkg" &&
        DEBFULLNAME=${maintainer% <*} DEBEMAIL=package-check@example.org \
            dch --newversion "$newer" --distribution unstable "A packager's version, for the upgrade's check." &&
        DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc -b
}
(package_newer) >"$work/newer.log" 2>&1 || { cat "$work/newer.log" >&2; fail "the package of version $newer could not be built"; }
found=("$work/newer/${pkg}_${newer}"_*.deb)
newer_deb=${found[0]}
[ -f "$newer_deb" ] || fail "the changelog's entry of $newer made no ${pkg}_${newer}_*.deb"
expect "the newer package's Version" "$newer" "$(dpkg-deb -f "$newer_deb" Version)"
dpkg-deb --fsys-tarfile "$newer_deb" | tar -xO ./usr/share/doc/vorkelin/changelog.gz | gzip -dc >"$work/changelog"
head -n 1 "$work/changelog" | grep -qF "vorkelin ($newer)" || fail "the changelog's entry is not of version $newer"
grep -qF -- " -- $maintainer  " "$work/changelog" || fail "the changelog is not signed by $maintainer"

# ------------------------------------------------------------ the fresh root


# The lines of sources.list the root is made from: this machine's release,
# its updates and security archive, from the mirrors its apt names.
root_lists() {
    local codename sources mirror security
    # shellcheck source=/dev/null
    codename=$(. /etc/os-release && [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}") || true
    [ -n "$codename" ] || return 1
    sources=$(apt_sources)
    mirror=$(awk -v c="$codename" '$2 == c && $1 !~ /^cdrom:/ { sub(/\/$/, "", $1); print $1; exit }' <<<"$sources")
    security=$(awk -v c="$codename" '$2 == c "-security" { sub(/\/$/, "", $1); print $1; exit }' <<<"$sources")
    [ -n "$mirror" ] || return 1
    echo "$codename"
    echo "deb $mirror $codename main"
    echo "deb $mirror $codename-updates main"
    [ -z "$security" ] || echo "deb $security $codename-security main"
}

# What the checks use in the root besides the package's dependencies:
# systemd to boot, sysvinit's runlevel tools and the helpers Debian's
# maintainer scripts call.
root_packages=systemd,systemd-sysv,init-system-helpers,util-linux

# Sets pristine to the pristine root, made first where it is missing, a
# week old, or made from other lists than "$@" (the codename, then the
# lines of sources.list).  It is made under an exclusive lock and used
# under a shared one, held until this script ends, so that no run remakes
# it under another's overlay.
pristine_root() {
    local codename=$1 dir stamp
    shift
    dir=$roots/$codename
    stamp=$(printf '%s\n' "$@" "$root_packages")
    mkdir -p "$roots"
    exec 9>"$roots/lock"
    flock 9
    if [ ! -f "$dir.stamp" ] || [ "$(cat "$dir.stamp")" != "$stamp" ] || [ -n "$(find "$dir.stamp" -mtime +6)" ]; then
        rm -rf "$dir" "$dir.stamp"
        mmdebstrap --variant=minbase --include="$root_packages" "$codename" "$dir" "$@" >"$dir.log" 2>&1 || {
            tail -n 20 "$dir.log" >&2
            return 1
        }
        echo "$stamp" >"$dir.stamp"
    fi
    flock -s 9
    pristine=$dir
}

# A box: private pid, mount, uts, ipc, net and cgroup namespaces whose
# root is a fresh overlay of the pristine root, with its own /tmp, /run
# and /dev, and whose init is $2 (systemd, or a shell that reaps).  Its
# processes are in a cgroup of their own below $work/cgroup.  Sets init.
# shellcheck disable=SC2016 # expanded by the box's shell
boot='
set -e
pristine=$1 top=$2
shift 2
mount -t tmpfs -o mode=755 tmpfs "$top"
mkdir "$top/upper" "$top/work" "$top/root"
mount -t overlay overlay -o "lowerdir=$pristine,upperdir=$top/upper,workdir=$top/work" "$top/root"
cd "$top/root"
mount -t proc -o nosuid,nodev,noexec proc proc
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs sys
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 sys/fs/cgroup
mount -t tmpfs -o mode=755,nosuid,nodev tmpfs run
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs tmp
mount -t tmpfs -o mode=755,nosuid tmpfs dev
mknod -m 666 dev/null c 1 3
mknod -m 666 dev/zero c 1 5
mknod -m 666 dev/full c 1 7
mknod -m 666 dev/random c 1 8
mknod -m 666 dev/urandom c 1 9
mknod -m 666 dev/tty c 5 0
mount --move . /
exec chroot . env -i container=vorkelin-package PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"
'
start_box() {
    local name=$1 cgroup box children
    shift
    mkdir "$work/$name"
    cgroup=$(mktemp -d "$work/cgroup/vorkelin-package.XXXXXX")
    cgroups+=("$cgroup")
    (
        echo "$BASHPID" >"$cgroup/cgroup.procs"
        exec setpriv --pdeathsig KILL \
            unshare --pid --mount --uts --ipc --net --cgroup --fork --kill-child --propagation unchanged \
            bash -c "$boot" boot "$pristine" "$work/$name" "$@"
    ) </dev/null >"$work/$name.log" 2>&1 &
    box=$!
    boxes+=("$box")
    init=
    for _ in $(seq 100); do
        children=$(cat "/proc/$box/task/$box/children" 2>/dev/null) || break
        init=${children%% *}
        [ -z "$init" ] || break
        sleep 0.1
    done
    [ -n "$init" ] || { cat "$work/$name.log" >&2; fail "the $name box did not start"; }
    # Its init is in the box only once it has chrooted into it: until then
    # its root is this machine's, and what is done "inside" would be done
    # here.
    local here
    here=$(stat -L -c %d:%i /)
    for _ in $(seq 100); do
        [ "$(stat -L -c %d:%i "/proc/$init/root/" 2>/dev/null)" = "$here" ] || break
        sleep 0.1
    done
    [ "$(stat -L -c %d:%i "/proc/$init/root/" 2>/dev/null)" != "$here" ] ||
        { cat "$work/$name.log" >&2; fail "the $name box's init did not enter the box"; }
}

# Ends the last box started, and every process in it.
stop_box() {
    local box=${boxes[-1]}
    kill -KILL "$box" 2>/dev/null || true
    wait "$box" 2>/dev/null || true
}

# A command in the box, in its root, with a clean environment; bounded, so
# that a hung box fails the check instead of stalling it.
inside() {
    timeout -k 5 60 nsenter -t "$init" -a -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"
}
# The pids of the box's vorkelin processes, ended ones aside.
daemons() {
    # shellcheck disable=SC2016 # expanded by the box's shell
    inside sh -c 'for p in /proc/[0-9]*; do
        [ "$(cat "$p/comm" 2>/dev/null)" = vorkelin ] || continue
        [ "$(cut -d" " -f3 "$p/stat" 2>/dev/null)" = Z ] && continue
        echo "${p#/proc/}"
    done; true'
}
no_daemon() { [ -z "$(daemons)" ]; }
fails_inside() { ! inside "$@"; }
readable_by_others() {
    inside setpriv --reuid 65534 --regid 65534 --clear-groups cat "$1" >/dev/null
}
no_pidfile() { ! inside test -e /tmp/vorkelin.pid && ! inside test -L /tmp/vorkelin.pid; }
pidfile() { inside cat /tmp/vorkelin.pid 2>/dev/null; }
# One daemon, which the PID file names, of the program now installed: the
# file it runs is /usr/bin/vorkelin's.  (Its path would not do: the
# daemon's mount namespace is the unit's, in which the box's root may lie
# below a chroot's directory.)
one_current_daemon() {
    local d
    d=$(daemons)
    [ -n "$d" ] && [ "$d" = "$(pidfile)" ] &&
        [ "$(inside stat -L -c %d:%i "/proc/$d/exe")" = "$(inside stat -c %d:%i /usr/bin/vorkelin)" ]
}
# What one_current_daemon looks at, for a failure's message.
daemons_seen() {
    local d
    echo "daemons: $(daemons | tr '\n' ' ')file: $(pidfile || true);"
    for d in $(daemons); do
        echo " $d runs $(inside readlink "/proc/$d/exe" 2>&1), $(inside stat -L -c %d:%i "/proc/$d/exe" 2>&1);"
    done
    echo " /usr/bin/vorkelin is $(inside stat -c %d:%i /usr/bin/vorkelin 2>&1)"
}
# shellcheck disable=SC2016 # dpkg-query's fields
installed_version() { inside dpkg-query -W -f='${Version} ${db:Status-Status}' "$pkg" 2>/dev/null; }
# Runs dpkg in the box, its output kept in $work/dpkg.out.
box_dpkg() {
    inside dpkg "$@" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out" >&2; fail "dpkg $* failed"; }
}
dump() {
    echo "--- the box's processes named vorkelin, and the PID file"
    daemons_seen
    echo "--- the box's init"
    cat "$work/$1.log" || true
    echo "--- dpkg"
    cat "$work/dpkg.out" 2>/dev/null || true
    if [ "$1" = systemd ]; then
        echo "--- journal"
        inside journalctl --no-pager -o short-monotonic 2>&1 | tail -n 60 || true
    fi
}
check() {
    local box=$1 what=$2
    shift 2
    if ! "$@"; then
        dump "$box" >&2
        fail "$what"
    fi
}

# ------------------------------------------------------------ piuparts

# piuparts, as Debian's QA runs it, in a fresh minbase chroot of this
# machine's release: the newer package installed and purged (no file of
# it left, none of the system's changed or missing, no process left
# behind), then this package installed from a local archive, upgraded to
# the newer one and purged.  piuparts' policy-rc.d refuses every service
# start there: what the scripts do to a running service is checked in the
# boxes below.  Its base is kept a week beside the root below.
# (A directory, which piuparts copies for each test: Debian 13's
# mmdebstrap cannot write a tarball in a chroot, where apt's hook runs
# "cat >&11" under dash, which knows no descriptor above 9.)
piuparts_base() {
    local codename=$1 base=$2 stamp
    shift 2
    stamp=$(printf '%s\n' "$@")
    if [ ! -f "$base.stamp" ] || [ "$(cat "$base.stamp")" != "$stamp" ] || [ -n "$(find "$base.stamp" -mtime +6)" ]; then
        rm -rf "$base" "$base.stamp"
        mmdebstrap --variant=minbase "$codename" "$base" "$@" >"$base.log" 2>&1 || {
            tail -n 20 "$base.log" >&2
            return 1
        }
        echo "$stamp" >"$base.stamp"
    fi
}
step "piuparts: $newer installed and purged; $version installed from an archive, upgraded to $newer, purged"
if ! mapfile -t plists < <(root_lists) || [ ${#plists[@]} -lt 2 ]; then
    skip_step "this machine's apt sources name no mirror of its Debian release: no chroot for piuparts"
else
    mkdir -p "$roots"
    (
        flock 8
        piuparts_base "${plists[0]}" "$roots/${plists[0]}.piuparts" "${plists[@]:1}"
    ) 8>"$roots/piuparts.lock" || fail "mmdebstrap could not make piuparts' base from ${plists[1]}"
    archive=$work/archive
    mkdir "$archive"
    cp "$deb" "$archive/"
    (cd "$archive" && dpkg-scanpackages . >Packages 2>/dev/null)
    read -r _ mirror _ <<<"${plists[1]}"
    piuparts --existing-chroot="$roots/${plists[0]}.piuparts" --distribution="${plists[0]}" --mirror="$mirror main" \
        --bindmount="$archive" --extra-repo="deb [trusted=yes] file://$archive ./" \
        "$newer_deb" >"$work/piuparts.log" 2>&1 || {
        tail -n 80 "$work/piuparts.log" >&2
        fail "piuparts failed (its log's end above)"
    }
    grep -E 'PASS' "$work/piuparts.log" | cut -c 1-200
    # The upgrade was tested, from the archive's version.
    if grep -q "Can't test upgrade" "$work/piuparts.log"; then
        fail "piuparts did not test the upgrade from $version: $(grep "Can't test upgrade" "$work/piuparts.log")"
    fi
fi

step "a fresh root of this machine's release"
pristine=
if ! unshare --pid --mount --uts --ipc --net --cgroup --fork --propagation unchanged true 2>/dev/null; then
    skip_step "no pid, mount, uts, ipc, net and cgroup namespaces can be had: the package is not installed"
elif ! mapfile -t lists < <(root_lists) || [ ${#lists[@]} -lt 2 ]; then
    skip_step "this machine's apt sources (/etc/apt/sources.list, sources.list.d) name no mirror of its Debian release: no root to install the package in"
elif ! pristine_root "${lists[@]}"; then
    skip_step "mmdebstrap could not make a root from ${lists[1]}"
    pristine=
else
    echo "$pristine, from: ${lists[*]:1}"
    mkdir "$work/cgroup"
    mount -t cgroup2 none "$work/cgroup" 2>/dev/null || { skip_step "no cgroup2 hierarchy can be mounted"; pristine=; }
fi

if [ -n "$pristine" ]; then
    step "under systemd: install, start, upgrade while running, enable, remove, purge"
    start_box systemd /lib/systemd/systemd --system --unit=multi-user.target
    systemd_up() {
        case $(inside systemctl is-system-running 2>/dev/null) in
        running | degraded) return 0 ;;
        *) return 1 ;;
        esac
    }
    check systemd "systemd did not come up in the root" within 30 systemd_up
    prop() { inside systemctl show -P "$1" vorkelin.service; }
    is_state() { [ "$(prop ActiveState)/$(prop SubState)" = "$1" ]; }
    cp "$deb" "$newer_deb" "/proc/$init/root/root/"
    old=/root/$(basename "$deb") new=/root/$(basename "$newer_deb")
    wants=/etc/systemd/system/multi-user.target.wants/vorkelin.service
    state=/var/lib/systemd/deb-systemd-helper-enabled

    box_dpkg -i "$old"
    check systemd "the unit is not loaded after the install, without a daemon-reload: $(prop LoadState)" \
        test "$(prop LoadState)" = loaded
    check systemd "the unit needs a daemon-reload after the install" test "$(prop NeedDaemonReload)" = no
    check systemd "the install enabled the unit: $(prop UnitFileState)" test "$(prop UnitFileState)" = disabled
    check systemd "the install started the service" is_state inactive/dead
    check systemd "deb-systemd-helper has no record of the unit" inside test -e "$state/vorkelin.service.dsh-also"
    check systemd "the init script is not registered, disabled" inside test -L /etc/rc2.d/K01vorkelin
    check systemd "a user cannot read the package's documents" readable_by_others /usr/share/doc/vorkelin/copyright
    # autopkgtest's test of the unit, which needs a booted systemd: here it
    # has one.  It leaves the service stopped, as it found it.
    cp debian/tests/service "/proc/$init/root/root/service-test"
    check systemd "debian/tests/service failed" inside sh /root/service-test
    check systemd "systemctl start vorkelin failed" inside systemctl start vorkelin.service
    check systemd "the service is not running" is_state active/running
    check systemd "not one daemon of /usr/bin/vorkelin, named by the file" within 5 one_current_daemon
    first=$(daemons)
    check systemd "MainPID is not the daemon" test "$(prop MainPID)" = "$first"
    inside systemctl status --no-pager vorkelin.service || true

    echo "-- upgrade to $newer while the service runs"
    box_dpkg -i "$new"
    check systemd "dpkg does not have $newer installed: $(installed_version)" \
        test "$(installed_version)" = "$newer installed"
    check systemd "the upgrade left not one daemon of the new program" within 5 one_current_daemon
    check systemd "the upgrade kept the old daemon $first" test "$(daemons)" != "$first"
    check systemd "the service is not running after the upgrade" is_state active/running
    check systemd "the unit needs a daemon-reload after the upgrade" test "$(prop NeedDaemonReload)" = no

    echo "-- enabled by the admin, then removed while running"
    check systemd "systemctl enable failed" inside systemctl enable --quiet vorkelin.service
    check systemd "enable made no $wants" inside test -L "$wants"
    box_dpkg -r "$pkg"
    check systemd "a daemon is left after the removal: $(daemons)" within 5 no_daemon
    check systemd "the PID file is left after the removal" no_pidfile
    check systemd "the unit is still known after the removal: $(prop LoadState)" test "$(prop LoadState)" = not-found
    check systemd "the unit is not inactive after the removal" is_state inactive/dead
    check systemd "/usr/bin/vorkelin is left" fails_inside test -e /usr/bin/vorkelin
    check systemd "the removed package's init script is still executable" fails_inside test -x /etc/init.d/vorkelin
    check systemd "the removed package's init script is gone" inside test -f /etc/init.d/vorkelin

    box_dpkg --purge "$pkg"
    check systemd "the purge left $wants" fails_inside test -e "$wants"
    check systemd "the purge left the link dangling" fails_inside test -L "$wants"
    check systemd "the purge left deb-systemd-helper's record" fails_inside test -e "$state/vorkelin.service.dsh-also"
    # The conffiles and the init script's links: piuparts, above.
fi

if [ -n "$pristine" ]; then
    stop_box
    step "under sysvinit's tools: install, start, upgrade while running, remove, a refused stop, purge"
    # No init system runs in the box: the maintainer scripts take
    # invoke-rc.d's way.  It asks /sbin/runlevel, which stands in for
    # sysvinit's as it answers once init has reached runlevel 2 (systemd's
    # would ask a systemd that is not running).  The box's init reaps.
    start_box sysv /bin/sh -c 'trap "" TERM; while :; do sleep 1; done'
    cp "$deb" "$newer_deb" "/proc/$init/root/root/"
    inside rm -f /usr/sbin/runlevel
    printf '#!/bin/sh\necho "N 2"\n' >"/proc/$init/root/usr/sbin/runlevel"
    chmod 755 "/proc/$init/root/usr/sbin/runlevel"
    check sysv "/sbin/runlevel does not say 2" test "$(inside /sbin/runlevel)" = "N 2"
    check sysv "systemd seems to run in the sysvinit box" fails_inside test -e /run/systemd/system

    box_dpkg -i "$old"
    check sysv "the install started a daemon: $(daemons)" no_daemon
    check sysv "the init script is not registered, disabled" inside test -L /etc/rc2.d/K01vorkelin
    check sysv "the install enabled the init script" fails_inside test -e /etc/rc2.d/S01vorkelin

    # The installed program itself: debian/tests/program (autopkgtest).
    # bash-completion loads a command's completion from this directory by name.
    expect "the installed completion" "complete -F _vorkelin vorkelin" \
        "$(inside bash -c 'source /usr/share/bash-completion/completions/vorkelin && complete -p vorkelin')"
    check sysv "the manual page is not where man looks" inside test -f /usr/share/man/man1/vorkelin.1.gz

    echo "-- enabled by the admin, started, upgraded to $newer while running"
    check sysv "update-rc.d enable failed" inside update-rc.d vorkelin enable
    check sysv "service vorkelin start failed" inside service vorkelin start
    check sysv "not one daemon of /usr/bin/vorkelin after service start" within 5 one_current_daemon
    first=$(daemons)
    box_dpkg -i "$new"
    check sysv "dpkg does not have $newer installed: $(installed_version)" \
        test "$(installed_version)" = "$newer installed"
    check sysv "the upgrade left not one daemon of the new program" within 5 one_current_daemon
    check sysv "the upgrade kept the old daemon $first" test "$(daemons)" != "$first"
    check sysv "the upgrade disabled the init script" inside test -L /etc/rc2.d/S01vorkelin

    echo "-- removed while running"
    box_dpkg -r "$pkg"
    check sysv "a daemon is left after the removal: $(daemons)" within 5 no_daemon
    check sysv "the PID file is left after the removal" no_pidfile
    check sysv "/usr/bin/vorkelin is left" fails_inside test -e /usr/bin/vorkelin
    check sysv "the removed package's init script is still executable" fails_inside test -x /etc/init.d/vorkelin
    # Debian wants a removed package's init script to exit 0 without the program.
    check sysv "the init script of a removed package fails its stop" inside sh /etc/init.d/vorkelin stop

    echo "-- installed again; a stop that is refused does not block the removal"
    box_dpkg -i "$new"
    check sysv "the init script is not executable again after the reinstall" inside test -x /etc/init.d/vorkelin
    inside setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/vorkelin start >/dev/null 2>&1 </dev/null
    check sysv "the other user's daemon did not start" within 5 one_current_daemon
    theirs=$(daemons)
    box_dpkg -r "$pkg"
    check sysv "the refused stop was not said" grep -q "not stopping" "$work/dpkg.out"
    check sysv "the prerm did not say it removes the package all the same" \
        grep -q "removing the package all the same" "$work/dpkg.out"
    check sysv "the package is not removed: $(installed_version)" test "$(installed_version)" = "$newer config-files"
    check sysv "the refused stop changed the daemons: $(daemons)" test "$(daemons)" = "$theirs"
    cat "$work/dpkg.out"
    # shellcheck disable=SC2016 # expanded by the box's shell
    inside sh -c 'kill "$1"' kill "$theirs"
    check sysv "the other user's daemon did not end" within 5 no_daemon
    inside rm -f /tmp/vorkelin.pid

    box_dpkg --purge "$pkg"
    check sysv "the package is still known after the purge: $(installed_version)" test -z "$(installed_version)"
    # The admin's enable and the service's log; the rest: piuparts, above.
    for f in /etc/rc2.d/S01vorkelin /var/log/vorkelin.log; do
        check sysv "the purge left $f" fails_inside test -e "$f"
    done
    stop_box
fi

passed=$((passed + 1))
echo "package: $passed passed, 0 failed, $skipped skipped, in $SECONDS s"
