# Shared by the benchmark scripts (sourced, never run): a scratch folder that goes away even while
# a child process still writes into it, and steps whose failure is told in one line.
# Set bench_name before sourcing; BENCH_VERBOSE=1 also prints a failed step's whole output.

# The script's own output, where a failure is told even from a step whose output goes to a file.
exec 3>&1

# The X server's settings for every benchmark that opens a window. -noreset: an X server that resets
# when its last client leaves refuses connections for a moment, and a program started then cannot
# open the display. -r: no key repeat, or a typed key that a busy machine keeps down past the
# server's repeat delay comes twice (see tests/e2e/run.sh).
bench_x_server="-screen 0 1280x900x24 -noreset -r"

# Caches that the web process writes as it goes, left behind in the scratch folder otherwise.
MESA_SHADER_CACHE_DISABLE=true
export MESA_SHADER_CACHE_DISABLE

# The web view's helper processes can outlive the program by a moment and still write into the
# folder: try again for a few seconds, and never let the clean-up fail the run.
bench_remove() {
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$1" 2>/dev/null && return 0
    sleep 0.5
  done
  rm -rf "$1" 2>/dev/null || echo "$bench_name: note: could not remove $1" >&2
  return 0
}

# Makes the scratch folder $scratch from a mktemp template and removes it when the script ends.
bench_scratch() {
  scratch=$(mktemp -d "$1") || { echo "$bench_name: failed (cannot make a scratch folder)" >&3; exit 1; }
  trap 'bench_remove "$scratch"' EXIT
  trap 'exit 130' INT TERM
}

# Runs one step with its output kept aside. On success the output is shown without the session
# bus's notices; on failure one line says which step failed and why, and the script ends.
bench_step() {
  what=$1
  shift
  log="$scratch/step.log"
  status=0
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    grep -v -e "^dbus-daemon\[" -e "SpiRegistry daemon" "$log" || true
    return 0
  fi
  [ -z "${BENCH_VERBOSE:-}" ] || cat "$log" >&2
  # A measuring script says itself what failed; otherwise the last line that reads like an error.
  line=$(grep "^$bench_name: failed" "$log" | tail -n 1)
  if [ -z "$line" ]; then
    reason=$(grep -v -e "^dbus-daemon\[" -e "SpiRegistry daemon" -e "^ *at " -e "^Node.js v" "$log" |
      grep -i -e "error" -e "fail" -e "cannot" -e "not found" | tail -n 1 | cut -c1-300)
    line="$bench_name: failed ($what: ${reason:-exited with status $status})"
  fi
  echo "$line" >&3
  exit 1
}
