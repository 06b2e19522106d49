#!/usr/bin/env bash
# The archive is one folder named after the version, holding the program,
# its engine module, the vendors' signing keys, the desktop entry, the
# metainfo, the installer and the icon as SVG and as PNGs of the sizes their
# folders name; the program and the module find every library they link in
# the system, none in the build.
# Arguments: ARCHIVE VERSION BUILD_DIR
source "$(dirname "$0")/lib.sh"
archive=$1 version=$2 build_dir=$3

outside=$(tar -tzf "$archive" | grep -v "^korvela-downloader-$version/" || true)
[ -z "$outside" ] || fail "entries outside the folder korvela-downloader-$version: $outside"
bundle_setup "$archive" "$version" "korvela-downloader-$version"

for file in korvela-downloader libkorvela-engine.so install-desktop-entry.sh \
  "share/applications/$APP_ID.desktop" "share/metainfo/$APP_ID.metainfo.xml" \
  "share/icons/hicolor/scalable/apps/$APP_ID.svg"; do
  [ -f "$BUNDLE/$file" ] || fail "$file is missing"
done
[ -x "$BUNDLE/korvela-downloader" ] && [ -x "$BUNDLE/install-desktop-entry.sh" ] ||
  fail "the program or the installer is not executable"

# The vendors' signing keys, each beside its description, and nothing else
# in their folder (no test key ever ships).
keys=$(cd "$BUNDLE/keys" 2>/dev/null && ls | sort | tr '\n' ' ') || fail "no keys folder"
expected_keys="archlinux-iso.ini archlinux-iso.pgp debian-cd-2009.ini debian-cd-2009.pgp debian-cd-2011.ini "
expected_keys+="debian-cd-2011.pgp fedora-40-primary.ini fedora-40-primary.pgp fedora-41-primary.ini "
expected_keys+="fedora-41-primary.pgp fedora-42-primary.ini fedora-42-primary.pgp fedora-43-primary.ini "
expected_keys+="fedora-43-primary.pgp fedora-44-primary.ini fedora-44-primary.pgp manjaro-build-server.ini "
expected_keys+="manjaro-build-server.pgp mint-iso.ini mint-iso.pgp opensuse-project-2008.ini "
expected_keys+="opensuse-project-2008.pgp opensuse-tumbleweed-2022.ini opensuse-tumbleweed-2022.pgp "
expected_keys+="raspberrypi-downloads.ini raspberrypi-downloads.pgp systemrescue-fdupoux-2021.ini "
expected_keys+="systemrescue-fdupoux-2021.pgp ubuntu-cdimage-2012.ini ubuntu-cdimage-2012.pgp "
[ "$keys" = "$expected_keys" ] || fail "the keys folder holds: $keys"

for size in 16 24 32 48 64 128 256; do
  icon=$BUNDLE/share/icons/hicolor/${size}x${size}/apps/$APP_ID.png
  [ -f "$icon" ] || fail "no ${size}x${size} icon"
  drawn=$(identify -format '%wx%h' "$icon") || fail "the ${size}x${size} icon is no picture"
  [ "$drawn" = "${size}x${size}" ] || fail "the ${size}x${size} icon measures $drawn"
done

for binary in korvela-downloader libkorvela-engine.so; do
  libraries=$(ldd "$BUNDLE/$binary") || fail "ldd cannot read $binary"
  if grep -q "not found" <<<"$libraries"; then fail "$binary needs libraries that are not installed: $libraries"; fi
  if grep -qF "$build_dir" <<<"$libraries"; then fail "$binary takes libraries from the build tree: $libraries"; fi
  if readelf -d "$BUNDLE/$binary" | grep -E 'R(UN)?PATH' | grep -qF "$build_dir"; then
    fail "$binary keeps a search path into the build tree"
  fi
done
echo "ok"
