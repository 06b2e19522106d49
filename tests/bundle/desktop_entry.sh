#!/usr/bin/env bash
# The installer in an unpacked folder whose path holds spaces and the
# characters a desktop entry must quote or escape: the entry it writes passes
# desktop-file-validate, GLib launches the unpacked program from it, and
# --remove takes out exactly what the installer wrote, leaving another
# application's entry and icon alone.
# Arguments: ARCHIVE VERSION SOURCE_DIR BUILD_DIR
source "$(dirname "$0")/lib.sh"
place=$'Apps & Tools/Korvela "1.7" for $HOME`s \\copy, it\'s (mine)'
bundle_setup "$1" "$2" "$place"
BUNDLE_TREES=("$3" "$4")
data=$XDG_DATA_HOME
installer=$BUNDLE/install-desktop-entry.sh

mkdir -p "$data/applications" "$data/icons/hicolor/48x48/apps"
printf '[Desktop Entry]\nType=Application\nName=Other\nExec=other\n' >"$data/applications/other.desktop"
cp "$BUNDLE/share/icons/hicolor/48x48/apps/$APP_ID.png" "$data/icons/hicolor/48x48/apps/other.png"
before=$(cd "$data" && find . | sort)

cd "$E2E_TMP"
"$installer" || fail "the installer failed"
entry=$data/applications/$APP_ID.desktop
[ -f "$entry" ] || fail "no desktop entry $entry"
remarks=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $remarks"
[ -z "$remarks" ] || fail "desktop-file-validate: $remarks"
grep -qx "Icon=$APP_ID" "$entry" || fail "the entry's icon is not $APP_ID"
for size in 16x16 24x24 32x32 48x48 64x64 128x128 256x256 scalable; do
  cmp -s "$BUNDLE"/share/icons/hicolor/$size/apps/$APP_ID.* "$data"/icons/hicolor/$size/apps/$APP_ID.* ||
    fail "the $size icon was not installed"
done

# GLib reads the entry as a launcher does (TryExec, then Exec unquoted and
# unescaped) and starts what it names.
e2e_offline gio launch "$entry" || fail "gio cannot launch $entry"
found=$(bundle_wait_main_window "$BUNDLE/korvela-downloader") ||
  fail "the entry did not start $BUNDLE/korvela-downloader; it says $(grep '^Exec=' "$entry")"
read -r window pid <<<"$found"
BUNDLE_PROGRAMS+=("$pid")
echo "main window $window of process $pid"
bundle_check_runs_from_bundle "$pid"
bundle_end_program "$pid"

# Installing once more, as after unpacking a new release in the same place,
# still leaves one set of files for --remove to take out.
"$installer" >/dev/null || fail "the second installation failed"
"$installer" --remove || fail "--remove failed"
after=$(cd "$data" && find . | sort)
[ "$after" = "$before" ] || fail "the data folder differs after --remove: $(diff <(echo "$before") <(echo "$after"))"
"$installer" --remove >/dev/null || fail "--remove with nothing installed failed"
echo "ok"
