#!/bin/sh
# Unpacks the mipsel Boost and GoogleTest packages into a private sysroot.
# Multiarch installation of :mipsel -dev packages fails on Debian 12 (the
# security archive has no mipsel, so versions skew), so the .debs are
# downloaded and unpacked by hand.
set -eu
dest=${1:?usage: mipsel-sysroot.sh DEST}
if [ -f "$dest/.complete" ]; then exit 0; fi
if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
    dpkg --add-architecture mipsel
    apt-get update -q
fi
mkdir -p "$dest/debs"
# Absolute, since the packages are unpacked from inside the download folder.
dest=$(cd "$dest" && pwd)
cd "$dest/debs"
pkgs="libboost1.74-dev:mipsel libgtest-dev:mipsel"
for c in atomic chrono date-time filesystem serialization system thread; do
    pkgs="$pkgs libboost-$c-dev:mipsel libboost-$c-dev:mipsel"
    pkgs="$pkgs libboost-${c}1.74-dev:mipsel libboost-${c}1.74.0:mipsel"
done
# shellcheck disable=SC2086
apt-get download $(echo $pkgs | tr ' ' '\n' | sort -u)
for deb in ./*.deb; do dpkg -x "$deb" "$dest"; done
touch "$dest/.complete"
