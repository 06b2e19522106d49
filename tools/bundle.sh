#!/usr/bin/env bash
# Builds the release archive from a build folder whose program is built:
#
#   tools/bundle.sh BUILD_DIR [OUTPUT_DIR]
#
# (or `cmake --build BUILD_DIR --target korvela_bundle`, which builds the
# program first). The archive, OUTPUT_DIR/korvela-downloader-VERSION-linux-ARCH.tar.gz
# (OUTPUT_DIR defaults to BUILD_DIR/bundle), unpacks to one folder
# korvela-downloader-VERSION holding
#
#   korvela-downloader, libkorvela-engine.so   the program and its engine module
#   keys/                                      the vendors' signing keys that downloads are checked against
#   install-desktop-entry.sh                   adds it to the user's launcher (--remove takes it out)
#   share/applications/, share/metainfo/       the desktop entry and the software-centre description
#   share/icons/hicolor/                       the icon as SVG and as PNGs in the usual sizes
#
# The program keeps its settings and browser profile beside itself, so the
# folder runs from wherever it is unpacked, as long as that place is writable.
# The last line of the output is the archive's path.
set -euo pipefail

fail() {
  echo "bundle.sh: $*" >&2
  exit 1
}

[ $# -ge 1 ] && [ $# -le 2 ] || fail "usage: bundle.sh BUILD_DIR [OUTPUT_DIR]"
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(cd "$1" && pwd)
output_dir=${2:-$build_dir/bundle}
readonly app_id=com.halvorsoft.KorvelaDownloader
readonly icon_sizes=(16 24 32 48 64 128 256)

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
[ -n "$version" ] || fail "$build_dir is no configured build folder"
[ -x "$build_dir/bin/korvela-downloader" ] || fail "the program is not built in $build_dir"
command -v rsvg-convert >/dev/null || fail "rsvg-convert is needed to draw the icons (Debian package librsvg2-bin)"

name=korvela-downloader-$version
stage=$(mktemp -d "${TMPDIR:-/tmp}/korvela-bundle-XXXXXX")
trap 'rm -rf "$stage"' EXIT
top=$stage/$name

# The program and the engine module exactly as `cmake --install` lays them
# out, without their debugging symbols.
cmake --install "$build_dir" --prefix "$top" --strip >/dev/null
[ -x "$top/korvela-downloader" ] && [ -f "$top/libkorvela-engine.so" ] ||
  fail "cmake --install did not lay out the program and its engine module"

desktop_data=$source_dir/data/desktop
install -D -m 644 "$desktop_data/$app_id.desktop" "$top/share/applications/$app_id.desktop"
install -D -m 644 "$desktop_data/$app_id.metainfo.xml" "$top/share/metainfo/$app_id.metainfo.xml"
install -D -m 644 "$desktop_data/$app_id.svg" "$top/share/icons/hicolor/scalable/apps/$app_id.svg"
for size in "${icon_sizes[@]}"; do
  mkdir -p "$top/share/icons/hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" -o "$top/share/icons/hicolor/${size}x${size}/apps/$app_id.png" \
    "$desktop_data/$app_id.svg"
done
install -m 755 "$source_dir/tools/install-desktop-entry.sh" "$top/install-desktop-entry.sh"

mkdir -p "$output_dir"
archive=$output_dir/$name-linux-$(uname -m).tar.gz
# Owner and order fixed, so that unpacking gives the same files for everyone.
tar --sort=name --owner=0 --group=0 --numeric-owner -C "$stage" -czf "$archive.part" "$name"
mv -f "$archive.part" "$archive"
echo "$archive"
