#!/usr/bin/env bash
# Takes the README's screenshots again, on a virtual X display of its own:
#
#   docs/screenshot.png        the main window after start-up
#   docs/screenshot-dark.png   the same in the dark look
#   docs/downloads-dialog.png  the downloads window with a running and a
#                              finished, verified download, the second one
#                              allowed from the keyboard
#   docs/offline-page.png      the page shown when the first page cannot be
#                              reached, on a machine without a network
#   docs/write-drive.png       the window "Write to USB drive" writing an
#                              image to a drive of the fake UDisks2 service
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
# Downloads folder of a home of the run's own, which the window names
# "~/Downloads" as it would on the user's machine.
export GSETTINGS_BACKEND=memory HOME=$E2E_TMP/home
mkdir -p "$HOME/Downloads"
printf 'XDG_DOWNLOAD_DIR="%s"\n' "$HOME/Downloads" >"$XDG_CONFIG_HOME/user-dirs.dirs"
# The pointer in a corner, away from anything that lights up under it.
xdotool mousemove 1599 999

# wait_report REPORT LOG: waits for the stage's REPORT line in LOG.
wait_report() {
  for _ in $(seq 1 300); do
    grep -qx "$1" "$2" && return 0
    sleep 0.1
  done
  fail "the stage never reported '$1'"
}

# shoot SCENE WINDOW_TITLE REPORT FILE [STEP]: starts the stage with SCENE,
# waits for the window, runs STEP (the user's part, if any; it sees $window
# and $log), waits for the stage's REPORT line, lets the window draw what it
# got and saves a picture of it to FILE.
shoot() {
  local scene=$1 window_title=$2 report=$3 file=$4 step=${5:-} window log=$E2E_TMP/$1.log
  "$E2E_APP/korvela-downloader" "$scene" >"$log" & E2E_PID=$!
  e2e_wait_window "$title" >/dev/null || fail "the main window never appeared"
  window=$(e2e_wait_window "$window_title") || fail "the window '$window_title' never appeared"
  [ -z "$step" ] || "$step"
  wait_report "$report" "$log"
  sleep 2
  import -window "$window" "$file.part.png"
  mv -f "$file.part.png" "$file"
  echo "wrote $file"
  kill -TERM "$E2E_PID"
  e2e_wait_exit 20 || fail "the program did not end"
}

# The page starts the short download without a click, so its row waits with
# "Allow" and "Block". The user's way there from the keyboard: Tab into the
# list, Down to the second row, Tab to its first button, Space. Then the
# window is made tall enough for the finished row's buttons and the result of
# its comparison, and a click on the empty end of the list takes away the
# keyboard's focus ring.
allow_the_short_download() {
  wait_report "asked for /files/debian-12-netinst.iso" "$log"
  sleep 1
  xdotool windowfocus --sync "$window" key Tab && sleep 0.3 && xdotool key Down && sleep 0.3 &&
    xdotool key Tab && sleep 0.3 && xdotool key space
  xdotool windowsize --sync "$window" 680 430 && sleep 1
  xdotool mousemove --window "$window" 340 425 click 1 mousemove 1599 999
  # Once it is in, the published SHA-256 pasted into its row and compared
  # (the stage serves over plain HTTP, where the program looks up no
  # checksum itself). The stage's file is its filler byte, "Z", throughout.
  wait_report "sent /files/debian-12-netinst.iso" "$log"
  sleep 2
  local published
  published=$(head -c 8400000 /dev/zero | tr '\0' 'Z' | sha256sum | cut -d' ' -f1)
  xdotool mousemove --window "$window" 280 316 click 1 && sleep 0.3
  xdotool type --delay 5 "$published" && sleep 0.3 && xdotool key Return
  xdotool mousemove --window "$window" 340 425 click 1 mousemove 1599 999
}

