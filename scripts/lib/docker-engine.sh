# A real rootless Docker engine for the tests, run as the unprivileged test user.
#
# qh_docker_start starts the engine with its runtime folder and data under a fresh temporary
# folder, makes a small base image from busybox-static and exports QH_DOCKER_HOST and
# QH_DOCKER_IMAGE. When the engine cannot start it exports QH_DOCKER_SKIP with the reason and
# returns 1; tests that need the engine then skip with that reason. qh_docker_stop ends it.

qh_docker_client=/usr/bin/docker # Debian's client: the newer one in /usr/local/bin wants Buildx
qh_docker_image_name=quernhaven-test-base:1

qh_docker_fail() {
    export QH_DOCKER_SKIP="the rootless Docker engine did not start: $1"
    unset QH_DOCKER_HOST QH_DOCKER_IMAGE
    echo "== $QH_DOCKER_SKIP (tests that need it are skipped)" >&2
    [ -n "${qh_docker_root:-}" ] && [ -f "$qh_docker_root/dockerd.log" ] &&
        tail -20 "$qh_docker_root/dockerd.log" >&2
    qh_docker_stop
    return 1
}

# Runs a command as the test user with the engine's environment.
qh_docker_as_user() {
    local ids=()
    [ "$(id -u)" = 0 ] && ids=(setpriv --reuid="$QH_TEST_USER" --regid="$QH_TEST_USER" --init-groups)
    "${ids[@]}" env -i HOME="$qh_docker_root/home" USER="$QH_TEST_USER" \
        XDG_RUNTIME_DIR="$qh_docker_root/run" \
        PATH=/usr/sbin:/usr/bin:/sbin:/bin DOCKER_HOST="unix://$qh_docker_root/run/docker.sock" "$@"
}

qh_docker_make_image() {
    local rootfs="$qh_docker_root/rootfs" name
    mkdir -p "$rootfs/bin" "$rootfs/etc" "$rootfs/tmp" "$rootfs/root" "$rootfs/run" \
        "$rootfs/usr/local/bin"
    chmod 1777 "$rootfs/tmp"
    cp /bin/busybox "$rootfs/bin/busybox"
    for name in $(/bin/busybox --list); do
        [ "$name" = busybox ] || ln -sf busybox "$rootfs/bin/$name"
    done
    printf 'root:x:0:0:root:/root:/bin/sh\n' >"$rootfs/etc/passwd"
    printf 'root:x:0:\n' >"$rootfs/etc/group"
    tar -C "$rootfs" -c . | qh_docker_as_user "$qh_docker_client" import - "$qh_docker_image_name" \
        >/dev/null || return 1
    # The public images that the daemon names, made locally (no image can be pulled here):
    # the same busybox root plus the small `install` that busybox lacks.
    # env and test live in /usr/bin there, where the daemon runs them by full path.
    mkdir -p "$rootfs/usr/bin"
    ln -sf /bin/busybox "$rootfs/usr/bin/env"
    ln -sf /bin/busybox "$rootfs/usr/bin/test"
    cat >"$rootfs/usr/bin/install" <<'INSTALL'
#!/bin/sh
# install [-d] [-m MODE] [-o OWNER] [-g GROUP] SOURCE... TARGET: the options the images use.
mode= dir= owner= group=
while [ $# -gt 0 ]; do
    case "$1" in
    -d) dir=1 ;;
    -m) mode=$2; shift ;;
    -o) owner=$2; shift ;;
    -g) group=$2; shift ;;
    --) shift; break ;;
    -*) ;;
    *) break ;;
    esac
    shift
done
set_attrs() {
    [ -z "$mode" ] || chmod "$mode" "$1" || exit 1
    [ -z "$owner" ] || chown "$owner" "$1" || exit 1
    [ -z "$group" ] || chgrp "$group" "$1" || exit 1
}
if [ -n "$dir" ]; then
    for d in "$@"; do mkdir -p "$d" && set_attrs "$d" || exit 1; done
    exit 0
