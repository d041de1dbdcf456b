#!/bin/sh
# The update server of the Windows host's tests and what it serves, made fresh for one run:
# a test CA in the prefix's "Root" store, the HTTPS server on 127.0.0.1:443 with a certificate
# for "localhost", sample programs signed by "Quern Test Signer" and by another signer, app
# archives, and tar.exe in the prefix's system32 relayed to the Linux tar.
#
#   update_fixture.sh start DIR STANDIN_EXE RELAY SAMPLE_EXE CERT_TOOL_EXE   (WINEPREFIX set)
#   update_fixture.sh stop DIR
set -eu
action=$1
dir=$2
here=$(cd "$(dirname "$0")" && pwd)

stop_pid() {
    if [ -f "$1" ]; then
        kill "$(cat "$1")" 2>/dev/null || true
        rm -f "$1"
    fi
}

if [ "$action" = stop ]; then
    stop_pid "$dir/server.pid"
    stop_pid "$dir/relay.pid"
    exit 0
fi

standin=$(realpath "$3") relay=$(realpath "$4") sample=$(realpath "$5") cert_tool=$(realpath "$6")
: "${WINEPREFIX:?the test prefix}"
stop_pid "$dir/server.pid"
stop_pid "$dir/relay.pid"
rm -rf "$dir"
mkdir -p "$dir/www/quern-haven/test" "$dir/www/quern-haven/apps/Drawer" "$dir/programs" "$dir/archives"
cd "$dir"
quiet() { "$@" >/dev/null 2>&1; }

ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
quiet openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj /CN=QuernHavenUpdateTestCA \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
quiet openssl req $ec -keyout server.key -out server.csr -subj /CN=localhost
quiet openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -out server.pem -extfile server.ext
for who in "Quern Test Signer:trusted" "Other Test Signer:other"; do
    name=${who%%:*} file=${who##*:}
    quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$file.key" -out "$file.pem" -days 2 \
        -subj "/CN=$name" -addext extendedKeyUsage=codeSigning
    quiet osslsigncode sign -certs "$file.pem" -key "$file.key" -in "$sample" -out "programs/$file.exe"
done
cp "$sample" programs/unsigned.exe
# One byte of the signed program's code changed after signing.
cp programs/trusted.exe programs/tampered.exe
printf '\001' | dd of=programs/tampered.exe bs=1 seek=1100 conv=notrunc 2>/dev/null

# App archives: Drawer/DrawerBackend.exe and a library beside it.
archive() { # NAME TOP MAIN LIBRARY [VERSION]
    rm -rf stage && mkdir -p "stage/$2"
    cp "programs/$3" "stage/$2/DrawerBackend.exe"
    cp "programs/$4" "stage/$2/helper.dll"
    if [ -n "${5:-}" ]; then printf '%s\n' "$5" > "stage/$2/version"; fi
    tar -czf "archives/$1.tar.gz" -C stage "$2"
}
archive good Drawer trusted.exe trusted.exe
archive tampered Drawer tampered.exe trusted.exe
archive unsigned-library Drawer trusted.exe unsigned.exe
archive other-top Other trusted.exe trusted.exe
archive versioned Drawer trusted.exe trusted.exe 1.2.3
rm -rf stage
cp archives/good.tar.gz www/quern-haven/apps/Drawer/windows-arm64.tar.gz

head -c 307200 /dev/urandom > www/quern-haven/test/big
head -c 128 /dev/zero | tr '\0' 'v' > www/quern-haven/test/text128
printf '1.2.3' > www/quern-haven/test/text
printf '1.2\0003' > www/quern-haven/test/text-nul

python3 "$here/update_server.py" www server.pem server.key requests.log 443 >server.err 2>&1 &
echo $! > server.pid
"$relay" --port-file relay.port --log tar.log --prefix "$WINEPREFIX" --idle-exit 1800 >/dev/null 2>&1 &
echo $! > relay.pid
cp "$standin" "$WINEPREFIX/drive_c/windows/system32/tar.exe"
WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wine "$cert_tool" add "Z:$dir/ca.pem"
tries=0
until python3 -c 'import socket; socket.create_connection(("127.0.0.1", 443), 1)' 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ] || ! kill -0 "$(cat server.pid)" 2>/dev/null; then
        echo "the update server did not start on 127.0.0.1:443" >&2
        cat server.err >&2
        exit 1
    fi
    sleep 0.1
done
until [ -s relay.port ]; do sleep 0.1; done
