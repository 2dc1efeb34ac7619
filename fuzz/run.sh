#!/usr/bin/env bash
# Builds the fuzz tree (build-fuzz, clang) and runs every target on its seeds for FUZZ_SECONDS (20),
# FUZZ_JOBS (one a core) at a time. New inputs go to a scratch corpus, not the tree;
# a crash leaves its input in build-fuzz/artifacts/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-$(nproc)}
t0=$SECONDS
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULKO_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)"
echo "== fuzz tree: build: $((SECONDS - t0)) s"
t0=$SECONDS
mkdir -p build-fuzz/artifacts build-fuzz/logs
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
  local name=$1
  mkdir -p "$scratch/$name"
  if build-fuzz/fuzz/fuzz_"$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="build-fuzz/artifacts/$name-" "$scratch/$name" "fuzz/corpus/$name" \
       > "build-fuzz/logs/$name.log" 2>&1; then
    echo "fuzz $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/logs/$name.log" | grep -o '[0-9]*$') runs, no fault"
  else
    echo "fuzz $name: FAULT (build-fuzz/logs/$name.log)"
    grep -m3 -E 'ERROR|runtime error|SUMMARY' "build-fuzz/logs/$name.log" || true
    return 1
  fi
}
export -f run_one
export seconds scratch
targets=$(ls fuzz/corpus)
status=0
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one {}' || status=1
echo "== fuzz targets: run: $((SECONDS - t0)) s$([ $status -eq 0 ] || echo ", FAILED")"
exit $status
