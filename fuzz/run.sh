#!/bin/sh
# Runs fuzz targets of a fuzz build: first every kept crash input of a target once (a regression
# case must stay fixed), then fuzzing for the given seconds from its seeds and the corpus grown by
# earlier runs. A new crash input is kept in fuzz/regressions/<target>/ and fails the run.
#   fuzz/run.sh <build dir> <seconds> [target...]   (default: every target of the build)
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=$2
shift 2
if [ $# -eq 0 ]; then set -- $(cat "$build/fuzz-targets.txt"); fi
# A symbolizer of the same LLVM when there is one: readable stacks in reports.
for symbolizer in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$symbolizer" >/dev/null 2>&1; then
    export ASAN_SYMBOLIZER_PATH="$(command -v "$symbolizer")"
    break
  fi
done
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# A smaller quarantine of freed memory than the default 256 MiB: the parsers allocate many small
# strings per input, and churning through a large quarantine costs more time than it finds.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=64}"

failed=""
for name in "$@"; do
  binary="$build/fuzz_$name"
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  kept="$here/regressions/$name"
  mkdir -p "$corpus" "$artifacts"
  options="-timeout=10 -rss_limit_mb=2048"
  [ -f "$here/$name.dict" ] && options="$options -dict=$here/$name.dict"
  # One log per length of run, so that a smoke beside a long run does not write into its log.
  log="$artifacts/run-${seconds}s.log"

  if [ -d "$kept" ] && [ -n "$(ls -A "$kept")" ]; then
    # shellcheck disable=SC2086
    if ! "$binary" $options -runs=0 "$kept" >"$log" 2>&1; then
      tail -n 40 "$log"
      echo "fuzz $name: a kept crash input fails again (see $log)"
      failed="$failed $name"
      continue
    fi
  fi

  seeds=""
  [ -d "$here/seeds/$name" ] && seeds="$here/seeds/$name"
  # shellcheck disable=SC2086
  "$binary" $options -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$corpus" $seeds >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  found=$(find "$artifacts" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | head -n 20)
  if [ $status -ne 0 ] || [ -n "$found" ]; then
    tail -n 60 "$log"
    mkdir -p "$kept"
    for input in $found; do mv "$input" "$kept/"; done
    echo "fuzz $name: FAILED after ${runs:-?} executions; the input is kept in fuzz/regressions/$name/"
    failed="$failed $name"
  else
    echo "fuzz $name: ${runs:-?} executions in ${seconds} s, no crash (corpus $(ls "$corpus" | wc -l) inputs)"
  fi
done
if [ -n "$failed" ]; then
  echo "fuzz: failed:$failed"
  exit 1
fi
