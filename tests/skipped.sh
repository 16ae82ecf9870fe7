#!/usr/bin/env bash
# Lists the tests a run skipped, each with its reason, from the lines they
# added to FILE; nothing when none was skipped.  ctest runs it last.
#
#   skipped.sh FILE
[ -s "$1" ] || exit 0
lines=$(sort -u "$1")
echo "Skipped, and why ($(wc -l <<<"$lines")):"
sed 's/^/  /' <<<"$lines"
exit 0