shoot main "$title" "served /download.php" "$output/screenshot.png"
# The dark look, as the program's own setting beside it chooses.
printf '[darkmodesetting]\ndarkmode=2\n' >"$E2E_APP/darkmode.ini"
shoot main "$title" "served /download.php" "$output/screenshot-dark.png"
rm -f "$E2E_APP/darkmode.ini"
# The long download keeps running while the short one is taken.
shoot downloads "Downloads" "sent /files/debian-12-netinst.iso" "$output/downloads-dialog.png" allow_the_short_download

# The first page at its real address, with the network taken away (a network
# namespace of its own, where root may make one; the display and the session
# bus are reached through their files).
offline=()
if unshare -n true 2>/dev/null; then offline=(unshare -n); fi
"${offline[@]}" "$E2E_APP/korvela-downloader" offline >"$E2E_TMP/offline.log" 2>&1 & E2E_PID=$!
window=$(e2e_wait_window "$title") || fail "the main window never appeared"
sleep 5
import -window "$window" "$output/offline-page.png.part.png"
mv -f "$output/offline-page.png.part.png" "$output/offline-page.png"
echo "wrote $output/offline-page.png"
kill -TERM "$E2E_PID"
e2e_wait_exit 20 || fail "the program did not end"

# The write window, opened from the keyboard as a user would (File > "Write
# image file to USB drive...", the image's path typed into the chooser, Enter
# on the first drive, "Erase and write"), against the tests' fake UDisks2
# service on a bus of its own, taken while it writes. The image and the drive
# are sparse files, so nothing large is stored.
exec 3< <(dbus-daemon --session --nofork --print-address=1)
drive_bus_pid=$!
read -r drive_bus <&3
/usr/bin/python3 tests/support/fake_udisks.py --address "$drive_bus" >"$E2E_TMP/fake.log" &
fake_pid=$!
# The bus and the fake go with the script, also when a step fails.
trap 'kill "$fake_pid" "$drive_bus_pid" 2>/dev/null; e2e_cleanup' EXIT
for _ in $(seq 1 100); do grep -q ready "$E2E_TMP/fake.log" && break; sleep 0.1; done
image=$HOME/Downloads/debian-12.8.0-amd64-DVD-1.iso
truncate -s 3900000000 "$image"
truncate -s 32000000000 "$E2E_TMP/stick"
add_drive() {
  gdbus call --address "$drive_bus" --dest org.freedesktop.UDisks2 --object-path /org/korvela/FakeUDisks \
    --method org.korvela.FakeUDisks.AddDrive "$1" "{'Vendor': <'$2'>, 'Model': <'$3'>, 'Size': <uint64 $4>}" \
    "{'Device': <'/dev/$1'>, 'Target': <'$E2E_TMP/stick'>}" >/dev/null
}
add_drive sdb SanDisk Ultra 32000000000
add_drive sdc Kingston "DataTraveler 3.0" 15500000000
DBUS_SYSTEM_BUS_ADDRESS=$drive_bus "$E2E_APP/korvela-downloader" main >"$E2E_TMP/write.log" & E2E_PID=$!
main_window=$(e2e_wait_window "$title") || fail "the main window never appeared"
sleep 2
xdotool windowfocus --sync "$main_window" key F10 && sleep 0.5 && xdotool key Down && sleep 0.3 && xdotool key Return
chooser=$(e2e_wait_window "Choose the image to write") || fail "the file chooser never appeared"
xdotool windowfocus --sync "$chooser" key ctrl+l && sleep 0.3
xdotool type --delay 20 "$image" && sleep 0.5 && xdotool key Return
window=$(e2e_wait_window "Write to USB drive") || fail "the window 'Write to USB drive' never appeared"
sleep 1
xdotool windowfocus --sync "$window" key Return
question=$(e2e_wait_window "Erase the drive\\?") || fail "Enter on the drive asked nothing"
xdotool windowfocus --sync "$question" key Tab && sleep 0.3 && xdotool key Return
sleep 2.5
import -window "$window" "$output/write-drive.png.part.png"
mv -f "$output/write-drive.png.part.png" "$output/write-drive.png"
echo "wrote $output/write-drive.png"
kill -TERM "$E2E_PID"
e2e_wait_exit 20 || fail "the program did not end"
