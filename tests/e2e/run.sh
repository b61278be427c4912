#!/bin/sh
# Runs the whole-program tests, each file in a desktop session of its own: a private X server, a
# private session bus and an unlocked keyring. Arguments are test files (default: all). Files run
# E2E_JOBS at a time (default: three, four from eight cores): a file spends most of its time waiting
# on the program it drives, so even two cores carry three. Each file's output is printed whole when
# it ends. Before the files it times a start of the program on this machine (measure-start.mjs),
# unless E2E_START_MS gives it, and hands it to the files as E2E_START_MS (lib/pace.mjs).
#
# Lines at the top of a file can ask for more:
#   // e2e: own network   its own network namespace (see own_network below)
#   // e2e: long          it starts before the files without the line, so the run does not end
#                         waiting for one long file, and has twice the time of the others
#   // e2e: alone         it runs once the others are done, with nothing beside it: it times how
#                         soon the program answers, and other programs on the same cores would
#                         count against it
# E2E_PART=shared runs only the files without that line, E2E_PART=alone only those with it (keeping
# the screenshots of an earlier part); the default runs both.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
part=${E2E_PART:-all}
if [ $# -eq 0 ]; then set -- "$here"/*.test.mjs; fi
[ "$part" = alone ] || rm -rf "$root/test-output/e2e"
mkdir -p "$root/test-output/e2e"
cores=$(nproc 2>/dev/null || echo 1)
jobs_default=3
[ "$cores" -lt 8 ] || jobs_default=4
jobs=${E2E_JOBS:-$jobs_default}
state=$(mktemp -d /tmp/bd-e2e-run.XXXXXX)
trap 'rm -rf "$state"' EXIT
: >"$state/failed"

# A test file marked "// e2e: own network" runs, X server and buses included,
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

# Whether the file asks for this at its top.
marked() {
  head -n 5 "$1" | grep -q "^// e2e: $2\$"
}

# Runs a command in a desktop session of its own: a private X server (searched for from display
# number `number` on), a private session bus and an unlocked keyring, with $home as its home; inside
# the network namespace $inside names, if any.
in_session() {
  number=$1
  shift
  # Each file starts looking for a free X display at a number of its own, and runs of this script
  # side by side start in ranges of their own: xvfb-run's search for a free display is not safe
  # against another xvfb-run starting on the same number at the same moment. (-a must follow -n,
  # or it searches from xvfb-run's default instead.) -noreset: an X server that resets when its last
  # client leaves refuses connections for a moment, and a program started then cannot open the display.
  # -r: no key repeat. xdotool's key is down from its press to its release, and on a busy machine
  # xdotool or the server can be kept waiting in between past the server's repeat delay (660 ms):
  # the letter then comes twice or more, and a typed password is wrong.
  $inside xvfb-run -n $((1000 + ($$ % 90) * 100 + number)) -a -s "-screen 0 1280x900x24 -noreset -r" \
    env HOME="$home" XDG_DATA_HOME="$home/share" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" \
        XDG_RUNTIME_DIR="$home/run" NO_AT_BRIDGE=1 MESA_SHADER_CACHE_DISABLE=true \
    dbus-run-session -- sh -c '
      xdotool getdisplaygeometry >/dev/null || { echo "e2e: the X display $DISPLAY does not open"; exit 1; }
      printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      exec "$@"' e2e "$@"
}

# Runs one file; its output goes to the log given, a failure to the list of failed files.
run_file() {
  file=$1
  number=$2
  log=$3
  name=$(basename "$file")
  home=$(mktemp -d /tmp/bd-e2e-session.XXXXXX)
  mkdir -p "$home/run" && chmod 700 "$home/run"
  inside=""
  ns=""
  if marked "$file" 'own network'; then
    ns="bd-e2e-$$-$(basename "$file" .test.mjs)"
    if ! own_network "$ns" >/dev/null 2>&1; then
      echo "e2e: $name needs its own network namespace (run as root)" >"$log"
      ip netns del "$ns" 2>/dev/null
      echo "$name" >>"$state/failed"
      rm -rf "$home"
      return
    fi
    inside="ip netns exec $ns"
  fi
  # A long file makes many starts or locks of the program, which a busy machine slows as a whole:
  # it has twice the time.
  limit=$test_timeout
  if marked "$file" long; then limit=$((test_timeout * 2)); fi
  in_session "$number" node --test --test-concurrency=1 --test-timeout="$limit" "$file" >"$home/log" 2>&1
  status=$?
  grep -v -e "^dbus-daemon\[" -e "SpiRegistry daemon" "$home/log" >"$log"
  if [ $status -ne 0 ]; then
    echo "$name" >>"$state/failed"
    # What failed and what the file measured, for the summary at the end: the first lines of each
    # failure (not its stack) and the file's own diagnostics.
    {
      echo "e2e: in $name:"
      awk '/^ *not ok /{shown=1} /^ *stack: /{shown=0} /^ *(\.\.\.|---)$/{next} shown' "$log" | head -n 40
      grep -E '^ *# ' "$log" | grep -v -E '^ *# (Subtest|tests|suites|pass|fail|cancelled|skipped|todo|duration_ms)( |:|$)' | head -n 20
    } >"$state/$number.failure"
  fi
  [ -n "$ns" ] && ip netns del "$ns"
  rm -rf "$home"
}

# Prints the logs of finished files in the order they finished, each whole.
print_done() {
  for done in "$state"/*.done; do
    [ -e "$done" ] || continue
    cat "${done%.done}.log"
    rm -f "$done" "${done%.done}.log"
  done
}

# Starts a file once fewer than `limit` files run.
start() {
  file=$1
  limit=$2
  while [ "$(ls "$state" | grep -c '\.running$')" -ge "$limit" ]; do
    print_done
    sleep 1
  done
  index=$((index + 1))
  touch "$state/$index.running"
  (
    began=$(date +%s)
    run_file "$file" "$index" "$state/$index.log"
    echo "e2e: $(basename "$file") ended after $(($(date +%s) - began)) s" >>"$state/$index.log"
    mv "$state/$index.running" "$state/$index.done"
  ) &
}

long=""
others=""
alone=""
for file in "$@"; do
  if marked "$file" alone; then
    alone="$alone $file"
  elif marked "$file" long; then
    long="$long $file"
  else
    others="$others $file"
  fi
done

[ "$part" != alone ] || long="" others=""
[ "$part" != shared ] || alone=""

# How long a start of the program takes on this machine now, measured once before the files (unless
# E2E_START_MS gives it): the files' waits for the program allow for it (lib/pace.mjs), and so does
# the time a test may take, ten minutes on a quiet machine.
if [ -z "${E2E_START_MS:-}" ]; then
  home=$(mktemp -d /tmp/bd-e2e-session.XXXXXX)
  mkdir -p "$home/run" && chmod 700 "$home/run"
  inside=""
  E2E_START_MS=$(in_session 0 node "$here/measure-start.mjs" 2>"$state/start.log" | tail -n 1)
  rm -rf "$home"
  case "$E2E_START_MS" in
    '' | *[!0-9]*)
      echo "e2e: a start of the program could not be timed; the waits stay as on a quiet machine:"
      grep -v -e "^dbus-daemon\[" -e "SpiRegistry daemon" "$state/start.log" | tail -n 20
      E2E_START_MS=0
      ;;
  esac
fi
export E2E_START_MS
waits=$(node --input-type=module -e "import { allowFor, PACE } from '$here/lib/pace.mjs'; console.log(PACE.toFixed(2), allowFor(600000));")
test_timeout=${waits#* }
echo "e2e: a start of the program takes $E2E_START_MS ms here; the waits for it are ${waits% *} times those of a quiet machine"

index=0
for file in $long $others; do start "$file" "$jobs"; done
for file in $alone; do start "$file" 1; done
wait
print_done

failed=$(tr '\n' ' ' <"$state/failed")
if [ -n "$failed" ]; then
  cat "$state"/*.failure 2>/dev/null
  echo "e2e: failed: $failed"
  exit 1
fi
if [ "$part" = all ]; then echo "e2e: all passed"; else echo "e2e: all passed ($part part)"; fi
