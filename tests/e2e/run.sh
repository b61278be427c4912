#!/bin/sh
# Runs the whole-program tests: a private X server, a private session bus and an unlocked
# keyring, as a desktop session would have. Arguments are test files (default: all).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
home=$(mktemp -d /tmp/bd-e2e-session.XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/run" && chmod 700 "$home/run"
if [ $# -eq 0 ]; then set -- "$here"/*.test.mjs; fi
rm -rf "$root/test-output/e2e"
mkdir -p "$root/test-output/e2e"
xvfb-run -a -s "-screen 0 1280x900x24" \
  env HOME="$home" XDG_DATA_HOME="$home/share" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" \
      XDG_RUNTIME_DIR="$home/run" NO_AT_BRIDGE=1 \
  dbus-run-session -- sh -c '
    printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec node --test --test-concurrency=1 --test-timeout=240000 "$@"' e2e "$@" 2>&1 \
  | grep -v -e "^dbus-daemon\[" -e "SpiRegistry daemon"
