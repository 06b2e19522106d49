#!/usr/bin/env bash
# Runs one accessibility test script against the probe program. The test
# command turns the toolkit's accessibility bridge off for every other test;
# here it is the thing under test, so it is turned back on, and a D-Bus
# session of the test's own carries the accessibility bus and its registry.
set -euo pipefail
script=$1 probe=$2 engine=$3
if [ -z "${DISPLAY:-}" ]; then
  echo "no display: skipped"
  exit 77
fi
if ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
  echo "python3-pyatspi is not installed: skipped"
  exit 77
fi
unset NO_AT_BRIDGE
export GDK_BACKEND=x11 KORVELA_A11Y_PROBE=$probe KORVELA_A11Y_ENGINE=$engine
export PYTHONPATH="$(dirname "$0")${PYTHONPATH:+:$PYTHONPATH}"
# The accessibility bus's socket is named after the display
# (at-spi/bus_NUMBER), in XDG_RUNTIME_DIR or else in ~/.cache. This session
# shares the display with the test command's own session, whose bus would
# have the same path: when this one ended it would take the other's socket
# with it. A runtime folder of its own keeps them apart.
runtime=$(mktemp -d /tmp/korvela-a11y-runtime-XXXXXX)
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR=$runtime
status=0
dbus-run-session -- /usr/bin/python3 "$script" -v || status=$?
# The accessibility library under python now and then dies by a signal while
# a program it reads goes away (no traceback, no failed assertion): such a
# run, and only such a run, is made once more.
if [ "$status" -ge 128 ]; then
  echo "the test process died by signal $((status - 128)): running it once more"
  status=0
  dbus-run-session -- /usr/bin/python3 "$script" -v || status=$?
fi
exit "$status"
