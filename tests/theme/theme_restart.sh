#!/usr/bin/env bash
# The theme switch on the installed program, driven from outside with real
# clicks and keys: declining the question ("Cancelar" with Enter, or Escape)
# changes nothing, and confirming writes the preference, starts a new instance
# that shows the other look, and ends the old one with exit code 0.
#
# Arguments: the installed portable folder, the preference value to start
# with ("none" for no file), the desktop's colour-scheme preference ("light"
# or "dark"), the look expected at start, the value the switch must write and
# the look expected after the restart.
source "$(dirname "$0")/../e2e/lib.sh"
e2e_setup "$1"
start_value=$2 desktop=$3 start_look=$4 written=$5 restarted_look=$6

program="$E2E_APP/korvela-downloader"
preference="$E2E_APP/darkmode.ini"
title="Korvela Downloader 1.7 - Halvorsoft"

# The desktop's preference, read by the style manager through GSettings.
export GSETTINGS_BACKEND=keyfile
unset ADW_DEBUG_COLOR_SCHEME ADW_DEBUG_HIGH_CONTRAST GTK_THEME
mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings"
scheme=default
[ "$desktop" = dark ] && scheme=prefer-dark
printf "[org/gnome/desktop/interface]\ncolor-scheme='%s'\n" "$scheme" > "$XDG_CONFIG_HOME/glib-2.0/settings/keyfile"

rm -f "$preference"
[ "$start_value" = none ] || printf '[window]\nwidth=800\n\n[darkmodesetting]\ndarkmode=%s\n' "$start_value" > "$preference"

# One pixel of a window as #RRGGBB.
pixel() {
  import -window "$1" -crop "1x1+$2+$3" -depth 8 txt:- 2>/dev/null | tail -n 1 | grep -o '#[0-9A-Fa-f]\{6\}' | head -n 1
}

# The look of the main window: the header's background beside the theme
# button, once the header is drawn (the "Únete ahora" button has the same
# fixed blue in both looks).
look_of() {
  local window=$1 hex=
  for _ in $(seq 1 200); do
    [ "$(pixel "$window" 800 44 | tr a-f A-F)" = "#3B5998" ] && break
    sleep 0.1
  done
  hex=$(pixel "$window" 410 40)
  [ -n "$hex" ] || { echo "unreadable"; return; }
  local level=$(( (16#${hex:1:2} + 16#${hex:3:2} + 16#${hex:5:2}) / 3 ))
  if [ "$level" -lt 128 ]; then echo dark; else echo light; fi
}

# The processes running the installed program, one id a line.
instances() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$program" ] && echo "${p#/proc/}"
  done
  return 0
}

# Clicks the header's theme button and waits for the question; prints its id.
ask() {
  xdotool mousemove --window "$1" 485 44 click 1
  local dialog
  for _ in $(seq 1 100); do
    dialog=$(xdotool search --onlyvisible --name '^Information$' 2>/dev/null | head -n 1 || true)
    [ -n "$dialog" ] && { echo "$dialog"; return 0; }
    sleep 0.1
  done
  return 1
}

wait_dialog_gone() {
  for _ in $(seq 1 100); do
    xdotool search --onlyvisible --name '^Information$' >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  return 1
}

snapshot() { [ -e "$preference" ] && cat "$preference" || echo "(no file)"; }

e2e_offline "$program" & E2E_PID=$!
window=$(e2e_wait_window "$title") || fail "the main window never appeared"
look=$(look_of "$window")
[ "$look" = "$start_look" ] || fail "started with the $look look, expected $start_look"
[ "$start_value" != none ] || [ ! -e "$preference" ] || fail "start-up created the preference file"
before=$(snapshot)

# Declining: Enter presses the default "Cancelar"; Escape dismisses.
for keys in Return Escape; do
  dialog=$(ask "$window") || fail "no question after clicking the theme button"
  xdotool windowfocus --sync "$dialog" 2>/dev/null || true
  xdotool key "$keys"
  wait_dialog_gone || fail "the question stayed open after $keys"
  [ "$(snapshot)" = "$before" ] || fail "$keys changed the preference file"
  kill -0 "$E2E_PID" 2>/dev/null || fail "$keys ended the program"
  [ "$(instances | wc -l)" -eq 1 ] || fail "$keys started another instance"
done

# Confirming: Shift+Tab moves from "Cancelar" to "Cambiar tema".
dialog=$(ask "$window") || fail "no question after clicking the theme button"
xdotool windowfocus --sync "$dialog" 2>/dev/null || true
xdotool key shift+Tab Return
old=$E2E_PID
e2e_wait_exit 30 || fail "the old instance did not end after confirming"
[ "$E2E_CODE" -eq 0 ] || fail "the old instance ended with exit code $E2E_CODE"
grep -qx "darkmode=$written" "$preference" || fail "the file does not hold darkmode=$written: $(snapshot)"
[ "$start_value" = none ] || grep -qx "width=800" "$preference" || fail "the other section was lost: $(snapshot)"

new=
for _ in $(seq 1 100); do
  new=$(instances | grep -vx "$old" | head -n 1 || true)
  [ -n "$new" ] && break
  sleep 0.1
done
[ -n "$new" ] || fail "no new instance was started"
# From here on the cleanup ends the new instance.
E2E_PID=$new
window=$(e2e_wait_window "$title") || fail "the new instance showed no window"
look=$(look_of "$window")
[ "$look" = "$restarted_look" ] || fail "restarted with the $look look, expected $restarted_look"

kill "$new"
for _ in $(seq 1 100); do kill -0 "$new" 2>/dev/null || break; sleep 0.1; done
E2E_PID=
echo "ok"
