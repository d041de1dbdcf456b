#!/bin/sh
# Starts the runtime relay helper in the background for one Windows test run. It ends by
# itself after two idle minutes. Without the helper (no Linux build) nothing starts, and the
# tests that need it say so.
helper=$1 port_file=$2 log=$3 prefix=$4
rm -f "$port_file" "$log"
[ -x "$helper" ] || { echo "no relay helper at $helper"; exit 0; }
nohup "$helper" --port-file "$port_file" --log "$log" --prefix "$prefix" --idle-exit 120 \
    >/dev/null 2>&1 &
i=0
while [ ! -s "$port_file" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
echo "relay helper on port $(cat "$port_file" 2>/dev/null)"
