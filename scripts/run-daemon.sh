#!/usr/bin/env bash
# Builds quernhavend and starts it in the foreground for the user who runs this command, on a
# default local setup: the registry under the XDG state folder, the API socket in
# XDG_RUNTIME_DIR (or /run/user/<uid>). Extra arguments go to the daemon (see its usage line).
# Run as root, it installs missing packages, builds, and starts the daemon for the user who
# called sudo, or as root from a root shell. It never calls sudo itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/lib/setup.sh

build=${QH_BUILD_ROOT:-$root/build}/run

qh_install_packages
echo "== building quernhavend" >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQH_TESTS=OFF \
    -DQH_BENCH=OFF >/dev/null
cmake --build "$build" --target quernhavend -j "$(nproc)" >/dev/null
daemon="$build/daemon/quernhavend"

# The account the daemon runs as: the caller of sudo, else whoever runs this.
run_as=()
if [ "$(id -u)" = 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    user=$SUDO_USER
    uid=$(id -u "$user")
    home=$(getent passwd "$user" | cut -d: -f6)
    run_as=(setpriv --reuid="$uid" --regid="$(id -g "$user")" --init-groups
        env HOME="$home" USER="$user" LOGNAME="$user")
    # sudo's environment carries root's folders: the user's own XDG folders apply instead.
    unset XDG_STATE_HOME XDG_CACHE_HOME XDG_CONFIG_HOME
    [ "${XDG_RUNTIME_DIR:-}" = /run/user/0 ] && unset XDG_RUNTIME_DIR
else
    user=$(id -un)
    uid=$(id -u)
    home=$HOME
fi

# Root keeps the system locations (/run/quernhavend-api, /var/lib/quernhaven).
if [ "$uid" != 0 ]; then
    state=${XDG_STATE_HOME:-$home/.local/state}/quernhaven
    runtime=${XDG_RUNTIME_DIR:-/run/user/$uid}
    if [ ! -d "$runtime" ]; then
        if [ "$(id -u)" = 0 ]; then
            install -d -m 0700 -o "$uid" -g "$(id -g "$user")" "$runtime"
        else
            echo "The runtime folder $runtime does not exist; set XDG_RUNTIME_DIR to a" \
                "private folder of yours, or $(qh_as_root_hint)." >&2
            exit 1
        fi
    fi
    "${run_as[@]}" mkdir -p -m 0700 "$state"
    export XDG_RUNTIME_DIR=$runtime
    echo "== starting quernhavend for $user (registry in $state, socket" \
        "${QUERNHAVEND_API_SOCKET:-$runtime/quernhavend-api})" >&2
else
    echo "== starting quernhavend as root" >&2
fi
exec "${run_as[@]}" "$daemon" "$@"