fi
[ $# -ge 2 ] || { echo "install: missing destination" >&2; exit 1; }
eval target=\${$#}
while [ $# -gt 1 ]; do
    to=$target
    [ -d "$target" ] && to="$target/$(basename "$1")"
    cp "$1" "$to" && set_attrs "$to" || exit 1
    shift
done
INSTALL
    chmod 0755 "$rootfs/usr/bin/install"
    for name in debian:trixie alpine:3.22; do
        tar -C "$rootfs" -c . | qh_docker_as_user "$qh_docker_client" import - "$name" \
            >/dev/null || return 1
    done
}

qh_docker_start() {
    unset QH_DOCKER_SKIP
    qh_docker_pid=
    [ -x "$qh_docker_client" ] || { qh_docker_fail "$qh_docker_client is missing"; return 1; }
    [ -x /bin/busybox ] || { qh_docker_fail "busybox-static is missing"; return 1; }
    [ -n "${QH_TEST_USER:-}" ] || { qh_docker_fail "no test user"; return 1; }
    [ "$(id -u)" != 0 ] || chmod 0666 /dev/net/tun 2>/dev/null || true
    qh_docker_root=$(mktemp -d /tmp/qh-docker-XXXXXX)
    chmod 0711 "$qh_docker_root"
    mkdir -p "$qh_docker_root/run" "$qh_docker_root/home" "$qh_docker_root/data"
    chmod 0700 "$qh_docker_root/run" "$qh_docker_root/home" "$qh_docker_root/data"
    [ "$(id -u)" != 0 ] || chown "$QH_TEST_USER:" "$qh_docker_root/run" "$qh_docker_root/home" \
        "$qh_docker_root/data"
    echo "== starting a rootless Docker engine as $QH_TEST_USER in $qh_docker_root"
    # In a session of its own, so that stopping it reaches every process it started; the
    # session leader writes its id first and then becomes the engine's launcher.
    qh_docker_as_user setsid sh -c 'echo $$ >"$1/run/engine.pid"; shift; exec "$@"' sh \
        "$qh_docker_root" sh /usr/share/docker.io/contrib/dockerd-rootless.sh \
        --data-root "$qh_docker_root/data" >"$qh_docker_root/dockerd.log" 2>&1 &
    local i
    for i in $(seq 1 120); do
        [ -z "${qh_docker_pid:-}" ] && [ -s "$qh_docker_root/run/engine.pid" ] &&
            qh_docker_pid=$(cat "$qh_docker_root/run/engine.pid")
        qh_docker_as_user "$qh_docker_client" version --format '{{.Server.Version}}' \
            >/dev/null 2>&1 && break
        if [ -n "${qh_docker_pid:-}" ] && ! kill -0 "$qh_docker_pid" 2>/dev/null; then
            qh_docker_fail "the engine exited"
            return 1
        fi
        sleep 0.25
    done
    qh_docker_as_user "$qh_docker_client" info --format '{{.SecurityOptions}}' 2>/dev/null |
        grep -q 'name=rootless' ||
        { qh_docker_fail "no rootless engine on $qh_docker_root/run/docker.sock"; return 1; }
    qh_docker_make_image || { qh_docker_fail "the base image could not be made"; return 1; }
    export QH_DOCKER_HOST="unix://$qh_docker_root/run/docker.sock"
    export QH_DOCKER_IMAGE=$qh_docker_image_name
    export QH_DOCKER_CLIENT=$qh_docker_client
    qh_docker_rootful_start || true
    return 0
}

# A rootful engine beside the rootless one, for the tests that the daemon refuses it: run as
# root on a private socket (which the test user may use), without networking of its own.
# Exports QH_DOCKER_ROOTFUL_HOST when it answers; its absence only skips those tests.
qh_docker_rootful_start() {
    unset QH_DOCKER_ROOTFUL_HOST
    qh_docker_rootful_pid=
    [ "$(id -u)" = 0 ] && [ -x /usr/sbin/dockerd ] || return 1
    qh_docker_rootful_root=$(mktemp -d /tmp/qh-docker-rootful-XXXXXX)
    chmod 0711 "$qh_docker_rootful_root"
    local sock="$qh_docker_rootful_root/docker.sock" i
    setsid /usr/sbin/dockerd --data-root "$qh_docker_rootful_root/data" \
        --exec-root "$qh_docker_rootful_root/exec" --pidfile "$qh_docker_rootful_root/docker.pid" \
        -H "unix://$sock" --bridge none --iptables=false --ip-masq=false \
        >"$qh_docker_rootful_root/dockerd.log" 2>&1 &
    qh_docker_rootful_pid=$!
    for i in $(seq 1 80); do
        if [ -S "$sock" ] && DOCKER_HOST="unix://$sock" "$qh_docker_client" version >/dev/null 2>&1; then
            chmod 0666 "$sock"
            export QH_DOCKER_ROOTFUL_HOST="unix://$sock"
            return 0
        fi
        kill -0 "$qh_docker_rootful_pid" 2>/dev/null || break
        sleep 0.25
    done
    echo "== the rootful Docker engine did not start (its tests are skipped)" >&2
    qh_docker_rootful_stop
    return 1
}

qh_docker_rootful_stop() {
    if [ -n "${qh_docker_rootful_pid:-}" ]; then
        local i
        kill -TERM "$qh_docker_rootful_pid" 2>/dev/null || true
        for i in $(seq 1 40); do
            kill -0 "$qh_docker_rootful_pid" 2>/dev/null || break
            sleep 0.25
        done
        kill -KILL -- "-$qh_docker_rootful_pid" 2>/dev/null || true
        qh_docker_rootful_pid=
    fi
    if [ -n "${qh_docker_rootful_root:-}" ] && [ -d "$qh_docker_rootful_root" ]; then
        rm -rf "$qh_docker_rootful_root" 2>/dev/null || true
        qh_docker_rootful_root=
    fi
    unset QH_DOCKER_ROOTFUL_HOST
}

# The user namespace that the engine's launcher made; "" when it cannot be told apart from ours.
qh_docker_engine_ns() {
    local ns
    ns=$(readlink "/proc/$(cat "$qh_docker_root/run/docker.pid" 2>/dev/null)/ns/user" 2>/dev/null)
    [ "$ns" != "$(readlink /proc/self/ns/user)" ] && echo "$ns"
    return 0
}

# Ends every process in that namespace (by its id, checked again right before): containerd and
# its shims leave the launcher's session, and the shims are re-parented to init.
qh_docker_kill_ns() {
    local p i left
    [ -n "$1" ] || return 0
    for i in $(seq 1 20); do
        left=
        for p in /proc/[0-9]*; do
            [ "$(readlink "$p/ns/user" 2>/dev/null)" = "$1" ] || continue
            left=1
            kill -KILL "${p#/proc/}" 2>/dev/null || true
        done
        [ -z "$left" ] && return 0
        sleep 0.25
    done
}

qh_docker_stop() {
    qh_docker_rootful_stop
    if [ -n "${qh_docker_pid:-}" ]; then
        local i ns
        ns=$(qh_docker_engine_ns)
        # The engine runs in its own session: end the whole group that it started, then what
        # it started outside the group.
        kill -TERM "$qh_docker_pid" 2>/dev/null || true
        for i in $(seq 1 60); do
            kill -0 "$qh_docker_pid" 2>/dev/null || break
            sleep 0.25
        done
        kill -KILL -- "-$qh_docker_pid" 2>/dev/null || true
        qh_docker_kill_ns "$ns"
        qh_docker_pid=
    fi
    if [ -n "${qh_docker_root:-}" ] && [ -d "$qh_docker_root" ]; then
        rm -rf "$qh_docker_root" 2>/dev/null || true
        qh_docker_root=
    fi
}
