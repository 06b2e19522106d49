#!/bin/bash
# The write's readers against libarchive, unpacking to nowhere (no drive):
#
#   bash bench/unpack_speed.sh [--size-mib N]
#
# It builds korvela_bench_unpack (unpack_speed.cpp; needs libarchive-dev) in
# Release mode in KORVELA_BENCH_BUILD (build-bench beside this folder by
# default), makes an image of SIZE MiB (512 by default, bench/make_image.py)
# under TMPDIR and packs it with gzip -6 (one member), as several members
# (the image cut in 900 kB pieces, each packed, as pigz -i and pbzip2 write
# them), bzip2 -9 (one stream and several), zip -6, and each of those again
# with text after the packed data. Then it unpacks each file once with ours
# and once with libarchive and prints the times and whether each called
# the file sound. Nothing here is run by the test suite.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${KORVELA_BENCH_BUILD:-$repo/build-bench}
size_mib=512
while (($#)); do
  case "$1" in
    --size-mib) size_mib=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVELA_BUILD_TESTS=OFF -DKORVELA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j3 --target korvela_bench_unpack >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/korvela-unpack-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 "$here/make_image.py" "$work/image.img" "$size_mib"
gzip -6 -c "$work/image.img" >"$work/one.gz"
bzip2 -9 -c "$work/image.img" >"$work/one.bz2"
split -b 900000 -a 5 "$work/image.img" "$work/piece."
for p in "$work"/piece.*; do gzip -6 -c "$p"; done >"$work/members.gz"
for p in "$work"/piece.*; do bzip2 -9 -c "$p"; done >"$work/streams.bz2"
rm -f "$work"/piece.*
(cd "$work" && zip -q -6 image.zip image.img)
for f in one.gz members.gz one.bz2 streams.bz2; do
  cat "$work/$f" - <<<"text after the packed data" >"$work/junk-$f"
done
for f in one.gz members.gz one.bz2 streams.bz2 image.zip junk-one.gz junk-members.gz junk-one.bz2 junk-streams.bz2; do
  echo "$f ($(($(stat -c %s "$work/$f") / 1048576)) MiB packed, $size_mib MiB unpacked):"
  "$build/bin/korvela_bench_unpack" "$work/$f" | sed 's/^/  /'
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
