#!/usr/bin/env bash
# Start-up time: from the launch of the program to its main window mapped on the X server, measured
# from outside under Xvfb in the demonstration root. Prints every run and the median. Goal: under 1 s.
# Usage: bench/startup.sh [runs]  (default 7); DEMO_PREBUILT=1 takes DEMO_BUILD's programs as they are built.
set -euo pipefail
# shellcheck source=tools/demo-lib.sh
source "$(dirname "$0")/../tools/demo-lib.sh"
runs=${1:-7}
if [ -z "${DEMO_IN_XVFB:-}" ]; then
  [ -n "${DEMO_PREBUILT:-}" ] || demo_build >/dev/null
  DEMO_IN_XVFB=1 exec xvfb-run -a "$0" "$@"
fi
DEMO_DIR=${DEMO_DIR:-$DEMO_BUILD/demo-startup}
demo_prepare >/dev/null
times=()
for i in $(seq 1 "$runs"); do
  start=$(date +%s%N)
  "$DEMO_BUILD/src/app/ulko" >/dev/null 2>&1 &
  ulko=$!
  # Polled every 10 ms: xdotool's own --sync waits in half-second steps.
  deadline=$((start + 20000000000))
  until xdotool search --onlyvisible --name "Выпуск сертификатов" >/dev/null 2>&1; do
    [ "$(date +%s%N)" -lt "$deadline" ] || { echo "startup: no main window within 20 s" >&2; exit 1; }
    sleep 0.01
  done
  end=$(date +%s%N)
  kill "$ulko" 2>/dev/null || true
  wait "$ulko" 2>/dev/null || true
  ms=$(( (end - start) / 1000000 ))
  times+=("$ms")
  echo "run $i: $ms ms"
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2) }')
echo "start-up to main window (median of $runs): $median ms"
