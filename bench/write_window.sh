#!/bin/bash
# The GUI thread's longest stall while the window "Write to USB drive" writes
# an image to a loop device, raw and as .xz.
#
#   bash bench/write_window.sh [--size-mib N] [--runs N]
#
# Needs root (losetup). It builds korvela_bench_write_window in Release mode
# in KORVELA_BENCH_BUILD (build-bench beside this folder by default), makes
# an image of SIZE MiB (1024 by default) that compresses like a real one and
# its .xz, and a loop device over a file of its own under TMPDIR, detached at
# the end. Each of RUNS rounds (3 by default) writes the raw image, then the
# .xz, through the window under Xvfb and a D-Bus session of its own, and the
# medians are printed. Nothing here is run by the test suite, and nothing here
# asserts a time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${KORVELA_BENCH_BUILD:-$repo/build-bench}
size_mib=1024
runs=3
while (($#)); do
  case "$1" in
    --size-mib) size_mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "write_window.sh needs root for its loop device" >&2; exit 1; }
for tool in losetup xz python3 xvfb-run dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVELA_BUILD_TESTS=OFF -DKORVELA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target korvela_bench_write_window >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/korvela-write-window-XXXXXX")
loop=
cleanup() {
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT

# An image like a distribution's (bench/make_image.py).
python3 "$here/make_image.py" "$work/image.img" "$size_mib"
xz -T0 -k -6 "$work/image.img"
image_bytes=$(stat -c %s "$work/image.img")
truncate -s $((image_bytes + 64 * 1048576)) "$work/backing"
loop=$(losetup -f --show "$work/backing")
echo "image $((image_bytes / 1048576)) MiB, .xz $(($(stat -c %s "$work/image.img.xz") / 1048576)) MiB, loop device $loop"

field() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
window() {
  GDK_BACKEND=x11 NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
    "$build/bin/korvela_bench_write_window" "$1" "$loop" 2>/dev/null | grep '^outcome='
}
declare -a raw_stall raw_busy raw_idle raw_seconds xz_stall xz_busy xz_idle xz_seconds
for ((i = 1; i <= runs; i++)); do
  line=$(window "$work/image.img")
  echo "round $i raw: $line"
  raw_stall+=("$(field longest_stall_ms "$line")")
  raw_busy+=("$(field longest_busy_ms "$line")")
  raw_idle+=("$(field idle_stall_ms "$line")")
  raw_seconds+=("$(field seconds "$line")")
  line=$(window "$work/image.img.xz")
  echo "round $i xz: $line"
  xz_stall+=("$(field longest_stall_ms "$line")")
  xz_busy+=("$(field longest_busy_ms "$line")")
  xz_idle+=("$(field idle_stall_ms "$line")")
  xz_seconds+=("$(field seconds "$line")")
done
m() { printf '%s\n' "$@" | median; }
echo
echo "medians of $runs rounds, $((image_bytes / 1048576)) MiB image (stall: the longest gap between ticks;"
echo "busy: the GUI thread's own processor time in that gap's worst; idle: the longest gap before the write):"
echo "raw: stall $(m "${raw_stall[@]}") ms, busy $(m "${raw_busy[@]}") ms, idle $(m "${raw_idle[@]}") ms; write + verify + close $(m "${raw_seconds[@]}") s"
echo "xz:  stall $(m "${xz_stall[@]}") ms, busy $(m "${xz_busy[@]}") ms, idle $(m "${xz_idle[@]}") ms; write + verify + close $(m "${xz_seconds[@]}") s"
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
