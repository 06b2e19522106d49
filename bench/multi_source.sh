#!/bin/bash
# Several connections and mirrors against one connection: curl and aria2c
# fetching the same file from nginx servers on loopback over HTTPS, one held
# to 20 MiB/s per connection, one without a limit, and four mirrors of a
# metalink (8, 4, 1 MiB/s and one that stalls after 100 MiB).
#
#   bash bench/multi_source.sh [--size-mib 2048] [--mirror-size-mib MIB] [--runs 1]
#                              [--cases limited,unlimited,mirrors,flipped,flipped-middle] [--tools curl,aria2c,aria2c+sha256,ours]
#                              [--timeout SECONDS] [--load-wait SECONDS] [--json FILE]
#
# It installs nginx-light, curl and aria2 from Debian when they are missing,
# and builds korvela_bench_transfer (the program's own transfer, headless) in
# Release mode in KORVELA_BENCH_BUILD (build-bench beside this folder by
# default) for the program's column; KORVELA_BENCH_OURS=0 leaves it out.
# Files and downloads live on /dev/shm (about three times the file's size).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

missing=()
command -v nginx >/dev/null || missing+=(nginx-light)
for p in curl aria2 openssl python3; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if ((${#missing[@]})); then
  echo "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

repo=$(dirname "$here")
build=${KORVELA_BENCH_BUILD:-$repo/build-bench}
ours=()
if [[ ${KORVELA_BENCH_OURS:-1} != 0 ]]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVELA_BUILD_TESTS=OFF -DKORVELA_BUILD_BENCH=ON \
    "${launcher[@]}" >/dev/null
  cmake --build "$build" -j2 --target korvela_bench_transfer
  ours=(--ours "$build/bin/korvela_bench_transfer")
fi

python3 "$here/multi_source.py" "${ours[@]}" "$@"
