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
exit $status
