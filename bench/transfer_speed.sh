#!/bin/bash
# The program's own transfer against curl, both fetching the same files from
# nginx over HTTPS on loopback (a throw-away certificate), in turns.
#
#   bash bench/transfer_speed.sh [--sizes-gib 1,4] [--runs 3] [--load-wait SECONDS] [--json FILE]
#
# It installs nginx-light and curl from Debian when they are missing, builds
# korvela_bench_transfer in Release mode in KORVELA_BENCH_BUILD (build-bench
# beside this folder by default) and runs transfer_speed.py. Files and
# downloads live on /dev/shm, so the disk is not what is measured.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${KORVELA_BENCH_BUILD:-$repo/build-bench}

missing=()
for p in nginx-light curl openssl python3; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if ((${#missing[@]})); then
  echo "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVELA_BUILD_TESTS=OFF -DKORVELA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target korvela_bench_transfer

python3 "$here/transfer_speed.py" --bin "$build/bin/korvela_bench_transfer" "$@"
