#!/usr/bin/env bash
# Without the web engine and without any handler for web addresses: after the
# message the main window opens without a browser and lists the three lines.
source "$(dirname "$0")/lib.sh"
e2e_setup "$1"

e2e_without_engine "$E2E_APP/korvela-downloader" & E2E_PID=$!
message=$(e2e_wait_window "Korvela_Downloader" "$E2E_PID") || fail "the runtime message never appeared"
# The message as the user reads it, four inner quotes and the accent included.
e2e_expect_texts "$E2E_PID" "Korvela_Downloader" \
  'Se abrirá una web para descargar e instalar primero el "Evergreen Bootstrapper" o sino "Evergreen Standalone Installer"' \
  "OK"
sleep 0.3
e2e_press_return_in "$message" || fail "the runtime message could not be dismissed"
window=$(e2e_wait_window "Korvela Downloader 1.7 - Halvorsoft" "$E2E_PID") || fail "the main window never appeared"
kill -0 "$E2E_PID" || fail "the program ended"
[ ! -e "$E2E_APP/CustomCache" ] || fail "a browser profile was created without an engine"

# The loader's lines stand in a message over the main window; dismiss it,
# then close the program through File > close.
e2e_expect_texts "$E2E_PID" "" "WebView2 Runtime is not installed correctly.
Download and run the Evergreen Standalone Installer from 
https://developer.microsoft.com/en-us/microsoft-edge/webview2/#download-section
" "OK"
sleep 0.5
xdotool key Return
e2e_close_through_menu "$window"
e2e_wait_exit 20 || fail "the program did not end"
[ "$E2E_CODE" -eq 0 ] || fail "exit code $E2E_CODE"
echo "ok"
