#!/usr/bin/env bash
# Takes the README's screenshots again, on a virtual X display of its own:
#
#   docs/screenshot.png        the main window after start-up
#   docs/downloads-dialog.png  the downloads window with a running and a
#                              finished download
#
#   bash tools/screenshots.sh [BUILD_DIR [OUTPUT_DIR]]
#
# BUILD_DIR defaults to build-test, OUTPUT_DIR (where the pictures go) to docs.
#
# The windows are the shipped program's (tests/bundle/screenshot_stage.cpp),
# with the first page and the update file served by a loopback server inside
# it, so nothing reaches the internet. Run it on demand after changing what
# the windows show; the tests do not run it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}
output=$(mkdir -p "${2:-docs}" && cd "${2:-docs}" && pwd)

if [ -z "${KORVELA_SCREENSHOTS_DISPLAY:-}" ]; then
  source tools/deps.sh
  korvela_install_packages "${KORVELA_BUILD_PACKAGES[@]}" "${KORVELA_TEST_PACKAGES[@]}"
  cmake -S . -B "$build" -DKORVELA_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target korvela_screenshot_stage korvela_engine
  export KORVELA_SCREENSHOTS_DISPLAY=1 GDK_BACKEND=x11 NO_AT_BRIDGE=1
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash "$0" "$build" "$output"
fi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
title="Korvela Downloader $version - Halvorsoft"
source tests/e2e/lib.sh

# The stage program and the engine module in a folder of their own, as an
# unpacked copy would be, so the browser profile and the settings written
# beside the program go away afterwards.
folder=$(mktemp -d /tmp/korvela-screenshots-XXXXXX)
cp "$build/tests/bundle/korvela_screenshot_stage" "$folder/korvela-downloader"
cp "$build/bin/libkorvela-engine.so" "$folder/"
e2e_setup "$folder"
rm -rf "$folder"
# The light look whatever this machine prefers, and downloads into the
# temporary folder.
export GSETTINGS_BACKEND=memory
mkdir -p "$E2E_TMP/Downloads"
printf 'XDG_DOWNLOAD_DIR="%s"\n' "$E2E_TMP/Downloads" >"$XDG_CONFIG_HOME/user-dirs.dirs"
# The pointer in a corner, away from anything that lights up under it.
xdotool mousemove 1599 999

# shoot SCENE WINDOW_TITLE REPORT FILE: starts the stage with SCENE, waits for
# the window and for the stage's REPORT line, lets the window draw what it
# got and saves a picture of it to FILE.
shoot() {
  local scene=$1 window_title=$2 report=$3 file=$4 window log=$E2E_TMP/$1.log
  "$E2E_APP/korvela-downloader" "$scene" >"$log" & E2E_PID=$!
  e2e_wait_window "$title" >/dev/null || fail "the main window never appeared"
  window=$(e2e_wait_window "$window_title") || fail "the window '$window_title' never appeared"
  for _ in $(seq 1 300); do
    grep -qx "$report" "$log" && break
    sleep 0.1
  done
  grep -qx "$report" "$log" || fail "the stage never reported '$report'"
  sleep 2
  import -window "$window" "$file.part.png"
  mv -f "$file.part.png" "$file"
  echo "wrote $file"
  kill -TERM "$E2E_PID"
  e2e_wait_exit 20 || fail "the program did not end"
}

shoot main "$title" "served /download.php" "$output/screenshot.png"
# The long download keeps running while the short one is taken.
shoot downloads "Downloads" "sent /files/debian-12-netinst.iso" "$output/downloads-dialog.png"
