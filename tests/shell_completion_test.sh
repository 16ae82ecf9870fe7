#!/usr/bin/env bash
# Completes vorkelin's command line in zsh and fish, with the completions
# as installed, each loaded by the shell's own autoloading from a
# directory of its completion path, and compares the words offered.  zsh
# completes in a pseudo-terminal (zpty), as at a prompt; fish answers
# `complete -C`.  The working directory holds files whose names a
# fallback to file completion would offer.  It runs no program.
#
#   shell_completion_test.sh zsh|fish COMPLETION-FILE
#
# Exits 77 (skipped) where the shell is not installed.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: shell_completion_test.sh zsh|fish COMPLETION-FILE" >&2; exit 2; }
shell=$1
file=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/lib.sh
source "$here/lib.sh"
command -v "$shell" >/dev/null || skip "$shell is not installed"

work=$(mktemp -d -t vorkelin-completion.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/completions" "$work/bin" "$work/home" "$work/cwd"
cp "$file" "$work/completions/"
# fish loads a command's completion only once the command is found.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/vorkelin"
chmod +x "$work/bin/vorkelin"
touch "$work/cwd/start.txt" "$work/cwd/stop-notes" "$work/cwd/x-file"
cd "$work/cwd"

# shellcheck source=tests/completion_cases.sh
source "$here/completion_cases.sh"
lines=()
for c in "${cases[@]}"; do
    lines+=("${c%%|*}")
done

export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data
export PATH=$work/bin:$PATH LC_ALL=C.UTF-8
case $shell in
zsh)
    # An interactive zsh in a pseudo-terminal runs compinit with the
    # directory first in fpath.  Tab runs the completion system; compadd
    # is wrapped to print each match it adds ("<<HIT:word>>") and a
    # function after completion prints "<<END>>" and inserts nothing.
    # The markers are joined at run time, so the terminal's echo of the
    # set-up lines never matches them.
    # shellcheck disable=SC2016 # expanded by zsh
    driver='
zmodload zsh/zpty || exit 1
dir=$1; shift
zpty z env TERM=dumb zsh -f -i
setup=(
    "PS1=\">\" PS2= RPS1="
    "fpath=(${(q)dir} \$fpath)"
    "autoload -Uz compinit && compinit -u -D"
    "zstyle \":completion:*\" insert-tab false"
    "compadd() { if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then builtin compadd \"\$@\"; return; fi;
        local -a hits; builtin compadd -A hits \"\$@\"; local h;
        for h in \$hits; do print -r -- \"<<\"\"HIT:\$h>>\"; done; builtin compadd \"\$@\"; }"
    "__vorkelin_done() { print -r -- \"<<\"\"END>>\"; compstate[insert]=; compstate[list]=; }"
    "__vorkelin_tab() { comppostfuncs=(__vorkelin_done); zle complete-word; }"
    "zle -N __vorkelin_tab && bindkey \"^I\" __vorkelin_tab"
)
for l in $setup; do zpty -w z "$l"; done
for line in "$@"; do
    zpty -w -n z "$line"$'"'"'\t'"'"'
    zpty -r z out "*<<END>>*" || exit 1
    hits=(${(f)"$(print -r -- $out | tr -d "\r" | sed -n "s/.*<<HIT:\\(.*\\)>>.*/\\1/p")"})
    print -r -- "$line|${(j: :)hits}"
    zpty -w -n z $'"'"'\C-u'"'"'
done
zpty -d z
'
    got=$(timeout 60 zsh -f -c "$driver" zsh "$work/completions" "${lines[@]}") ||
        { echo "FAIL: zsh did not complete every line: $got"; exit 1; }
    ;;
fish)
    # Debian's fish reads vendor_completions.d among its completion paths;
    # here the directory stands first, before fish's own.
    # shellcheck disable=SC2016 # expanded by fish
    driver='
set fish_function_path $__fish_data_dir/functions
set fish_complete_path $argv[1] $__fish_data_dir/completions
for line in $argv[2..]
    set -l words (complete -C"$line" | string split -f1 \t)
    echo "$line|$words"
end
'
    got=$(timeout 60 fish --no-config -c "$driver" "$work/completions" "${lines[@]}") ||
        { echo "FAIL: fish did not complete every line: $got"; exit 1; }
    ;;
*)
    echo "unknown shell $shell" >&2
    exit 2
    ;;
esac

failures=0
mapfile -t results <<<"$got"
for i in "${!cases[@]}"; do
    line=${lines[i]}
    want=${cases[i]#*|}
    if [[ $want == *"|"* ]]; then
        if [ "$shell" = fish ]; then want=${want#*|}; else want=${want%%|*}; fi
    fi
    result=${results[i]:-}
    if [ "$result" != "$line|$want" ]; then
        echo "FAIL: $shell: '$line' offers '${result#*|}', expected '$want'"
        failures=$((failures + 1))
    fi
done
if ((failures > 0)); then
    echo "$failures of ${#cases[@]} completions wrong"
    exit 1
fi
echo "$shell: all ${#cases[@]} completions right"
