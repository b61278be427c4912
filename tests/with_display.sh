#!/bin/sh
# Runs a test binary on a private X server of its own, for the few host tests whose subject is a
# widget (a web view) and so needs a display.
set -eu
dir=$(mktemp -d /tmp/bd-display.XXXXXX)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$dir"' EXIT
# The server takes a free display number itself and writes it once it accepts connections, so
# servers started side by side never race for the same number.
Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$dir/display" 2>"$dir/log" &
server=$!
while [ ! -s "$dir/display" ]; do
  kill -0 "$server" 2>/dev/null || { cat "$dir/log" >&2; exit 1; }
  sleep 0.05
done
status=0
env DISPLAY=":$(cat "$dir/display")" NO_AT_BRIDGE=1 "$@" || status=$?
exit $status
