# Shared steps of the end-to-end scripts. Each script gets the installed
# portable folder as its first argument and works on a copy of it.
set -euo pipefail

e2e_setup() {
  E2E_TMP=$(mktemp -d /tmp/korvela-e2e-XXXXXX)
  trap 'e2e_cleanup' EXIT
  cp -a "$1" "$E2E_TMP/app"
  E2E_APP="$E2E_TMP/app"
  # A desktop of our own: no default handlers unless a script adds one.
  export XDG_CONFIG_HOME="$E2E_TMP/config" XDG_DATA_HOME="$E2E_TMP/data"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications" "$E2E_TMP/share"
  for part in glib-2.0 icons mime themes fonts X11; do
    [ -e "/usr/share/$part" ] && ln -s "/usr/share/$part" "$E2E_TMP/share/$part"
  done
  export XDG_DATA_DIRS="$E2E_TMP/share"
  e2e_private_display
}

# A display of the script's own. Without a window manager every window opens
# at the same corner, so another test's window there would take this
# script's clicks and keys and hide the pixels it reads.
e2e_private_display() {
  command -v Xvfb >/dev/null || return 0
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$E2E_TMP/display" 2>/dev/null &
  E2E_XVFB=$!
  local _
  for _ in $(seq 1 100); do
    [ -s "$E2E_TMP/display" ] && break
    sleep 0.05
  done
  [ -s "$E2E_TMP/display" ] || fail "no display of our own could be started"
  export DISPLAY=":$(tr -d '[:space:]' < "$E2E_TMP/display")"
}

e2e_cleanup() {
  if [ -n "${E2E_PID:-}" ]; then
    # The program may run as a child of the unshare that started it; a
    # failed script must not leave it running (and holding ctest's output).
    local child
    for child in $(ps -o pid= --ppid "$E2E_PID" 2>/dev/null || true); do kill "$child" 2>/dev/null || true; done
    kill "$E2E_PID" 2>/dev/null || true
  fi
  [ -n "${E2E_XVFB:-}" ] && kill "$E2E_XVFB" 2>/dev/null
  rm -rf "$E2E_TMP"
}

fail() { echo "FAIL: $*" >&2; exit 1; }

# Installs a default web browser that only records the address it is given.
e2e_install_recording_browser() {
  E2E_RECORD="$E2E_TMP/opened.txt"
  cat > "$E2E_TMP/record-uri" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$1" >> "$E2E_RECORD"
SCRIPT
  chmod +x "$E2E_TMP/record-uri"
  cat > "$XDG_DATA_HOME/applications/recorder.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Recorder
Exec=$E2E_TMP/record-uri %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
DESKTOP
  cat > "$XDG_CONFIG_HOME/mimeapps.list" <<LIST
[Default Applications]
x-scheme-handler/http=recorder.desktop
x-scheme-handler/https=recorder.desktop
LIST
}

# True when process $1 is process $2 or one of its descendants.
e2e_in_family() {
  local pid=$1 family=$2
  while [ -n "$pid" ] && [ "$pid" -gt 1 ]; do
    [ "$pid" = "$family" ] && return 0
    pid=$(awk '{ print $4 }' "/proc/$pid/stat" 2>/dev/null) || return 1
  done
  return 1
}

# Prints the ids of the top-level windows whose title is exactly $1; with a
# process id $2, only those of that process and its descendants, since other
# tests may show windows of the same title at the same time.
e2e_find_windows() {
  local title=$1 family=${2:-} id
  for id in $(xdotool search --name "^${title}\$" 2>/dev/null || true); do
    if [ -z "$family" ] || e2e_in_family "$(xdotool getwindowpid "$id" 2>/dev/null || echo 0)" "$family"; then
      echo "$id"
    fi
  done
}

# Waits for a top-level window whose title is exactly $1 (of process $2 and
# its descendants, when given); prints its id.
e2e_wait_window() {
  local title=$1 family=${2:-} id
  for _ in $(seq 1 300); do
    id=$(e2e_find_windows "$title" "$family" | head -n 1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

# Waits for the program started last and sets E2E_CODE to its exit code;
# fails after $1 seconds. (It must not run in a subshell: only the shell that
# started the program can wait for it.)
e2e_wait_exit() {
  local seconds=${1:-20}
  for _ in $(seq 1 $((seconds * 10))); do
    if ! kill -0 "$E2E_PID" 2>/dev/null; then
      E2E_CODE=0
      wait "$E2E_PID" || E2E_CODE=$?
      E2E_PID=
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Runs the installed program cut off from every network but its own empty
# one (as root), so that its first page and its update check, which name
# real sites, send nothing anywhere.
e2e_offline() {
  if [ "$(id -u)" -eq 0 ]; then
    unshare -n "$@"
  else
    "$@"
  fi
}

# Runs a command offline in a private mount namespace in which the web
# engine's library reads as an empty file, as on a machine without the engine.
e2e_without_engine() {
  [ "$(id -u)" -eq 0 ] || { echo "needs root for a private mount namespace; skipped"; exit 77; }
  local library
  library=$(readlink -f /usr/lib/x86_64-linux-gnu/libwebkitgtk-6.0.so.4)
  unshare -m -n sh -c "mount --bind /dev/null '$library' && exec \"\$@\"" sh "$@"
}

# Presses Return in the window $1 until it is no longer on screen; fails
# after five tries. Another test's window may take the focus between the
# focus and the key, and the key then goes there.
e2e_press_return_in() {
  local window=$1
  for _ in 1 2 3 4 5; do
    xdotool windowfocus --sync "$window" 2>/dev/null || true
    xdotool key --window "$window" Return 2>/dev/null || true
    for _ in $(seq 1 20); do
      xwininfo -id "$window" 2>/dev/null | grep -q 'Map State: IsViewable' || return 0
      sleep 0.1
    done
  done
  return 1
}

# File > "close" on the window $1: F10 opens the menu bar's first menu, File,
# with "close" selected, and Return picks it.
e2e_close_through_menu() {
  local window=$1
  sleep 0.5
  xdotool windowfocus --sync "$window" || true
  xdotool key --window "$window" F10
  sleep 0.5
  xdotool key Return
}

# Fails unless the labels of the window titled $2 (exactly; it may be empty)
# of process $1 and its descendants read exactly the texts $3..., in order,
# as the accessibility bus reports them.
e2e_expect_texts() {
  local family=$1 title=$2 i
  shift 2
  local texts=() read
  read=$(mktemp "$E2E_TMP/texts-XXXXXX")
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/window_texts.py" "$family" "$title" > "$read" ||
    fail "the window '$title' could not be read"
  mapfile -d '' texts < "$read"
  [ ${#texts[@]} -eq $# ] || fail "the window '$title' holds ${#texts[@]} texts, not $#: ${texts[*]}"
  for ((i = 0; i < $#; i++)); do
    local want=${*:i+1:1}
    [ "${texts[i]}" = "$want" ] || fail "text $((i + 1)) of '$title' reads '${texts[i]}', not '$want'"
  done
}
