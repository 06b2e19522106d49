#!/bin/bash
# The memory a write takes above idle for each packing, and the speed of .xz
# against `xz -dc -T0 | dd`, on a loop device: the program's write job
# (korvela_bench_write, write_speed.cpp) for one image packed several ways.
#
#   bash bench/packed_memory.sh [--size-mib N] [--runs N] [--xz-memory-mib "M1 M2 ..."]
#
# Needs root (losetup). It builds korvela_bench_write in Release mode in
# KORVELA_BENCH_BUILD (build-bench beside this folder by default), makes an
# image of SIZE MiB (1024 by default, bench/make_image.py) and packs it as
#   xz -T0 -6 (blocks of 24 MiB, the usual .xz of a distribution),
#   xz -T0 -9 (blocks of 192 MiB with a 64 MiB dictionary: too large for
#              the threads of a small budget),
#   zstd -3 --long=27 (a 128 MiB window), gzip -6, bzip2 -9, zip -6,
# makes a loop device over a file of its own under TMPDIR, which it detaches
# at the end, and then, RUNS rounds (1 by default), in turns:
#   ours, for each packing (and for .xz -6 each --xz-memory-mib budget, the
#     program's default when none is given);
#   the reference for .xz -6: xz -dc -T0 | dd bs=4M iflag=fullblock oflag=direct conv=fsync.
# It prints every run: the write phase (to the end of the sync) and the peak
# resident memory above idle. Nothing here is run by the test suite, and
# nothing here asserts a time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${KORVELA_BENCH_BUILD:-$repo/build-bench}
size_mib=1024
runs=1
budgets=default
while (($#)); do
  case "$1" in
    --size-mib) size_mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --xz-memory-mib) budgets=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "packed_memory.sh needs root for its loop device" >&2; exit 1; }
for tool in losetup dd xz zstd gzip bzip2 zip python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVELA_BUILD_TESTS=OFF -DKORVELA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j3 --target korvela_bench_write >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/korvela-packed-bench-XXXXXX")
loop=
cleanup() {
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT

echo "making a ${size_mib} MiB image and its packings in $work"
python3 "$here/make_image.py" "$work/image.img" "$size_mib"
xz -T0 -6 -c "$work/image.img" >"$work/image.img.xz"
xz -T0 -9 -c "$work/image.img" >"$work/image-9.img.xz"
zstd -q -T0 -3 --long=27 -c "$work/image.img" >"$work/image.img.zst"
gzip -6 -c "$work/image.img" >"$work/image.img.gz"
bzip2 -9 -c "$work/image.img" >"$work/image.img.bz2"
(cd "$work" && zip -q -6 image.zip image.img)
image_bytes=$(stat -c %s "$work/image.img")
for f in image.img.xz image-9.img.xz image.img.zst image.img.gz image.img.bz2 image.zip; do
  echo "  $f: $(($(stat -c %s "$work/$f") / 1048576)) MiB"
done

truncate -s $((image_bytes + 64 * 1048576)) "$work/backing"
loop=$(losetup -f --show "$work/backing")
echo "loop device $loop over $work/backing"

now() { date +%s.%N; }
since() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.3f", a - b }'; }
field() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
ours() {
  local line
  line=$("$build/bin/korvela_bench_write" "$@")
  printf 'write phase %.2f s, memory above idle %s MiB\n' \
    "$(awk -v w="$(field writing_s "$line")" -v f="$(field finishing_s "$line")" 'BEGIN { print w + f }')" \
    "$(field peak_above_idle_mib "$line")"
}

for ((i = 1; i <= runs; i++)); do
  for budget in $budgets; do
    if [ "$budget" = default ]; then
      echo "round $i xz -6, ours (default budget): $(ours "$work/image.img.xz" "$loop")"
    else
      echo "round $i xz -6, ours (--xz-memory-mib $budget): $(ours "$work/image.img.xz" "$loop" --xz-memory-mib "$budget")"
    fi
  done
  start=$(now)
  xz -dc -T0 "$work/image.img.xz" | dd of="$loop" bs=4M iflag=fullblock oflag=direct conv=fsync status=none
  echo "round $i xz -6, reference: xz -dc -T0 | dd $(since "$start") s"
  for f in image-9.img.xz image.img.zst image.img.gz image.img.bz2 image.zip; do
    echo "round $i $f, ours: $(ours "$work/$f" "$loop")"
  done
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
