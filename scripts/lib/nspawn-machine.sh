# A booted systemd machine for the tests of the system scope, root support and real sudo.
#
# qh_nspawn_start boots one systemd-nspawn machine from an overlay of this machine's own root:
# the upper layer is a tmpfs inside a private mount namespace (`unshare -m`), so nothing it
# changes reaches this machine's /etc, /run or /var. In it the test user has a password, a test
# sudoers rule asks for it every time (timestamp_timeout=0), and services the tests do not need
# are masked. A shared folder is bound at the same path inside and outside, and so, read-only,
# is every folder given to qh_nspawn_start (the tree and its build, wherever they are checked
# out: a machine mounts its own /tmp, so a checkout there would be hidden). Exports
# QH_NSPAWN_MACHINE_PID (the machine's init, for nsenter), QH_NSPAWN_SHARE and
# QH_NSPAWN_PASSWORD; when the machine cannot boot it exports QH_NSPAWN_SKIP with the reason
# and returns 1, and the tests that need it skip with that reason. qh_nspawn_stop ends it.

qh_nspawn_password=qh-sudo-test-1
qh_nspawn_masked="ssh postgresql docker containerd cron networking systemd-timesyncd
    e2scrub_reap systemd-networkd-wait-online apt-daily apt-daily-upgrade man-db dpkg-db-backup"

qh_nspawn_fail() {
    export QH_NSPAWN_SKIP="the systemd-nspawn test machine did not boot: $1"
    echo "== $QH_NSPAWN_SKIP (tests that need it are skipped)" >&2
    [ -n "${qh_nspawn_root:-}" ] && [ -f "$qh_nspawn_root/boot.log" ] &&
        tail -20 "$qh_nspawn_root/boot.log" >&2
    qh_nspawn_stop
    return 1
}

# Runs inside the private mount namespace: the overlay, the machine's changes, then the boot.
qh_nspawn_boot() {
    local root=$1 user=$2 password=$3 masked=$4 merged="$1/merged" unit folder
    shift 4
    local binds=("--bind=$root/share:$root/share")
    for folder in "$@"; do
        binds+=("--bind-ro=$folder:$folder")
    done
    mount -t tmpfs -o mode=0755 tmpfs "$root/layer" || return 1
    mkdir -p "$root/layer/upper" "$root/layer/work" "$merged"
    mount -t overlay overlay \
        -o "lowerdir=/,upperdir=$root/layer/upper,workdir=$root/layer/work" "$merged" || return 1
    for unit in $masked; do
        ln -sf /dev/null "$merged/etc/systemd/system/$unit.service"
        ln -sf /dev/null "$merged/etc/systemd/system/$unit.timer"
        ln -sf /dev/null "$merged/etc/systemd/system/$unit.socket"
    done
    rm -f "$merged"/etc/sudoers.d/* "$merged/etc/systemd/system/quernhavend."*
    printf '%s:%s\n' "$user" "$password" | chroot "$merged" chpasswd || return 1
    printf 'Defaults timestamp_timeout=0\n%s ALL=(ALL) ALL\n' "$user" \
        >"$merged/etc/sudoers.d/quernhaven-test"
    chmod 0440 "$merged/etc/sudoers.d/quernhaven-test"
    exec systemd-nspawn -q -D "$merged" --boot --register=no --keep-unit \
        --machine="qh-test-$$" "${binds[@]}" -- systemd.unit=basic.target
}

qh_nspawn_start() {
    unset QH_NSPAWN_SKIP QH_NSPAWN_MACHINE_PID QH_NSPAWN_SHARE QH_NSPAWN_PASSWORD
    local user=${QH_TEST_USER:-}
    [ -n "$user" ] || { qh_nspawn_fail "no test user"; return 1; }
    [ "$(id -u)" = 0 ] || { qh_nspawn_fail "the test command does not run as root"; return 1; }
    command -v systemd-nspawn >/dev/null || { qh_nspawn_fail "systemd-nspawn is missing"; return 1; }
    command -v sudo >/dev/null || { qh_nspawn_fail "sudo is missing"; return 1; }
    qh_nspawn_root=$(mktemp -d /tmp/qh-nspawn.XXXXXX)
    chmod 0755 "$qh_nspawn_root"
    mkdir -p "$qh_nspawn_root/layer" "$qh_nspawn_root/share"
    chmod 1777 "$qh_nspawn_root/share"
    setsid unshare -m --propagation private bash -c "$(declare -f qh_nspawn_boot); qh_nspawn_boot \"\$@\"" \
        qh_nspawn_boot "$qh_nspawn_root" "$user" "$qh_nspawn_password" "$qh_nspawn_masked" "$@" \
        >"$qh_nspawn_root/boot.log" 2>&1 </dev/null &
    qh_nspawn_pid=$!
    local i leader="" state=""
    for i in $(seq 1 300); do
        kill -0 "$qh_nspawn_pid" 2>/dev/null || break
        # systemd-nspawn's first child forks the machine's init and leaves: look again
        # until the child is systemd itself.
        leader=$(pgrep -P "$qh_nspawn_pid" | head -n 1)
        if [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ]; then
            state=$(nsenter -t "$leader" -a -- systemctl is-system-running 2>/dev/null)
            case $state in running | degraded) break ;; esac
        fi
        sleep 0.1
    done
    case $state in
    running | degraded) ;;
    *) qh_nspawn_fail "no booted machine (state: ${state:-none})"; return 1 ;;
    esac
    export QH_NSPAWN_MACHINE_PID=$leader QH_NSPAWN_SHARE="$qh_nspawn_root/share"
    export QH_NSPAWN_PASSWORD=$qh_nspawn_password
    echo "== systemd-nspawn test machine booted (init $leader)"
}

qh_nspawn_stop() {
    if [ -n "${qh_nspawn_pid:-}" ]; then
        # systemd-nspawn shuts the machine down on SIGTERM; the namespace and its mounts go
        # with the last process in it.
        kill -TERM "$qh_nspawn_pid" 2>/dev/null || true
        local i
        for i in $(seq 1 100); do
            kill -0 "$qh_nspawn_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL -- "-$qh_nspawn_pid" 2>/dev/null || true
        wait "$qh_nspawn_pid" 2>/dev/null || true
    fi
    [ -z "${qh_nspawn_root:-}" ] || rm -rf "$qh_nspawn_root"
    unset qh_nspawn_pid qh_nspawn_root
    unset QH_NSPAWN_MACHINE_PID QH_NSPAWN_SHARE QH_NSPAWN_PASSWORD
}
