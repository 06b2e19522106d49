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
# The headless tests once more under AddressSanitizer and UBSan, in a folder
# of their own; only their targets are built, which keeps the run short.
# KORVELA_SANITIZE_CORE=0 skips this step.
if [ "${KORVELA_SANITIZE_CORE:-1}" != 0 ]; then
  sanitize_build=${KORVELA_SANITIZE_BUILD_DIR:-$build-sanitize}
  cmake -S . -B "$sanitize_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVELA_WERROR=ON -DKORVELA_SANITIZE=ON \
    -DKORVELA_BUILD_TESTS=ON ${KORVELA_CMAKE_ARGS:-}
  cmake --build "$sanitize_build" -j"$(nproc)" --target korvela_headless_tests
  ctest --test-dir "$sanitize_build" -L core --output-on-failure -j"$(nproc)" --timeout 300
fi
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1600x1000x24" \
  dbus-run-session -- ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300 "$@"
