#!/usr/bin/env bash
# The demonstration: installs what is missing, builds, starts the CA server emulator on 127.0.0.1 and
# opens the main window in a demonstration system root that logs in a demonstration user against it.
# Without a display the window runs under Xvfb. The emulator stops when the window closes.
# DEMO_NO_INSTALL=1 skips the package check; DEMO_DIR moves the demonstration (default build/demo).
set -euo pipefail
# shellcheck source=tools/demo-lib.sh
source "$(dirname "$0")/demo-lib.sh"
[ "${DEMO_NO_INSTALL:-}" = 1 ] || bash "$DEMO_REPO/tools/install-deps.sh"
demo_build
demo_prepare
echo "demo: the CA server emulator answers at https://$DEMO_HOST/, the system root is $ULKO_ROOT"
echo "demo: press \"Вход\" to log in as the demonstration user"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): the window runs under Xvfb," \
    "where nobody sees it; close it with Ctrl+C"
  xvfb-run -a "$DEMO_BUILD/src/app/ulko"
else
  "$DEMO_BUILD/src/app/ulko"
fi
