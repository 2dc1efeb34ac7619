#!/usr/bin/env bash
# Checks the layering of src/, builds the plain tree (Release: the tests run on the optimised build, which
# so also proves that -O3 builds without a warning) and the sanitizer tree (Debug, ASan+UBSan) and runs
# every test in both; builds the exports' tests alone under ThreadSanitizer and runs them. Every tree
# builds with ULKO_WERROR. Each phase prints its wall time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Most tests wait on the emulator, the office or a child process rather than compute, so more of them
# run at once than there are cores.
test_jobs=${ULKO_TEST_JOBS:-$((jobs * 3))}
status=0
started=$SECONDS

# Runs "$@" as the phase NAME and prints its wall time; a failure is kept in status.
phase() {
  local name=$1; shift
  local t0=$SECONDS rc=0
  echo "== $name"
  "$@" || rc=$?
  echo "== $name: $((SECONDS - t0)) s$([ $rc -eq 0 ] || echo ", FAILED")"
  [ $rc -eq 0 ] || status=1
  return 0
}

# TARGETS (space-separated) limits a tree to what its tests need.
build_tree() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DULKO_WERROR=ON "$@" >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$jobs" ${TARGETS:+--target $TARGETS}
}

# A failed test is run again alone (tools/test-tree.sh); one that then passed is named at the end.
export ULKO_TEST_JOBS=$test_jobs ULKO_PASSED_AGAIN
ULKO_PASSED_AGAIN=$(mktemp)
trap 'rm -f "$ULKO_PASSED_AGAIN"' EXIT
test_tree() { bash tools/test-tree.sh "$@"; }

phase "layering" python3 tools/check-layers.py
phase "plain tree: build (Release)" build_tree build -DCMAKE_BUILD_TYPE=Release
# The calls between the folders, read from that tree's objects.
phase "calls" python3 tools/check-calls.py build
phase "plain tree: ctest" test_tree build
phase "plain tree: every benchmark once" bash bench/run-once.sh build
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
phase "ASan/UBSan tree: build (Debug)" build_tree build-asan -DCMAKE_BUILD_TYPE=Debug -DULKO_SANITIZE=ON -DULKO_BENCH=OFF
phase "ASan/UBSan tree: ctest" test_tree build-asan
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
tsan_build() {
  # The emulator is a peer of these tests, not their subject: they run the plain tree's.
  TARGETS="exports_tests" build_tree build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULKO_TSAN=ON -DULKO_BENCH=OFF \
    -DULKO_CA_SERVER="$PWD/build/tools/ca-server/ca-server"
}
phase "TSan tree: build (exports' tests)" tsan_build
phase "TSan tree: ctest (exports)" test_tree build-tsan -R '^(SignExport|ReadinessExport)\.'
if [ -s "$ULKO_PASSED_AGAIN" ]; then
  echo "== passed only when run again: $(paste -sd, "$ULKO_PASSED_AGAIN" | sed 's/,/, /g')"
fi
echo "== tools/test.sh: $((SECONDS - started)) s$([ $status -eq 0 ] || echo ", FAILED")"
exit $status
