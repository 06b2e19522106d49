#!/usr/bin/env bash
# Runs the endurance program: 500 catalogue navigations and 50 downloads in
# the real window against a loopback server, under Xvfb, and prints the
# memory of the process tree before and after. KORVELA_ENDURANCE_NAVIGATIONS
# and KORVELA_ENDURANCE_DOWNLOADS change the counts.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
korvela_install_packages "${KORVELA_BUILD_PACKAGES[@]}" "${KORVELA_TEST_PACKAGES[@]}"
build=${KORVELA_BUILD_DIR:-build-test}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVELA_BUILD_TESTS=ON ${KORVELA_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)" --target korvela_endurance korvela_engine
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$build/bin/korvela_endurance" "$@"
