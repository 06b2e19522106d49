#!/bin/bash
# Writing an image to a USB drive, on a loop device: the program's write job
# (write, sync and read-back) against the commands a careful user would type.
#
#   bash bench/write_speed.sh [--size-mib N] [--runs N] [--direct-io] [--xz-threads N] [--xz-memory-mib N]
#
# Needs root (losetup). It builds korvela_bench_write in Release mode in
# KORVELA_BENCH_BUILD (build-bench beside this folder by default), makes an
# image of SIZE MiB (1024 by default) that compresses like a real one, its
# .xz (xz -T0), and a loop device over a file of its own under TMPDIR, which
# it detaches at the end. Then, RUNS rounds (3 by default), in turns:
#   raw, ours: korvela_bench_write image /dev/loopN
#   raw, reference: dd if=image of=/dev/loopN bs=4M oflag=direct conv=fsync, then
#                   dd if=/dev/loopN iflag=direct bs=4M count=... | sha256sum (whole 4 MiB
#                   blocks: the image's length rounded up, as SIZE MiB is)
#   xz, ours: korvela_bench_write image.xz /dev/loopN
#   xz, reference: xz -dc -T0 image.xz | dd of=/dev/loopN bs=4M iflag=fullblock oflag=direct conv=fsync
# and prints every run and the medians. --direct-io makes the loop device
# write its backing file with direct I/O (losetup --direct-io=on), closer to
# a real drive's pace. Nothing here is run by the test suite, and nothing
# here asserts a time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${KORVELA_BENCH_BUILD:-$repo/build-bench}
size_mib=1024
runs=3
direct_io=off
ours_args=()
while (($#)); do
  case "$1" in
    --size-mib) size_mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --direct-io) direct_io=on; shift ;;
    --xz-threads | --xz-memory-mib) ours_args+=("$1" "$2"); shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "write_speed.sh needs root for its loop device" >&2; exit 1; }
for tool in losetup dd xz sha256sum python3; do command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }; done

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVELA_BUILD_TESTS=OFF -DKORVELA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target korvela_bench_write >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/korvela-write-bench-XXXXXX")
loop=
cleanup() {
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT

# An image like a distribution's (bench/make_image.py).
echo "making a ${size_mib} MiB image and its .xz in $work"
python3 "$here/make_image.py" "$work/image.img" "$size_mib"
xz -T0 -k -6 "$work/image.img"
image_bytes=$(stat -c %s "$work/image.img")
echo "image $((image_bytes / 1048576)) MiB, .xz $(($(stat -c %s "$work/image.img.xz") / 1048576)) MiB"

truncate -s $((image_bytes + 64 * 1048576)) "$work/backing"
loop=$(losetup -f --show --direct-io="$direct_io" "$work/backing")
echo "loop device $loop (direct I/O $direct_io) over $work/backing"
blocks=$(((image_bytes + 4194303) / 4194304))

now() { date +%s.%N; }
since() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.3f", a - b }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

declare -a raw_ours raw_ref_write raw_ref_read raw_ours_write raw_ours_verify xz_ours xz_ref stall mem xz_stall xz_mem
for ((i = 1; i <= runs; i++)); do
  line=$("$build/bin/korvela_bench_write" "$work/image.img" "$loop" "${ours_args[@]}")
  echo "round $i raw ours: $line"
  raw_ours+=("$(awk -v w="$(field writing_s "$line")" -v f="$(field finishing_s "$line")" -v v="$(field verifying_s "$line")" 'BEGIN { print w + f + v }')")
  raw_ours_write+=("$(awk -v w="$(field writing_s "$line")" -v f="$(field finishing_s "$line")" 'BEGIN { print w + f }')")
  raw_ours_verify+=("$(field verifying_s "$line")")
  stall+=("$(field longest_stall_ms "$line")")
  mem+=("$(field peak_above_idle_mib "$line")")

  start=$(now)
  dd if="$work/image.img" of="$loop" bs=4M oflag=direct conv=fsync status=none
  raw_ref_write+=("$(since "$start")")
  start=$(now)
  dd if="$loop" iflag=direct bs=4M count="$blocks" status=none | sha256sum >/dev/null
  raw_ref_read+=("$(since "$start")")
  echo "round $i raw reference: dd write ${raw_ref_write[-1]} s, dd read | sha256sum ${raw_ref_read[-1]} s"

  line=$("$build/bin/korvela_bench_write" "$work/image.img.xz" "$loop" "${ours_args[@]}")
  echo "round $i xz ours: $line"
  xz_ours+=("$(awk -v w="$(field writing_s "$line")" -v f="$(field finishing_s "$line")" 'BEGIN { print w + f }')")
  xz_stall+=("$(field longest_stall_ms "$line")")
  xz_mem+=("$(field peak_above_idle_mib "$line")")

  start=$(now)
  xz -dc -T0 "$work/image.img.xz" | dd of="$loop" bs=4M iflag=fullblock oflag=direct conv=fsync status=none
  xz_ref+=("$(since "$start")")
  echo "round $i xz reference: xz -dc -T0 | dd ${xz_ref[-1]} s"
done

m() { printf '%s\n' "$@" | median; }
mib=$((image_bytes / 1048576))
raw_ref_total=$(awk -v a="$(m "${raw_ref_write[@]}")" -v b="$(m "${raw_ref_read[@]}")" 'BEGIN { print a + b }')
echo
echo "medians of $runs rounds, $mib MiB image, loop device direct I/O $direct_io:"
printf 'raw, write + read-back: ours %.2f s (write+sync %.2f, verify %.2f), reference %.2f s (dd %.2f + dd|sha256sum %.2f): ratio %.2f\n' \
  "$(m "${raw_ours[@]}")" "$(m "${raw_ours_write[@]}")" "$(m "${raw_ours_verify[@]}")" "$raw_ref_total" \
  "$(m "${raw_ref_write[@]}")" "$(m "${raw_ref_read[@]}")" \
  "$(awk -v o="$(m "${raw_ours[@]}")" -v r="$raw_ref_total" 'BEGIN { print r / o }')"
printf 'xz, write phase (to the end of the sync): ours %.2f s, xz -dc -T0 | dd %.2f s: ratio %.2f\n' \
  "$(m "${xz_ours[@]}")" "$(m "${xz_ref[@]}")" "$(awk -v o="$(m "${xz_ours[@]}")" -v r="$(m "${xz_ref[@]}")" 'BEGIN { print r / o }')"
printf 'memory above idle: raw %s MiB, xz %s MiB (medians); longest GUI stall: raw %s ms, xz %s ms\n' \
  "$(m "${mem[@]}")" "$(m "${xz_mem[@]}")" "$(m "${stall[@]}")" "$(m "${xz_stall[@]}")"
echo "ratio: the reference's time over ours (above 1: ours is faster); load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
