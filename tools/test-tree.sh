#!/usr/bin/env bash
# Runs the tests of the built tree DIR (ctest ARGS...). A test that fails is run once more on its own, and
# named either way: the office's and the windows' tests can lose a race with a loaded machine, while a
# real fault fails again and fails the run. One that passes only when run again is a fault too, of a
# kind the rerun would hide: its name is added, as "DIR: name", to the file ULKO_PASSED_AGAIN names.
# Usage: tools/test-tree.sh DIR [ctest args...]
set -uo pipefail
dir=$1; shift
jobs=${ULKO_TEST_JOBS:-$(($(nproc) * 3))}
cd "$dir" || exit 1
ctest --output-on-failure -j "$jobs" "$@" && exit 0
failed=Testing/Temporary/LastTestsFailed.log
# Its lines read "number:name"; a rerun with a failure writes it again, one without leaves it as it was.
names() { [ -f "$failed" ] && cut -d: -f2- "$failed" | sort; }
before=$(names)
echo "== failed once, run again alone:"
rc=0
ctest --rerun-failed --output-on-failure -j 1 || rc=$?
after=
[ $rc -eq 0 ] || after=$(names)
if [ -n "${ULKO_PASSED_AGAIN:-}" ] && [ -n "$before" ]; then
  comm -23 <(printf '%s\n' "$before") <(printf '%s\n' "$after" | sed '/^$/d') | sed "s|^|$dir: |" >>"$ULKO_PASSED_AGAIN"
fi
exit $rc
