# A real systemd user manager for the test user, started by the test command.
#
# qh_systemd_user_start makes a runtime folder under a fresh temporary folder, gives the user a
# delegated cgroup of its own, and starts a session bus and `systemd --user` inside a private
# mount namespace in which /run/systemd/system exists (systemd checks it to believe it was
# booted with systemd; the machine's own /run is left alone). It exports QH_SYSTEMD_USER_RUNTIME
# (the manager's XDG_RUNTIME_DIR) and QH_SYSTEMD_USER_BUS (its session bus address). When the
# manager cannot start it exports QH_SYSTEMD_USER_SKIP with the reason and returns 1; tests that
# need it then skip with that reason. qh_systemd_user_stop ends it.

qh_systemd_user_fail() {
    export QH_SYSTEMD_USER_SKIP="the systemd user manager did not start: $1"
    echo "== $QH_SYSTEMD_USER_SKIP (tests that need it are skipped)" >&2
    [ -n "${qh_systemd_user_root:-}" ] && [ -f "$qh_systemd_user_root/manager.log" ] &&
        tail -20 "$qh_systemd_user_root/manager.log" >&2
    qh_systemd_user_stop
    return 1
}

# The user's own cgroup in every hierarchy systemd uses; the launching shell moves into it.
qh_systemd_user_cgroup() {
    local name=$1 slice=$2 dir
    for dir in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
        [ -e "$dir/cgroup.procs" ] || continue
        mkdir -p "$dir/$slice" && chown -R "$name" "$dir/$slice" || return 1
        # On a pure cgroup2 machine only the first existing hierarchy is the root.
        [ "$dir" = /sys/fs/cgroup ] && [ -e /sys/fs/cgroup/systemd ] && continue
    done
    return 0
}

qh_systemd_user_start() {
    unset QH_SYSTEMD_USER_SKIP QH_SYSTEMD_USER_RUNTIME QH_SYSTEMD_USER_BUS
    local user=${QH_TEST_USER:-}
    [ -n "$user" ] || { qh_systemd_user_fail "no test user"; return 1; }
    [ "$(id -u)" = 0 ] || { qh_systemd_user_fail "the test command does not run as root"; return 1; }
    local systemd_bin=/lib/systemd/systemd
    [ -x "$systemd_bin" ] || { qh_systemd_user_fail "$systemd_bin is missing"; return 1; }
    command -v dbus-daemon >/dev/null || { qh_systemd_user_fail "dbus-daemon is missing"; return 1; }
    qh_systemd_user_root=$(mktemp -d /tmp/qh-systemd-user.XXXXXX)
    chmod 0755 "$qh_systemd_user_root"
    local rt="$qh_systemd_user_root/run" home="$qh_systemd_user_root/home"
    mkdir -p "$rt" "$home"
    chown "$user:" "$rt" "$home"
    chmod 0700 "$rt"
    qh_systemd_user_slice="qh-test-$$-$(date +%s).slice"
    qh_systemd_user_cgroup "$user" "$qh_systemd_user_slice" ||
        { qh_systemd_user_fail "could not make a cgroup for $user"; return 1; }
    local slice=$qh_systemd_user_slice
    # The namespace's shell joins the cgroups, then drops to the user for the bus and manager.
    setsid unshare -m --propagation private sh -c '
        mount -t tmpfs -o mode=0755 tmpfs /run/systemd && mkdir -p /run/systemd/system || exit 1
        for dir in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
            [ -e "$dir/'"$slice"'/cgroup.procs" ] && echo $$ > "$dir/'"$slice"'/cgroup.procs"
        done
        exec setpriv --reuid="$0" --regid="$0" --init-groups env -i HOME="$1" USER="$0" \
            LOGNAME="$0" XDG_RUNTIME_DIR="$2" DBUS_SESSION_BUS_ADDRESS="unix:path=$2/bus" \
            PATH=/usr/sbin:/usr/bin:/sbin:/bin sh -c "
                dbus-daemon --session --address=unix:path=$2/bus --nofork --nopidfile &
                for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
                    [ -S $2/bus ] && break
                    sleep 0.1
                done
                exec $3 --user"
    ' "$user" "$home" "$rt" "$systemd_bin" >"$qh_systemd_user_root/manager.log" 2>&1 &
    qh_systemd_user_pid=$!
    local i
    for i in $(seq 1 100); do
        [ -S "$rt/systemd/private" ] && break
        kill -0 "$qh_systemd_user_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -S "$rt/systemd/private" ] ||
        { qh_systemd_user_fail "no manager socket at $rt/systemd/private"; return 1; }
    export QH_SYSTEMD_USER_RUNTIME=$rt QH_SYSTEMD_USER_BUS="unix:path=$rt/bus"
    echo "== systemd user manager for $user at $rt"
}

qh_systemd_user_stop() {
    if [ -n "${qh_systemd_user_pid:-}" ]; then
        # setsid made the namespace's shell a group leader; it became the manager, and the
        # session bus is in its group too.
        kill -TERM -- "-$qh_systemd_user_pid" 2>/dev/null || true
        local i
        for i in $(seq 1 50); do
            kill -0 "$qh_systemd_user_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL -- "-$qh_systemd_user_pid" 2>/dev/null || true
        wait "$qh_systemd_user_pid" 2>/dev/null || true
    fi
    if [ -n "${qh_systemd_user_slice:-}" ]; then
        local dir
        for dir in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
            [ -d "$dir/$qh_systemd_user_slice" ] || continue
            # Leaves first: systemd made child groups under the slice.
            find "$dir/$qh_systemd_user_slice" -depth -type d -exec rmdir {} \; 2>/dev/null || true
        done
    fi
    [ -z "${qh_systemd_user_root:-}" ] || rm -rf "$qh_systemd_user_root"
    unset qh_systemd_user_pid qh_systemd_user_slice qh_systemd_user_root
    unset QH_SYSTEMD_USER_RUNTIME QH_SYSTEMD_USER_BUS
}
