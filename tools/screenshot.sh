#!/usr/bin/env bash
# Takes docs/main-window.png: the demonstration under Xvfb, logged in by a click on "Вход".
# Needs Xvfb, xdotool and ImageMagick's import (tools/install-deps.sh installs them).
set -euo pipefail
# shellcheck source=tools/demo-lib.sh
source "$(dirname "$0")/demo-lib.sh"
[ "${DEMO_NO_INSTALL:-}" = 1 ] || bash "$DEMO_REPO/tools/install-deps.sh"
demo_build
out=${1:-$DEMO_REPO/docs/main-window.png}
DEMO_DIR=${DEMO_DIR:-$DEMO_BUILD/demo-screenshot}
demo_prepare
demo_start_xvfb 640x480x24
"$DEMO_BUILD/src/app/ulko" >"$DEMO_DIR/ulko.log" 2>&1 &
ulko=$!
stop_all() {
  kill "$ulko" 2>/dev/null || true
  wait "$ulko" 2>/dev/null || true
  demo_stop_all
}
trap stop_all EXIT
window=$(timeout 20 xdotool search --sync --onlyvisible --name "Выпуск сертификатов" | head -n 1)
# "Вход" (B_Login) sits at 246,24 and is 75 x 25 in the window.
xdotool mousemove --window "$window" 283 36 click 1
# The login asks the emulator and the module; the window grows its workflow buttons when it is done.
sleep 3
mkdir -p "$(dirname "$out")"
import -window "$window" "$out.tmp.png"
mv "$out.tmp.png" "$out"
echo "screenshot: $out"
