#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test
# headless: one virtual X display and one D-Bus session for the whole run.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
korvela_install_packages "${KORVELA_BUILD_PACKAGES[@]}" "${KORVELA_TEST_PACKAGES[@]}"
build=${KORVELA_BUILD_DIR:-build-test}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVELA_WERROR=ON -DKORVELA_BUILD_TESTS=ON \
  ${KORVELA_CMAKE_ARGS:-}
cmake --build "$build" -j"$(nproc)"
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1600x1000x24" \
  dbus-run-session -- ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300 "$@"
