#!/bin/bash
# Several USB drives from one read, on loop devices: the program's write
# service writing one image to DRIVES devices at once (one read and one
# unpacking, each drive its own write, sync and read-back) against DRIVES
# dd runs side by side and their read-backs through sha256sum.
#
#   bash bench/write_group.sh [--size-mib N] [--drives N] [--runs N]
#
# Needs root (losetup). It builds korvela_bench_write_group in Release mode
# in KORVELA_BENCH_BUILD (build-bench beside this folder by default), makes
# an image of SIZE MiB (1024 by default, bench/make_image.py) and DRIVES (3)
# loop devices over files of their own under TMPDIR, which it detaches at
# the end. Then RUNS rounds (1 by default) of:
#   ours: korvela_bench_write_group image /dev/loopA /dev/loopB ...
#   reference: dd if=image of=/dev/loopX bs=4M oflag=direct conv=fsync for
#              every device at once, then dd if=/dev/loopX iflag=direct bs=4M
#              count=... | sha256sum for every device at once
# and prints both times. Nothing here is run by the test suite, and nothing
# here asserts a time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${KORVELA_BENCH_BUILD:-$repo/build-bench}
size_mib=1024
drives=3
runs=1
while (($#)); do
  case "$1" in
    --size-mib) size_mib=$2; shift 2 ;;
    --drives) drives=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "write_group.sh needs root for its loop devices" >&2; exit 1; }
for tool in losetup dd sha256sum python3; do command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }; done

if [ -z "${KORVELA_BENCH_PREBUILT:-}" ]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVELA_BUILD_TESTS=OFF -DKORVELA_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j4 --target korvela_bench_write_group >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/korvela-group-bench-XXXXXX")
loops=()
cleanup() {
  for loop in "${loops[@]}"; do losetup -d "$loop" || true; done
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$here/make_image.py" "$work/image.img" "$size_mib"
image_bytes=$(stat -c %s "$work/image.img")
blocks=$(((image_bytes + 4194303) / 4194304))
for ((i = 0; i < drives; i++)); do
  truncate -s "$((size_mib + 4))M" "$work/drive$i"
  loops+=("$(losetup --find --show "$work/drive$i")")
done

for ((run = 1; run <= runs; run++)); do
  sync
  echo 3 >/proc/sys/vm/drop_caches
  start=$(date +%s.%N)
  pids=()
  for loop in "${loops[@]}"; do
    dd if="$work/image.img" of="$loop" bs=4M oflag=direct conv=fsync status=none &
    pids+=($!)
  done
  wait "${pids[@]}"
  pids=()
  for loop in "${loops[@]}"; do
    (dd if="$loop" iflag=direct bs=4M count="$blocks" status=none | sha256sum >/dev/null) &
    pids+=($!)
  done
  wait "${pids[@]}"
  reference=$(echo "$(date +%s.%N) - $start" | bc)
  sync
  echo 3 >/proc/sys/vm/drop_caches
  ours=$("$build/bin/korvela_bench_write_group" "$work/image.img" "${loops[@]}")
  echo "run $run: reference_s=$reference ours: $ours"
done
