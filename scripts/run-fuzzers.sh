#!/usr/bin/env bash
# Runs every fuzz target of a build for a fixed time from its seed corpus; a crash fails the
# run and leaves its input under build/fuzz/crashes to be kept as a regression file.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
seconds=$2
status=0
pids=()
names=()
mkdir -p "$build/crashes"
for target in "$build"/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus="$build/corpus/$name"
    mkdir -p "$corpus"
    # Seeds and regression files first, so every kept input is replayed before new ones.
    "$target" -runs=0 "$root/fuzz/corpus/$name" >"$build/$name.replay.log" 2>&1 || {
        echo "$name: a kept input fails"; tail -40 "$build/$name.replay.log"; status=1; continue; }
    "$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$build/crashes/$name-" "$corpus" "$root/fuzz/corpus/$name" \
        >"$build/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
done
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        echo "${names[$i]}: $(grep -Eo '#[0-9]+ +DONE.*' "$build/${names[$i]}.log" | tail -1 || echo done)"
    else
        echo "${names[$i]}: FAILED"
        tail -60 "$build/${names[$i]}.log"
        status=1
    fi
done
[ ${#names[@]} -gt 0 ] || echo "no fuzz targets"
exit $status
