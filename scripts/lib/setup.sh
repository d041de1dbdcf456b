# Set-up shared by the test and run commands: packages, Wine prefix.

qh_packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
    libbenchmark-dev libpng-dev zlib1g-dev libsodium-dev g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
    libz-mingw-w64-dev
    wine64 wine systemd systemd-container sudo dbus-daemon util-linux docker.io rootlesskit slirp4netns uidmap busybox-static)

# How to run this command as root: a fresh Debian machine has no sudo, so it is named only
# when it is installed. The commands themselves never call sudo.
qh_as_root_hint() {
    if command -v sudo >/dev/null 2>&1; then
        echo "run it as root, for example: sudo $0"
    else
        echo "run it as root, from a root shell (sudo is not installed)"
    fi
}

qh_install_packages() {
    local missing=()
    for p in "${qh_packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "missing packages: ${missing[*]}; to install them, $(qh_as_root_hint)" >&2
        return 1
    fi
    echo "== installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
}

qh_prepare_environment() {
    # Wine's optional runtimes would try the network; nothing else of Wine is wanted here.
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
}

qh_wine_start() {
    export WINEPREFIX="$1/wine-prefix"
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "== creating the Wine prefix"
        wineboot --init >/dev/null 2>&1 || true
        wineserver -w || true
    fi
}

qh_wine_stop() {
    wineserver -k 2>/dev/null || true
    # The prefixes that test binaries cloned for themselves (scripts/lib/wine-prefix-clone.sh).
    local prefix
    for prefix in "${WINEPREFIX%/wine-prefix}"/windows/wine-prefixes/*/; do
        [ -f "$prefix/system.reg" ] && WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
    done
}

# Programs under test that act as a user run as this unprivileged account with a temporary home.
qh_test_user_name=quernhaven-test

qh_ensure_test_user() {
    if [ "$(id -u)" != 0 ]; then
        export QH_TEST_USER=$(id -un)
        return 0
    fi
    id "$qh_test_user_name" >/dev/null 2>&1 || useradd -m -s /bin/sh "$qh_test_user_name"
    export QH_TEST_USER=$qh_test_user_name
}
