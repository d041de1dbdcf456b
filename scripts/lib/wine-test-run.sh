#!/bin/sh
# Runs one Windows test program under Wine with its output going to a file that is shown as it
# grows. A console host that Wine starts for a child can outlive the program while holding the
# output it was given; with a pipe from CTest, CTest would wait for that pipe until its time-out.
out=$(mktemp "${TMPDIR:-/tmp}/qh-wine-test.XXXXXX") || exit 1
wine "$@" >"$out" 2>&1 &
pid=$!
tail -n +1 --pid="$pid" -f "$out"
wait "$pid"
rc=$?
rm -f "$out"
exit "$rc"
