# shellcheck shell=bash
# Shared steps of the demonstration scripts (sourced, not run): build, the CA server emulator on
# loopback, and a demonstration system root whose CA host is that emulator.
# After demo_prepare: DEMO_DIR, ULKO_ROOT and the XDG folders point into the demonstration, DEMO_HOST
# is the emulator's HTTPS host:port (its root trusted by the demonstration root), DEMO_CONTROL its plain
# HTTP host:port (the control pages, the time-stamp service, the lists), and demo_stop_ca
# (also run on exit) stops the emulator. With DEMO_AGAIN=1 demo_prepare keeps the demonstration of the
# last run: its root as the program left it, and the emulator started again on its ports over its
# state (the CA, the issued certificates and their install records). demo_start_xvfb starts a virtual
# X display of its own and exports it as DISPLAY; it stops on exit too.
# The demonstration builds in a tree of its own (build-demo), apart from tools/test.sh's trees, so
# that a test run neither rebuilds the running program nor leaves its cached options behind.

DEMO_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEMO_BUILD=${DEMO_BUILD:-$DEMO_REPO/build-demo}
DEMO_CA_PID=
DEMO_XVFB_PID=

demo_build() {
  cmake -S "$DEMO_REPO" -B "$DEMO_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULKO_WERROR=OFF >/dev/null
  cmake --build "$DEMO_BUILD" -j "$(nproc)" --target ulko ca-server token-tool demo-module ulko_exports \
    readiness_client
}

demo_stop_ca() {
  if [ -n "$DEMO_CA_PID" ]; then
    kill "$DEMO_CA_PID" 2>/dev/null || true
    wait "$DEMO_CA_PID" 2>/dev/null || true
    DEMO_CA_PID=
  fi
}

demo_stop_xvfb() {
  if [ -n "$DEMO_XVFB_PID" ]; then
    kill "$DEMO_XVFB_PID" 2>/dev/null || true
    wait "$DEMO_XVFB_PID" 2>/dev/null || true
    DEMO_XVFB_PID=
  fi
}

demo_stop_all() {
  demo_stop_ca
  demo_stop_xvfb
}

# Starts Xvfb on the first free display number (it writes the number it took) and exports DISPLAY.
# $1: the screen, 1024x768x24 unless given.
demo_start_xvfb() {
  local number_file
  number_file=$(mktemp)
  Xvfb -displayfd 1 -nolisten tcp -screen 0 "${1:-1024x768x24}" >"$number_file" 2>/dev/null &
  DEMO_XVFB_PID=$!
  trap demo_stop_all EXIT
  local _
  for _ in $(seq 1 100); do
    [ -s "$number_file" ] && break
    kill -0 "$DEMO_XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$number_file" ] || { rm -f "$number_file"; echo "demo: Xvfb did not start" >&2; return 1; }
  DISPLAY=:$(head -n 1 "$number_file")
  export DISPLAY
  rm -f "$number_file"
}

# Starts the emulator on loopback, HTTPS with its GOST certificate as a CA serves it, and waits for the
# port file it writes. The ports are free ones, or with DEMO_AGAIN=1 those of the last run, which the
# demonstration root's settings name.
demo_start_ca() {
  local state=$DEMO_DIR/ca-state
  local ports=()
  if [ "${DEMO_AGAIN:-}" = 1 ]; then
    local http
    http=$(awk '$1 == "http" { print $2 }' "$state/ports")
    # A second emulator would bind the same ports beside one still running and share its requests.
    if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$http/TestUsers/ping.asp"; then
      echo "demo: the emulator of the last run still answers on port $http: close that program first" >&2
      return 1
    fi
    ports=(--http-port "$http" --https-port "$(awk '$1 == "https" { print $2 }' "$state/ports")")
    rm -f "$state/ports"
  fi
  mkdir -p "$state" "$DEMO_DIR/docroot"
  "$DEMO_BUILD/tools/ca-server/ca-server" --host 127.0.0.1 --state "$state" --docroot "$DEMO_DIR/docroot" \
    --tls-gost "${ports[@]}" >>"$DEMO_DIR/ca-server.log" 2>&1 &
  DEMO_CA_PID=$!
  trap demo_stop_all EXIT
  local _
  for _ in $(seq 1 100); do
    [ -f "$state/ports" ] && break
    kill -0 "$DEMO_CA_PID" 2>/dev/null || { cat "$DEMO_DIR/ca-server.log" >&2; return 1; }
    sleep 0.1
  done
  [ -f "$state/ports" ] || { echo "demo: the CA server emulator did not start" >&2; return 1; }
  DEMO_HOST=127.0.0.1:$(awk '$1 == "https" { print $2 }' "$state/ports")
  DEMO_CONTROL=127.0.0.1:$(awk '$1 == "http" { print $2 }' "$state/ports")
}

