#!/usr/bin/env bash
# Takes docs/main-window.png: the demonstration under Xvfb, logged in by a click on "Вход"; then the
# new-certificate wizard beside it, new-cert-wizard.png (its first page), new-cert-data.png (the data
# page) and new-cert-pin.png (the PIN page, after the token prompt was cancelled), started by
# "Выпустить сертификат" with one registration of the demonstration user at the emulator; before the
# wizard, root-consent.png: the question whether to trust the CA's root.
# Needs Xvfb, xdotool, ImageMagick's import and curl (tools/install-deps.sh installs them).
# Then registration-form.png: the registration form filled through the exports library by a sibling
# program (tests/word/word_client.c), made a PDF by the office and its first page a picture (pdftoppm).
# With SCREENSHOT_FORM_ONLY=1 it takes that picture alone.
set -euo pipefail
# shellcheck source=tools/demo-lib.sh
source "$(dirname "$0")/demo-lib.sh"
[ "${DEMO_NO_INSTALL:-}" = 1 ] || bash "$DEMO_REPO/tools/install-deps.sh"
out=${1:-$DEMO_REPO/docs/main-window.png}
pictures=$(dirname "$out")

form_picture() {
  cmake -S "$DEMO_REPO" -B "$DEMO_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$DEMO_BUILD" -j "$(nproc)" --target ulko_exports word_client
  local work
  work=$(mktemp -d)
  mkdir -p "$work/root/c/forms" "$work/config" "$work/run"
  cp "$DEMO_REPO/tests/fixtures/word/registration.doc" "$DEMO_REPO/tests/fixtures/word/barcode.png" "$work/root/c/forms/"
  local result
  result=$(ULKO_ROOT="$work/root" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" \
    "$DEMO_BUILD/tests/word_client" "$DEMO_BUILD/src/exports/libulko_exports.so" reg 'C:\forms\registration.doc' \
    'C:\forms\filled.rtf' 'C:\forms\barcode.png' | head -n 1)
  [ "$result" = 1 ] || { echo "screenshot: the form was not filled" >&2; rm -rf "$work"; return 1; }
  /usr/lib/libreoffice/program/soffice --headless -env:UserInstallation=file://"$work/profile" \
    --convert-to pdf --outdir "$work" "$work/root/c/forms/filled.rtf" >/dev/null
  pdftoppm -png -r 70 -f 1 -l 1 -singlefile "$work/filled.pdf" "$work/page"
  mkdir -p "$pictures"
  mv "$work/page.png" "$pictures/registration-form.png"
  rm -rf "$work"
  echo "screenshot: $pictures/registration-form.png"
}
if [ "${SCREENSHOT_FORM_ONLY:-}" = 1 ]; then
  form_picture
  exit 0
fi

demo_build
DEMO_DIR=${DEMO_DIR:-$DEMO_BUILD/demo-screenshot}
demo_prepare
demo_start_xvfb 1024x768x24
"$DEMO_BUILD/src/app/ulko" >"$DEMO_DIR/ulko.log" 2>&1 &
ulko=$!
stop_all() {
  kill "$ulko" 2>/dev/null || true
  wait "$ulko" 2>/dev/null || true
  demo_stop_all
}
trap stop_all EXIT

# Takes the window into the file, through a temporary one so that a failed take leaves no half file.
take() {
  mkdir -p "$(dirname "$2")"
  import -window "$1" "$2.tmp.png"
  mv "$2.tmp.png" "$2"
  echo "screenshot: $2"
}
# The first visible window of that title, waiting for it.
window_named() { timeout 30 xdotool search --sync --onlyvisible --name "$1" | head -n 1; }

window=$(window_named "Выпуск сертификатов")
# "Вход" (B_Login) sits at 246,24 and is 75 x 25 in the window.
xdotool mousemove --window "$window" 283 36 click 1
# The login asks the emulator and the module; the window grows its workflow buttons when it is done.
sleep 3
take "$window" "$out"

# The demonstration user's one registration is at the emulator since demo_prepare.
# "Выпустить сертификат" (B_NewCert) sits at 111,57 and is 142 x 25.
xdotool mousemove --window "$window" 182 69 click 1
# The CA's root comes up for consent first: "Нет" has the focus, the Tab before it is "Да".
consent=$(window_named "Предупреждение системы безопасности")
sleep 1
take "$consent" "$pictures/root-consent.png"
xdotool windowfocus --sync "$consent" key --clearmodifiers shift+Tab space
wizard=$(window_named "Выпуск нового сертификата")
sleep 1
take "$wizard" "$pictures/new-cert-wizard.png"
# "Далее" (B_Next, 582,432, 75 x 25) loads the one registration and shows the data page; "Данные
# подтверждаю" (CB_AlRight at 213,340) and "Далее" again ask for the token, whose prompt Escape cancels.
xdotool mousemove --window "$wizard" 619 444 click 1
sleep 2
take "$wizard" "$pictures/new-cert-data.png"
xdotool mousemove --window "$wizard" 221 350 click 1
xdotool mousemove --window "$wizard" 619 444 click 1
token=$(window_named "e-Token информация")
xdotool windowfocus --sync "$token" key Escape
sleep 1
take "$wizard" "$pictures/new-cert-pin.png"

form_picture
