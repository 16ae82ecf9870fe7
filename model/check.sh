#!/usr/bin/env bash
# Checks the PID file's protocol with SPIN: generates the verifier of
# protocol.pml (spin -a), compiles it and searches the whole state space.
#   protocol  passes when SPIN finds no violation;
#   mutant    (a guard taken away) passes only when SPIN finds one, whose
#             trail it prints;
#   race      is a mutant whose trail, searched for again without faults,
#             must be a stop that unlinks a file it did not check while a
#             daemon unlinks its own without the lock the stop holds: the
#             race of the old in-place failure path;
#   veto      is a mutant whose trail must be a start refused for a reader's
#             read lock on the turn, and, searched for again with the files
#             created unnamed, which no reader can touch before they are
#             named, a stop refused for it: the design of the turn.
# Works in a directory of its own under WORK, removed unless the check
# fails; the compiler's temporary files go there too.
#
# A mutant passes only when the violation SPIN finds first is of the
# property that README.md's table of mutants names first in its row (or
# --breaks=PROPERTY): a mutant caught by another proves nothing of the guard
# it takes away.
#
#   check.sh WORK COMPILER protocol|mutant|race|veto NAME [--breaks=PROPERTY] [SPIN_OPTION...]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/lib.sh
source "$here/../tests/lib.sh"

work_root=$1 cc=$2 kind=$3 name=$4
shift 4
breaks=
case ${1-} in
--breaks=*)
    breaks=${1#--breaks=}
    shift
    ;;
esac
# The first property that the row of README.md's table of mutants for the
# test named names.
property_in_readme() {
    awk -F'|' -v test="$1" '
        index($2, "`Model.Mutant." test "`") || index($2, "`Model.Window." test "`") {
            if (match($4, /`[a-z][a-z_0-9]*`/)) {
                print substr($4, RSTART + 1, RLENGTH - 2)
                exit
            }
        }
    ' "$here/README.md"
}
if [ "$kind" != protocol ] && [ -z "$breaks" ]; then
    breaks=$(property_in_readme "$name")
    [ -n "$breaks" ] || fail "README.md's table of mutants names no property for $name"
fi
command -v spin >/dev/null || skip "spin is not installed (Debian's package spin)"
if [ -z "$cc" ] || ! command -v "$cc" >/dev/null; then
    cc=cc
fi

mkdir -p "$work_root"
work=$(mktemp -d "$work_root/$name.XXXXXX")
clean_up() {
    local status=$?
    if [ $status = 0 ]; then
        cd / && rm -rf "$work"
    else
        echo "left for a look: $work"
    fi
}
trap clean_up EXIT
export TMPDIR=$work
cd "$work"
cp "$here/protocol.pml" .

# The largest check takes 1.5 GB; three at once stay within 8 GB, and a
# state space grown past that fails rather than swaps.
memlim=2500

# A mutant's search is short: its verifier is compiled for the compiler's
# speed, not its own.
optimize=-O2
[ "$kind" = protocol ] || optimize=-O0

# Generates and compiles the verifier for the options given.
build() {
    spin -P"$cc -E -x c" -a "$@" protocol.pml >spin.out 2>&1 || {
        cat spin.out
        fail "spin -a $* failed"
    }
    "$cc" -x c "$optimize" -w -DSAFETY -DCOLLAPSE -DMEMLIM=$memlim -o pan pan.c || fail "pan.c does not compile with $cc"
}

# Runs the verifier and says what it searched, in how long.
search() {
    local start=$SECONDS
    # The hash table starts small, and grows as the states need.
    ./pan -m20000 -w20 >pan.out 2>&1 || true
    local states memory
    states=$(awk '/states, stored/ { print $1; exit }' pan.out)
    memory=$(awk '/total actual memory usage/ { print $1; exit }' pan.out)
    echo "$name ($*): ${states:-?} states, ${memory:-?} MB, $((SECONDS - start)) s"
    if grep -q 'max search depth too small' pan.out; then
        fail "the search was cut short at depth 20000: raise pan's -m"
    fi
    if grep -Eq 'MEMLIM|out of memory' pan.out; then
        fail "the search needs more than $memlim MB"
    fi
    grep -q 'errors: ' pan.out || {
        cat pan.out
        fail "pan gave no result"
    }
}

errors() {
    sed -n 's/.*errors: \([0-9]*\).*/\1/p' pan.out
}

# The trail SPIN found, as the model's own lines say it, one column a
# process.
print_trail() {
    spin -t "$@" protocol.pml | sed -n '/^#processes/q; /^spin: trail ends/q; /[^ ]/p'
}

# True if the trail shows a stop that holds a lock on a file (the turn, or
# the daemon's byte), a daemon that cannot get that lock and unlinks its
# file, a daemon that then gives the path its own file, and the stop
# unlinking that one.
is_the_issues_race() {
    awk '
        /[ST]: F_(OFD_)?SETLK (turn|daemon byte) of file [0-9]+: taken/ { held = $(NF - 1) + 0 }
        /[AB]: F_SETLK (turn|daemon byte) of file [0-9]+: (gives up|EAGAIN)/ { gave_up = 1 }
        gave_up && /[AB]: unlink\(path\): file/ { if ($NF + 0 == held) outside = 1 }
        outside && /[AB]: (linkat\(path\): file|open\(path, O_CREAT\|O_EXCL\): file)/ { linked = $NF }
        linked && /[ST]: unlink\(path\): file/ { if ($NF == linked) found = 1 }
        END { exit !found }
    '
}

# True if the trail shows the reader X read-locking the turn of a file,
# and then a process of the kind given ([QR]: the stop or the start after
# the faults) giving up on that turn.
is_a_readers_veto() {
    awk -v who="$1" '
        /X: F_SETLK F_RDLCK turn of file [0-9]+/ { locked[$NF] = 1 }
        $0 ~ who ": F_SETLK turn of file [0-9]+: gives up" { if (locked[$6 + 0]) found = 1 }
        END { exit !found }
    '
}

build "$@"
search "$@"
case $kind in
protocol)
    [ "$(errors)" = 0 ] || {
        grep 'assertion violated' pan.out || true
        print_trail "$@"
        fail "SPIN found a violation"
    }
    ;;