# The demonstration user's one registration at the CA (RW_ID 17, as the demonstration module logs in),
# so that the new-certificate wizard has data to show.
demo_register_user() {
  curl -s -o /dev/null --fail "http://$DEMO_CONTROL/_control/registrations" --data-urlencode "user=17" \
    --data-urlencode "row=N=1&CN=Демонстрационный Пользователь&T=Инженер&E=demo@kavra.example&O=АО «КАВРА»&OU=Служба Ц&L=Москва&S=77 г. Москва&P_V=ОВД района Северный&P_V_D=21.05.2004&P_SN=4506 123456"
}

# A fresh demonstration root: the GOST providers with the emulator's time-stamp service, a token with
# its factory PIN, the authorisation module, the CA host and its TLS root among the trusted
# ones. The user counts as an administrator (the software installation asks for one), the CA's hosts go
# to the emulator's address, and the CA chain is not installed: the first button that needs it does that.
demo_environment() {
  export ULKO_ROOT=$DEMO_DIR/root
  export XDG_CONFIG_HOME=$DEMO_DIR/config XDG_DATA_HOME=$DEMO_DIR/data
  export XDG_RUNTIME_DIR=$DEMO_DIR/run
  mkdir -p "$ULKO_ROOT" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

demo_layout_root() {
  demo_environment
  # Settings are read once, so they are in place before the first program touches the root.
  printf 'ca.site_host = %s\nca.internal_address = 127.0.0.1\nadmin.groups = %s\n' "$DEMO_HOST" "$(id -gn)" \
    >"$ULKO_ROOT/settings.ini"
  mkdir -p "$ULKO_ROOT/trust"
  cp "$DEMO_DIR/ca-state/tls-ca.pem" "$ULKO_ROOT/trust/roots.pem"
  local tool=$DEMO_BUILD/tools/token-tool/token-tool
  "$tool" install-csp --tsp-url "http://$DEMO_CONTROL/tsp"
  "$tool" make --model aks --serial DEMO0001 >/dev/null
  local windows
  windows=$(find "$ULKO_ROOT" -maxdepth 2 -type d -iname windows | head -n 1)
  [ -n "$windows" ] || { echo "demo: the root has no Windows folder" >&2; return 1; }
  mkdir -p "$windows/Tarvo"
  cp "$DEMO_BUILD/tools/demo-module/TarvoECPInfo.so" "$windows/Tarvo/TarvoECPInfo.dll"
}

demo_prepare() {
  DEMO_DIR=${DEMO_DIR:-$DEMO_BUILD/demo}
  if [ "${DEMO_AGAIN:-}" = 1 ]; then
    if [ ! -f "$DEMO_DIR/ca-state/ports" ] || [ ! -f "$DEMO_DIR/root/settings.ini" ]; then
      echo "demo: no earlier demonstration in $DEMO_DIR to start again: start one without --again first" >&2
      return 1
    fi
    demo_start_ca
    demo_environment
  else
    rm -rf "$DEMO_DIR"
    mkdir -p "$DEMO_DIR"
    demo_start_ca
    demo_layout_root
  fi
  demo_register_user
}
