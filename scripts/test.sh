#!/usr/bin/env bash
# Builds everything (Linux with sanitizers, Windows cross build, fuzz targets) and runs every
# test: native, under Wine, and a short run of each fuzz target. Installs what is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/lib/setup.sh
. scripts/lib/docker-engine.sh
. scripts/lib/systemd-user.sh
. scripts/lib/nspawn-machine.sh

jobs=$(nproc)
build=${QH_BUILD_ROOT:-$root/build}
fuzz_seconds=${QH_FUZZ_SECONDS:-20}

qh_install_packages
qh_prepare_environment
qh_ensure_test_user

echo "== configure and build: Linux (address and undefined-behaviour sanitizers)"
cmake -S . -B "$build/linux" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQH_SANITIZE=ON >/dev/null
cmake --build "$build/linux" -j "$jobs"

echo "== configure and build: Windows (mingw-w64)"
cmake -S . -B "$build/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" >/dev/null
cmake --build "$build/windows" -j "$jobs"

echo "== configure and build: fuzz targets (clang, libFuzzer)"
CC=clang CXX=clang++ cmake -S . -B "$build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQH_FUZZ=ON >/dev/null
cmake --build "$build/fuzz" -j "$jobs"

failed=0
fuzz_log="$build/fuzz-runs.log"
scripts/run-fuzzers.sh "$build/fuzz" "$fuzz_seconds" >"$fuzz_log" 2>&1 &
fuzz_pid=$!

echo "== Linux tests"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
trap 'qh_docker_stop; qh_systemd_user_stop; qh_nspawn_stop' EXIT
qh_docker_start || true
qh_systemd_user_start || true
qh_nspawn_start "$root" "$build" || true
ctest --test-dir "$build/linux" -j "$jobs" --output-on-failure --timeout 600 || failed=1
qh_nspawn_stop
qh_systemd_user_stop
[ -z "${QH_SYSTEMD_USER_SKIP:-}" ] ||
    echo "== NOTE: $QH_SYSTEMD_USER_SKIP; the user-manager tests were skipped"
[ -z "${QH_NSPAWN_SKIP:-}" ] ||
    echo "== NOTE: $QH_NSPAWN_SKIP; the system-scope, root-support and sudo tests were skipped"

echo "== Windows tests under $(wine --version 2>/dev/null || echo wine)"
qh_wine_start "$build"
results="$build/windows-results"
rm -rf "$results" && mkdir -p "$results"
GTEST_OUTPUT="xml:$(winepath -w "$results")\\" \
    ctest --test-dir "$build/windows" -j 4 --output-on-failure --timeout 600 || failed=1
echo "Windows: $(cat "$results"/*.xml 2>/dev/null | grep -o '<testsuites tests="[0-9]*"' \
    | grep -o '[0-9]*' | awk '{n += $1} END {print n + 0}') GoogleTest cases ran under Wine"
scripts/cross-check.sh "$build" || failed=1
qh_wine_stop
# The Windows container tests reach the same engine through their stand-in programs.
qh_docker_stop
[ -z "${QH_DOCKER_SKIP:-}" ] || echo "== NOTE: $QH_DOCKER_SKIP; the container tests were skipped"

echo "== fuzz runs (${fuzz_seconds} s each)"
wait "$fuzz_pid" || failed=1
cat "$fuzz_log"

if [ "$failed" != 0 ]; then
    echo "SOME TESTS FAILED"
    exit 1
fi
echo "ALL TESTS PASSED (Linux, Windows under Wine, fuzz)"
