#!/usr/bin/env bash
# Folders whose path no launcher can start the program from: the installer
# says why, ends with an error and writes nothing. A percent sign is among
# them because GLib looks for the program before it reads "%%" as "%".
# Arguments: ARCHIVE VERSION
source "$(dirname "$0")/lib.sh"
bundle_setup "$1" "$2" "korvela-downloader-$2"
before=$(cd "$XDG_DATA_HOME" && find . | sort)

for place in "100% mine" $'two\nlines' $'latin1 \xe9t\xe9'; do
  mv "$BUNDLE" "$E2E_TMP/$place"
  BUNDLE=$E2E_TMP/$place
  if message=$("$BUNDLE/install-desktop-entry.sh" 2>&1); then fail "installed from '$place'"; fi
  grep -q "move the folder" <<<"$message" || fail "no reason given for '$place': $message"
  after=$(cd "$XDG_DATA_HOME" && find . | sort)
  [ "$after" = "$before" ] || fail "wrote files for '$place': $after"
done
echo "ok"
