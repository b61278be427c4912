#!/bin/sh
# Runs a test binary inside a private D-Bus session with an unlocked GNOME Keyring, in a throw-away
# home, so the secret-store tests touch neither the user's keyring nor the machine's session.
# The keyring daemon ends by itself when the private bus closes.
set -eu
home=$(mktemp -d /tmp/bd-keyring.XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/run" && chmod 700 "$home/run"
# The variables are set before the bus starts, so services it activates use them too.
env HOME="$home" XDG_DATA_HOME="$home/share" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" \
  XDG_RUNTIME_DIR="$home/run" DISPLAY= \
  dbus-run-session -- sh -c 'printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' sh "$@"
