#!/usr/bin/env bash
# Checks the layering of src/, builds the plain (RelWithDebInfo) and the sanitizer (Debug, ASan+UBSan)
# trees and runs every test in both; builds the Release type too (no tests run), so that no warning of
# -O3 creeps in; builds the exports' tests alone under ThreadSanitizer and runs them. Every tree builds
# with ULKO_WERROR.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
status=0

# TARGETS (space-separated) limits a tree to what its tests need.
build_tree() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DULKO_WERROR=ON "$@" >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$jobs" ${TARGETS:+--target $TARGETS}
}

run_tree() {
  local dir=$1
  build_tree "$@"
  echo "== ctest in $dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs") || status=1
}

python3 tools/check-layers.py
run_tree build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tree build-asan -DCMAKE_BUILD_TYPE=Debug -DULKO_SANITIZE=ON -DULKO_BENCH=OFF
echo "== exports under ThreadSanitizer"
TARGETS="exports_tests" build_tree build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULKO_TSAN=ON -DULKO_BENCH=OFF
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
   ctest --output-on-failure -j "$jobs" -R '^(SignExport|ReadinessExport)\.') || status=1
echo "== Release build"
build_tree build-release -DCMAKE_BUILD_TYPE=Release -DULKO_BENCH=OFF
exit $status
