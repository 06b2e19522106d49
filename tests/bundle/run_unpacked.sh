#!/usr/bin/env bash
# The archive unpacked into a folder of the user's choosing runs from there:
# started from another working folder, it shows its main window, loads the
# engine module beside it and nothing from the source or build tree, keeps
# its browser profile beside itself and ends with exit code 0.
# Arguments: ARCHIVE VERSION SOURCE_DIR BUILD_DIR
source "$(dirname "$0")/lib.sh"
bundle_setup "$1" "$2" "Downloaded programs/korvela-downloader-$2"
BUNDLE_TREES=("$3" "$4")

mkdir "$E2E_TMP/elsewhere"
cd "$E2E_TMP/elsewhere"
e2e_offline "$BUNDLE/korvela-downloader" & E2E_PID=$!
found=$(bundle_wait_main_window "$BUNDLE/korvela-downloader") || fail "the main window never appeared"
read -r window pid <<<"$found"
BUNDLE_PROGRAMS+=("$pid")
echo "main window $window of process $pid"

bundle_check_runs_from_bundle "$pid"
[ -d "$BUNDLE/CustomCache" ] || fail "no CustomCache folder beside the unpacked program"
[ -z "$(ls -A "$E2E_TMP/elsewhere")" ] || fail "the program wrote into its working folder: $(ls -A "$E2E_TMP/elsewhere")"

kill -TERM "$pid"
e2e_wait_exit 20 || fail "the program did not end after a termination request"
[ "$E2E_CODE" -eq 0 ] || fail "exit code $E2E_CODE"
echo "ok"
