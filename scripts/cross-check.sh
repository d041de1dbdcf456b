#!/usr/bin/env bash
# The Linux and the Windows build must write the same bytes for the same documents.
set -euo pipefail
build=$1
status=0
for tool in "$build"/linux/tests/tools/qrwv_samples; do
    [ -x "$tool" ] || { echo "cross-check: no sample tool"; exit 0; }
    "$tool" >"$build/samples-linux.bin"
    wine "$build/windows/tests/tools/qrwv_samples.exe" >"$build/samples-windows.bin"
    if cmp -s "$build/samples-linux.bin" "$build/samples-windows.bin"; then
        echo "cross-check: Linux and Windows builds encode $(stat -c %s "$build/samples-linux.bin") identical sample bytes"
    else
        echo "cross-check: Linux and Windows encodings differ"; status=1
    fi
done

# The same registry requests, answered by the Linux daemon and by the Windows host's request
# function, must leave byte-identical registry files.
sequence_linux="$build/linux/tests/tools/registry_sequence"
sequence_windows="$build/windows/tests/tools/registry_sequence.exe"
if [ -x "$sequence_linux" ] && [ -f "$sequence_windows" ]; then
    work=$(mktemp -d)
    mkdir -p "$work/messages" "$work/linux" "$work/windows" "$work/home" "$work/run"
    "$sequence_linux" write "$work/messages"
    HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_STATE_HOME="$work/home/state" \
        XDG_CONFIG_HOME="$work/home/config" "$build/linux/daemon/quernhavend" \
        --database "$work/linux/registry.qrwa" --system-database "$work/system/registry.qrwa" \
        --api-socket-path "$work/api.sock" --stay-alive >"$work/daemon.log" 2>&1 &
    daemon=$!
    for _ in $(seq 50); do [ -S "$work/api.sock" ] && break; sleep 0.1; done
    answered=0
    for message in "$work"/messages/*.bin; do
        "$build/linux/tests/tools/api_frame_client_posix" "$work/api.sock" "@$message" \
            | grep -qx "status 0" || { echo "cross-check: the daemon refused $(basename "$message")"; status=1; }
        answered=$((answered + 1))
    done
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
    wine "$sequence_windows" apply "$(winepath -w "$work/windows/registry.qrwa")" || status=1
    if cmp -s "$work/linux/registry.qrwa" "$work/windows/registry.qrwa"; then
        echo "cross-check: $answered registry requests leave identical registry files on Linux and Windows"
    else
        echo "cross-check: the registry files of the Linux daemon and the Windows host differ"; status=1
    fi
    rm -rf "$work"
fi
exit $status
