#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   fuzz/run.sh [seconds per target] [target ...]
# Targets: version_text update_file theme_file download_name checksum_text signature mirror_lists
# (default: all).
# Findings (crash-*, timeout-*, leak-*) land in fuzz/findings/<target>/; the
# corpus grows in build-fuzz/corpus/<target>/ and is reused by the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${KORVELA_FUZZ_SECONDS:-60}}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(version_text update_file theme_file download_name checksum_text signature mirror_lists)
build=${KORVELA_FUZZ_BUILD_DIR:-build-fuzz}
cc=${CC:-clang-14}
cxx=${CXX:-clang++-14}
command -v "$cxx" >/dev/null || { echo "$cxx not found: apt-get install clang-14 libclang-rt-14-dev" >&2; exit 1; }

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DKORVELA_BUILD_FUZZ=ON -DKORVELA_BUILD_TESTS=OFF -DKORVELA_WERROR=ON >/dev/null
cmake --build "$build" --target korvela_fuzz_targets -j"${KORVELA_JOBS:-$(nproc)}"

status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  findings="fuzz/findings/$target"
  mkdir -p "$corpus" "$findings"
  seeds=()
  [ -d "fuzz/seeds/$target" ] && seeds=("fuzz/seeds/$target")
  echo "== $target: ${seconds}s"
  # -timeout: one input taking over 5 s counts as a hang; -rss_limit_mb keeps
  # a runaway allocation from taking the machine down.
  if ! "$build/fuzz/fuzz_$target" "$corpus" "${seeds[@]}" -max_total_time="$seconds" -timeout=5 \
       -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/" \
       2>"$build/fuzz_$target.log"; then
    echo "   FOUND a problem; see $build/fuzz_$target.log and $findings/" >&2
    grep -E 'ERROR|invariant|SUMMARY' "$build/fuzz_$target.log" | head -5 >&2 || true
    status=1
  else
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$build/fuzz_$target.log" | tail -1 || true
  fi
done
exit $status
