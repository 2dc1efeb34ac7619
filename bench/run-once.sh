#!/usr/bin/env bash
# Runs every benchmark of a built tree once, one short round each, so that a benchmark that can no longer
# run fails (tools/test.sh calls it after the Release tree's tests). It measures nothing: the figures of
# bench/README.md come from full runs. Usage: bench/run-once.sh [build-folder]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
export ULKO_BENCH_ONCE=1
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0

# Runs "$@" as the benchmark NAME, its output shown only when it fails.
once() {
  local name=$1; shift
  local t0=$SECONDS
  if "$@" >"$log" 2>&1; then
    echo "bench: $name ran ($((SECONDS - t0)) s)"
  else
    echo "bench: $name FAILED"
    tail -n 40 "$log"
    status=1
  fi
}

found=0
for program in "$build"/bench/*_bench; do
  [ -x "$program" ] || continue
  found=1
  name=$(basename "$program")
  case $name in
  rtf_bench) once "$name" "$program" 1 ;;
  *) once "$name" "$program" --benchmark_min_time=0.001 ;;
  esac
done
[ $found -eq 1 ] || { echo "bench: no benchmark in $build/bench"; exit 1; }
once http_download.sh bash bench/http_download.sh "$build" 8 1
DEMO_BUILD=$PWD/$build DEMO_PREBUILT=1 once startup.sh bash bench/startup.sh 1
exit $status
