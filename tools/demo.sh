#!/usr/bin/env bash
# The demonstration: installs what is missing, builds, starts the CA server emulator on 127.0.0.1 and
# opens the main window in a demonstration system root that logs in a demonstration user against it;
# every button of the window works there in a user's order (see the README's first screen).
# Without a display the window runs on a virtual X display (Xvfb), whose number and the commands to
# look at it it prints. The emulator stops when the window closes.
# --again starts the program again on the last run's root, as the program left it, with the emulator
# back on its ports over its state (its CA, the issued certificates and their install records): so a
# workflow left halfway can be resumed. Without it every start lays out a new demonstration.
# DEMO_NO_INSTALL=1 skips the package check; DEMO_DIR moves the demonstration (default build-demo/demo).
set -euo pipefail
# shellcheck source=tools/demo-lib.sh
source "$(dirname "$0")/demo-lib.sh"
case "${1:-}" in
  "") ;;
  --again) export DEMO_AGAIN=1 ;;
  *) echo "usage: bash tools/demo.sh [--again]" >&2; exit 2 ;;
esac
[ "${DEMO_NO_INSTALL:-}" = 1 ] || bash "$DEMO_REPO/tools/install-deps.sh"
demo_build
demo_prepare
echo "demo: the CA server emulator answers at https://$DEMO_HOST/ (its HTTP control port: http://$DEMO_CONTROL/)," \
  "the system root is $ULKO_ROOT"
echo "demo: the road: \"Вход\"; \"Установить ПО\" (accept the CA's root with \"Да\"); \"Выпустить сертификат\"" \
  "(the wizard to its end; the token's PIN is its factory PIN, the wizard offers it); \"Установить сертификат\""
echo "demo: the printed documents and the new PIN's sheet go to PDF files in $ULKO_ROOT/print/ unless the print" \
  "dialog names another file; the new PIN is typed once to confirm it"
title="Выпуск сертификатов УЦ"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  demo_start_xvfb 1024x768x24
  echo "demo: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): the window runs on the virtual X display" \
    "$DISPLAY (Xvfb)."
  echo "demo: from another terminal, on that display:"
  echo "  a picture of it:   DISPLAY=$DISPLAY import -window root /tmp/ulko-demo.png"
  echo "  press \"Вход\":     DISPLAY=$DISPLAY xdotool search --name \"$title\" mousemove --window %1 283 36 click 1"
  echo "demo: or take the README's picture of a demonstration login: bash tools/screenshot.sh /tmp/ulko.png"
  echo "demo: Ctrl+C here ends the program and the emulator"
else
  echo "demo: press \"Вход\" to log in as the demonstration user"
fi
status=0
"$DEMO_BUILD/src/app/ulko" || status=$?
echo "demo: the program ended; bash tools/demo.sh --again starts it again on this root and emulator state"
exit $status
