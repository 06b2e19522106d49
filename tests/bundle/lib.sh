# Shared steps of the release-archive tests. Each script gets the archive and
# the program's version, unpacks the archive into a temporary folder of its
# own and works there, with the desktop folders of tests/e2e/lib.sh.
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"

readonly APP_ID=com.halvorsoft.KorvelaDownloader

# bundle_setup ARCHIVE VERSION PLACE: unpacks ARCHIVE and moves its folder to
# $E2E_TMP/PLACE (any name a user might choose); sets BUNDLE to that folder.
bundle_setup() {
  local archive=$1 version=$2 place=$3 unpacked
  [ -f "$archive" ] || { echo "FAIL: no archive $archive" >&2; exit 1; }
  unpacked=$(mktemp -d /tmp/korvela-unpack-XXXXXX)
  tar -xzf "$archive" -C "$unpacked"
  [ -x "$unpacked/korvela-downloader-$version/korvela-downloader" ] || {
    rm -rf "$unpacked"
    echo "FAIL: the archive holds no folder korvela-downloader-$version with the program" >&2
    exit 1
  }
  e2e_setup "$unpacked/korvela-downloader-$version"
  rm -rf "$unpacked"
  trap 'bundle_cleanup' EXIT
  BUNDLE=$E2E_TMP/$place
  mkdir -p "$(dirname "$BUNDLE")"
  mv "$E2E_APP" "$BUNDLE"
  BUNDLE_TITLE="Korvela Downloader $version - Halvorsoft"
  BUNDLE_PROGRAMS=()
}

bundle_cleanup() {
  local pid
  for pid in "${BUNDLE_PROGRAMS[@]}"; do kill "$pid" 2>/dev/null || true; done
  e2e_cleanup
}

# bundle_wait_main_window PROGRAM: waits for a main window that belongs to a
# process running the executable PROGRAM (other tests may show windows of the
# same title meanwhile) and prints "WINDOW PID".
bundle_wait_main_window() {
  local program=$1 id pid
  for _ in $(seq 1 300); do
    for id in $(xdotool search --name "^${BUNDLE_TITLE}\$" 2>/dev/null || true); do
      pid=$(xdotool getwindowpid "$id" 2>/dev/null) || continue
      if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ]; then
        echo "$id $pid"
        return 0
      fi
    done
    sleep 0.1
  done
  return 1
}

# bundle_check_runs_from_bundle PID: the process maps the engine module from
# the unpacked folder and no file of the source or build tree.
bundle_check_runs_from_bundle() {
  local pid=$1 tree
  grep -qF "$BUNDLE/libkorvela-engine.so" "/proc/$pid/maps" ||
    fail "the engine module was not loaded from $BUNDLE"
  for tree in "${BUNDLE_TREES[@]}"; do
    if grep -F "$tree/" "/proc/$pid/maps"; then fail "the program maps files from $tree"; fi
  done
}

# Ends the program PID with a termination request, which closes its window
# the ordinary way, and waits until it is gone.
bundle_end_program() {
  local pid=$1
  kill -TERM "$pid"
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  fail "the program did not end after a termination request"
}