mutant | race | veto)
    [ "$(errors)" != 0 ] || fail "the mutant is not caught: SPIN finds no violation without the guard"
    grep -m1 -o 'assertion violated [a-z_0-9]*' pan.out
    print_trail "$@"
    if ! grep -m1 'assertion violated' pan.out | grep -q "assertion violated $breaks\b"; then
        fail "the mutant breaks another property than $breaks"
    fi
    if [ "$kind" = race ]; then
        # No faults, and only the stops' unlinks asked about: what remains is
        # the race itself.
        rm -f ./*.trail
        build "$@" -DFAULTS=0 -DASK_STOPS_ONLY
        search "$@" -DFAULTS=0 -DASK_STOPS_ONLY
        [ "$(errors)" != 0 ] || fail "SPIN finds no stop that unlinks another file"
        echo "The race, without faults:"
        print_trail "$@" -DFAULTS=0 -DASK_STOPS_ONLY | tee trail.txt
        is_the_issues_race <trail.txt || fail "the trail is not that of a daemon unlinking without the stop's lock"
    fi
    if [ "$kind" = veto ]; then
        print_trail "$@" >trail.txt
        is_a_readers_veto R <trail.txt || fail "the trail is not that of a start refused for a reader's lock"
        rm -f ./*.trail
        build "$@" -DHOW_A=1 -DHOW_B=1 -DHOW_R=1
        search "$@" -DHOW_A=1 -DHOW_B=1 -DHOW_R=1
        [ "$(errors)" != 0 ] || fail "SPIN finds no stop refused for a reader's lock"
        grep -m1 -o 'assertion violated [a-z_0-9]*' pan.out
        echo "With the files created unnamed:"
        print_trail "$@" -DHOW_A=1 -DHOW_B=1 -DHOW_R=1 | tee trail.txt
        is_a_readers_veto Q <trail.txt || fail "the trail is not that of a stop refused for a reader's lock"
    fi
    ;;
*)
    fail "no such check: $kind"
    ;;
esac
