#!/bin/sh
# Signs the installer stand-in as "Quern Test Signer" for the update apply tests.
#
#   sign_installer.sh DIR INSTALLER_EXE
set -eu
dir=$1
rm -rf "$dir" && mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout signer.key -out signer.pem -days 2 \
    -subj "/CN=Quern Test Signer" -addext extendedKeyUsage=codeSigning >/dev/null 2>&1
osslsigncode sign -certs signer.pem -key signer.key -in "$2" -out installer.exe >/dev/null
