#!/bin/sh
# Downloads the same 256 MiB file from the CA server emulator on loopback with THTTP, with TWinHTTP
# and with curl, in one run, and prints each one's throughput and peak memory.
# Usage: bench/http_download.sh [build-folder] [MiB] [rounds]
set -eu
build=${1:-build}
mib=${2:-256}
rounds=${3:-3}
bytes=$((mib * 1024 * 1024))
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT INT TERM

"$build/tools/ca-server/ca-server" --state "$work/state" --no-https >/dev/null 2>&1 &
server=$!
for _ in $(seq 300); do [ -f "$work/state/ports" ] && break; sleep 0.02; done
port=$(awk '$1 == "http" { print $2 }' "$work/state/ports")
export ULKO_ROOT="$work/root"
url="http://127.0.0.1:$port/_gen/$bytes"

# Prints "seconds peak-KiB" of one run of the command given.
measure() {
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    cat "$work/time"
}

run() {
    name=$1
    shift
    best=0
    peak=0
    for _ in $(seq "$rounds"); do
        rm -f "$work/curl.bin" "$ULKO_ROOT/c/bench-download.bin" 2>/dev/null || true
        measure "$@" >"$work/m"
        read -r secs kib <"$work/m"
        # Wall time of the whole program for each, process start included.
        rate=$(awk -v b="$bytes" -v s="$secs" 'BEGIN { printf "%.0f", (s > 0 ? b / s / 1048576 : 0) }')
        [ "$rate" -gt "$best" ] && best=$rate
        [ "$kib" -gt "$peak" ] && peak=$kib
    done
    printf '%-10s %8s MiB/s %8s MiB peak\n' "$name" "$best" "$((peak / 1024))"
    echo "$name $best" >>"$work/rates"
}

"$build/bench/http_download_driver" thttp 127.0.0.1 "$port" "_gen/1" >/dev/null  # lays out the root
echo "download of $mib MiB from the emulator on 127.0.0.1, best of $rounds"
run curl curl -s -o "$work/curl.bin" "$url"
run THTTP "$build/bench/http_download_driver" thttp 127.0.0.1 "$port" "_gen/$bytes"
run TWinHTTP "$build/bench/http_download_driver" twinhttp 127.0.0.1 "$port" "_gen/$bytes"
awk '$1 == "curl" { c = $2 } $1 != "curl" { printf "%-10s %.2f of curl\n", $1, (c ? $2 / c : 0) }' "$work/rates"
