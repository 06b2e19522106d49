#!/bin/bash
# SHA-256 speed: the program's file hasher against coreutils' sha256sum on
# the same file, and (with --verdict) the time from a large download's
# completion to its checksum verdict through the real engine.
#
#   bash bench/hash_speed.sh [--size-mib N] [--runs N] [--verdict] [--verdict-mib N]
#
# It builds korvela_bench_hash (and korvela_bench_verdict) in Release mode in
# KORVELA_BENCH_BUILD (build-bench beside this folder by default), writes a
# file of random bytes (2 GiB by default) in a temporary folder under
# TMPDIR, reads it once so both programs find it in the page cache, and then
# times the two programs in turns (ours, sha256sum, ours, ...), RUNS rounds
# (5 by default). It prints every run and the medians. Nothing here is run by
# the test suite, and nothing here asserts a time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${KORVELA_BENCH_BUILD:-$repo/build-bench}
size_mib=2048
runs=5
verdict=0
verdict_mib=2048
while (($#)); do
  case "$1" in
    --size-mib) size_mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --verdict) verdict=1; shift ;;
    --verdict-mib) verdict_mib=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

targets=(korvela_bench_hash)
((verdict)) && targets+=(korvela_bench_verdict korvela_engine)
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVELA_BUILD_TESTS=OFF -DKORVELA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target "${targets[@]}" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/korvela-hash-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
file=$work/image.bin
echo "writing ${size_mib} MiB of random bytes to $file"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$file"
cat "$file" >/dev/null

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ours=()
theirs=()
for ((i = 1; i <= runs; i++)); do
  start=$(now)
  read -r our_hex _ < <("$build/bin/korvela_bench_hash" "$file")
  ours+=("$(awk -v a="$(now)" -v b="$start" 'BEGIN { print a - b }')")
  start=$(now)
  read -r their_hex _ < <(sha256sum "$file")
  theirs+=("$(awk -v a="$(now)" -v b="$start" 'BEGIN { print a - b }')")
  if [[ "$our_hex" != "$their_hex" ]]; then
    echo "the digests differ: $our_hex against $their_hex" >&2
    exit 1
  fi
  printf 'round %d: ours %.3f s, sha256sum %.3f s\n' "$i" "${ours[-1]}" "${theirs[-1]}"
done
our_median=$(printf '%s\n' "${ours[@]}" | median)
their_median=$(printf '%s\n' "${theirs[@]}" | median)
printf 'median of %d (%d MiB, page cache warm): ours %.3f s (%.0f MiB/s), sha256sum %.3f s (%.0f MiB/s)\n' \
  "$runs" "$size_mib" "$our_median" "$(awk -v a="$size_mib" -v b="$our_median" 'BEGIN { print a / b }')" \
  "$their_median" "$(awk -v a="$size_mib" -v b="$their_median" 'BEGIN { print a / b }')"
echo "processor: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), sha_ni: $(grep -qw sha_ni /proc/cpuinfo && echo yes || echo no)"

if ((verdict)); then
  rm -f "$file"
  for ((i = 1; i <= runs; i++)); do
    mkdir -p "$work/run$i"
    xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- env GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
      "$build/bin/korvela_bench_verdict" "$verdict_mib" "$work/run$i" 2>/dev/null | grep '^size_mib='
    rm -rf "$work/run$i"
  done
fi
