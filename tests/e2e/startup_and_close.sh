#!/usr/bin/env bash
# The installed program starts, keeps its profile beside the executable, and
# File > "close" ends it with exit code 0.
source "$(dirname "$0")/lib.sh"
e2e_setup "$1"

e2e_offline "$E2E_APP/korvela-downloader" & E2E_PID=$!
window=$(e2e_wait_window "Korvela Downloader 1.7 - Halvorsoft" "$E2E_PID") || fail "the main window never appeared"
[ -d "$E2E_APP/CustomCache" ] || fail "no CustomCache folder beside the executable"

e2e_close_through_menu "$window"
e2e_wait_exit 20 || fail "the program did not end after File > close"
[ "$E2E_CODE" -eq 0 ] || fail "exit code $E2E_CODE"
echo "ok"
