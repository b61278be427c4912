#!/bin/sh
# Runs the whole-program tests, each file in a desktop session of its own: a private X server, a
# private session bus and an unlocked keyring. Arguments are test files (default: all).
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ $# -eq 0 ]; then set -- "$here"/*.test.mjs; fi
rm -rf "$root/test-output/e2e"
mkdir -p "$root/test-output/e2e"
failed=""
# A test file that starts with the line "// e2e: own network" runs, X server and buses included,
# in a network namespace made for it (root only): loopback and a pair of linked interfaces,
# hostif 10.213.7.1 and phoneif 10.213.7.2, so the program offers and the phone dials nothing
# but them.
own_network() {
  ns=$1
  ip netns add "$ns" &&
    ip -n "$ns" link set lo up &&
    ip -n "$ns" link add hostif type veth peer name phoneif &&
    ip -n "$ns" addr add 10.213.7.1/24 dev hostif &&
    ip -n "$ns" addr add 10.213.7.2/24 dev phoneif &&
    ip -n "$ns" link set hostif up &&
    ip -n "$ns" link set phoneif up
}
for file in "$@"; do
  home=$(mktemp -d /tmp/bd-e2e-session.XXXXXX)
  mkdir -p "$home/run" && chmod 700 "$home/run"
  inside=""
  ns=""
  if head -n 1 "$file" | grep -q '^// e2e: own network'; then
    ns="bd-e2e-$$-$(basename "$file" .test.mjs)"
    if ! own_network "$ns" >/dev/null 2>&1; then
      echo "e2e: $(basename "$file") needs its own network namespace (run as root)"
      ip netns del "$ns" 2>/dev/null
      failed="$failed $(basename "$file")"
      rm -rf "$home"
      continue
    fi
    inside="ip netns exec $ns"
  fi
  $inside xvfb-run -a -s "-screen 0 1280x900x24" \
    env HOME="$home" XDG_DATA_HOME="$home/share" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" \
        XDG_RUNTIME_DIR="$home/run" NO_AT_BRIDGE=1 MESA_SHADER_CACHE_DISABLE=true \
    dbus-run-session -- sh -c '
      printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      exec node --test --test-concurrency=1 --test-timeout=600000 "$1"' e2e "$file" >"$home/log" 2>&1
  status=$?
  grep -v -e "^dbus-daemon\[" -e "SpiRegistry daemon" "$home/log"
  [ $status -eq 0 ] || failed="$failed $(basename "$file")"
  [ -n "$ns" ] && ip netns del "$ns"
  rm -rf "$home"
done
if [ -n "$failed" ]; then
  echo "e2e: failed:$failed"
  exit 1
fi
echo "e2e: all passed"
