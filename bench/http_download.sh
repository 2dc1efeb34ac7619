#!/bin/sh
# Downloads the same file (1 GiB unless told) from the CA server emulator on loopback with THTTP, with
# TWinHTTP and with curl, each a whole program to a file, in rounds: each round runs all three, who goes
# first changing from round to round. Prints each one's median throughput and largest peak memory, and
# the median over the rounds of curl's time over ours (1.00: as fast as curl). Wall times come from the
# nanosecond clock around each run (process start included); at 1 GiB a run takes seconds, so the
# timer's step is far below 1%.
# Usage: bench/http_download.sh [build-folder] [MiB] [rounds]
set -eu
build=${1:-build}
mib=${2:-1024}
rounds=${3:-9}
bytes=$((mib * 1024 * 1024))
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT INT TERM

"$build/tools/ca-server/ca-server" --state "$work/state" --no-https >/dev/null 2>&1 &
server=$!
for _ in $(seq 300); do [ -f "$work/state/ports" ] && break; sleep 0.02; done
port=$(awk '$1 == "http" { print $2 }' "$work/state/ports")
export ULKO_ROOT="$work/root"
url="http://127.0.0.1:$port/_gen/$bytes"

# Appends "name seconds peak-KiB" of one run of the command given to the results.
measure() {
    name=$1
    shift
    rm -f "$work/curl.bin" "$ULKO_ROOT/c/bench-download.bin" 2>/dev/null || true
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$work/time" "$@" >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    end=$(date +%s%N)
    echo "$round $name $(((end - start) / 1000)) $(cat "$work/time")" >>"$work/runs"
}

run() {
    case $1 in
    curl) measure curl curl -s -o "$work/curl.bin" "$url" ;;
    THTTP) measure THTTP "$build/bench/http_download_driver" thttp 127.0.0.1 "$port" "_gen/$bytes" ;;
    TWinHTTP) measure TWinHTTP "$build/bench/http_download_driver" twinhttp 127.0.0.1 "$port" "_gen/$bytes" ;;
    esac
}

"$build/bench/http_download_driver" thttp 127.0.0.1 "$port" "_gen/1" >/dev/null  # lays out the root
# The clients' downloads are bounded like their replies in memory: this one may be as large as asked.
printf 'http.max_reply_bytes = %s\n' "$bytes" >>"$ULKO_ROOT/settings.ini"
echo "download of $mib MiB from the emulator on 127.0.0.1, $rounds rounds in turn, load $(cut -d' ' -f1-3 /proc/loadavg)"
round=0
while [ "$round" -lt "$rounds" ]; do
    case $((round % 3)) in
    0) order="curl THTTP TWinHTTP" ;;
    1) order="THTTP TWinHTTP curl" ;;
    *) order="TWinHTTP curl THTTP" ;;
    esac
    for name in $order; do run "$name"; done
    round=$((round + 1))
done

# The median of a list of numbers, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

for name in curl THTTP TWinHTTP; do
    us=$(awk -v n="$name" '$2 == n { print $3 }' "$work/runs" | median)
    peak=$(awk -v n="$name" '$2 == n && $4 > p { p = $4 } END { print int(p / 1024) }' "$work/runs")
    rate=$(awk -v b="$bytes" -v u="$us" 'BEGIN { printf "%.0f", (u > 0 ? b / (u / 1e6) / 1048576 : 0) }')
    if [ "$name" = curl ]; then
        printf '%-10s %8s MiB/s %8s MiB peak\n' "$name" "$rate" "$peak"
    else
        ratio=$(awk -v n="$name" '$2 == "curl" { c[$1] = $3 } $2 == n { o[$1] = $3 }
            END { for (r in o) print c[r] / o[r] }' "$work/runs" | median)
        printf '%-10s %8s MiB/s %8s MiB peak %6.2f of curl (median per round)\n' "$name" "$rate" "$peak" "$ratio"
    fi
done
