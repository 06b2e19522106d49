#!/usr/bin/env bash
# Installs what is missing, builds, installs a portable copy under
# build/portable and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
korvela_install_packages "${KORVELA_BUILD_PACKAGES[@]}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVELA_BUILD_TESTS=OFF
cmake --build build -j"$(nproc)"
cmake --install build --prefix build/portable
exec build/portable/korvela-downloader
