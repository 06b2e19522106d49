#!/usr/bin/env bash
# Without the web engine: the message comes before any window, the runtime
# page goes to the default browser, and the program ends with exit code 0.
source "$(dirname "$0")/lib.sh"
e2e_setup "$1"
e2e_install_recording_browser

e2e_without_engine "$E2E_APP/korvela-downloader" & E2E_PID=$!
message=$(e2e_wait_window "Korvela_Downloader" "$E2E_PID") || fail "the runtime message never appeared"
if [ -n "$(e2e_find_windows "Korvela Downloader 1.7 - Halvorsoft" "$E2E_PID")" ]; then
  fail "the main window exists before the message was dismissed"
fi
sleep 0.3
e2e_press_return_in "$message" || fail "the runtime message could not be dismissed"
e2e_wait_exit 20 || fail "the program did not end after the runtime page was opened"
[ "$E2E_CODE" -eq 0 ] || fail "exit code $E2E_CODE"
for _ in $(seq 1 50); do [ -s "$E2E_RECORD" ] && break; sleep 0.1; done
opened=$(cat "$E2E_RECORD" 2>/dev/null || true)
[ "$opened" = "https://developer.microsoft.com/en-us/microsoft-edge/webview2/?form=MA13LH" ] ||
  fail "opened '$opened'"
[ ! -e "$E2E_APP/CustomCache" ] || fail "the engine was started although it is missing"
echo "ok"
