#!/bin/bash
# Runs the whole benchmark suite and writes bench/results.md (the table) and
# bench/results.json (every run).
#
#   bash bench/run.sh [--runs N] [--load-limit L] [--load-wait SECONDS] [--verify] [--floor-cairo]
#
# It installs the Debian packages it needs, builds the program and the
# benchmark programs in their own build folder (KORVELA_BENCH_BUILD, by
# default build-bench beside this folder) in Release mode, installs the
# program into a temporary folder and runs every measurement under Xvfb and a
# D-Bus session of its own.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${KORVELA_BENCH_BUILD:-$repo/build-bench}

packages=(nginx-light chromium xvfb xauth dbus curl python3 libx11-dev libxdamage-dev libxfixes-dev)
missing=()
for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if ((${#missing[@]})); then
  echo "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVELA_BUILD_TESTS=OFF -DKORVELA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target korvela-downloader korvela_engine korvela_bench_probe korvela_bench_floor \
  korvela_bench_paint_watch korvela_bench_marks korvela_keys

installed=$(mktemp -d /tmp/korvela-bench-install-XXXXXX)
trap 'rm -rf "$installed"' EXIT
cmake --install "$build" --prefix "$installed" >/dev/null

xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- \
  env GDK_BACKEND=x11 NO_AT_BRIDGE=1 python3 "$here/driver.py" --installed "$installed" --bench-bin "$build/bin" \
  --out "$here/results.md" --json "$here/results.json" "$@"
