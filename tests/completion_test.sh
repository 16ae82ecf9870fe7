#!/usr/bin/env bash
# Completes vorkelin's command line as bash would, with the completion that
# is installed, and compares the words offered.  It runs no program.
#
# Usage: completion_test.sh COMPLETION-FILE
set -u

# shellcheck source=/dev/null
source "$1" || exit 1

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

registered=$(complete -p vorkelin 2>&1)
[[ $registered == "complete -F _vorkelin vorkelin" ]] || fail "complete -p vorkelin: $registered"

# shellcheck source=tests/completion_cases.sh
source "$(dirname "${BASH_SOURCE[0]}")/completion_cases.sh"
for c in "${cases[@]}"; do
    line=${c%%|*}
    want=${c#*|}
    want=${want%%|*}
    read -r -a COMP_WORDS <<<"$line"
    # A line that ends in a blank completes a new, empty word.
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=(leftover)
    _vorkelin vorkelin "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    got="${COMPREPLY[*]}"
    [[ $got == "$want" ]] || fail "'$line' offers '$got', expected '$want'"
done

if ((failures > 0)); then
    echo "$failures of ${#cases[@]} completions wrong"
    exit 1
fi
echo "all ${#cases[@]} completions right"
