#!/usr/bin/env bash
# varnquery-serve under wrk on 127.0.0.1, keep-alive, the tile warm:
#   1. one-point GETs, 4 server threads, 64 connections (requests/s, p50, p99),
#      without and with Accept-Encoding: gzip (an answer too small to compress);
#   2. 1,000-point POSTs (points/s), without and with gzip, each twice, in turn;
#   3. random points across 60 synthetic tiles, 100 a request, more tiles
#      than the default budget holds (points/s);
#   4. peak resident memory with 1,000 connections open and asking across
#      the 60 tiles, the budget full.
# Needs wrk, curl and python3-numpy; writes 1.6 GB of synthetic tiles to a
# temporary directory, removed at the end.
#
#   bench/serve_wrk.sh <varnquery-serve> <directory with the real tile> LAT LON [seconds [last]]
#
# `last`: the number of the last part to run (default 4; 1 and 2 need no 60
# tiles).
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
. "$here/listening_url.sh"
serve=$1 tiles=$2 lat=$3 lon=$4 seconds=${5:-10} last=${6:-4}
work=$(mktemp -d)
server_pid=
stop_server() {
    [ -z "$server_pid" ] || { kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" || true; }
    server_pid=
}
trap 'stop_server; rm -rf "$work"' EXIT
ulimit -n 8192

# start_server ARGS...: starts it on a free port and sets $url.
start_server() {
    "$serve" --listen 127.0.0.1:0 "$@" > "$work/serve.out" 2> "$work/serve.err" &
    server_pid=$!
    url=$(listening_url "$work/serve.out" "$work/serve.err")
}
peak_rss() { awk '/VmHWM/ { printf "%.1f MiB\n", $2 / 1024 }' "/proc/$server_pid/status"; }
# The server's CPU time so far, in clock ticks (user and system).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }
# wrk_cpu WRK-ARGS...: wrk's figures, and the server's CPU time a request,
# which the machine's other load moves less than the rate.
wrk_cpu() {
    local before after
    before=$(cpu_ticks)
    wrk "$@" > "$work/wrk.txt"
    after=$(cpu_ticks)
    grep -E 'Requests/sec|Transfer/sec|^ +(50|99)%|Socket errors|Non-2xx' "$work/wrk.txt"
    awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '/requests in/ {
        printf "server CPU: %.1f us a request\n", ticks / hz * 1e6 / $1 }' "$work/wrk.txt"
}

echo "=== machine"
grep -m1 'model name' /proc/cpuinfo || true
echo "cores: $(nproc); wrk: $(wrk --version 2>&1 | head -n 1 | cut -d' ' -f1-2)"

echo "=== 1. one-point GETs: --threads 4, wrk -t4 -c64, ${seconds} s"
start_server --threads 4 "$tiles"
get="${url}v1/srtm30m?locations=$lat,$lon"
curl -sS --max-time 10 "$get"; echo
for round in 1 2; do
    for accept in identity gzip; do
        echo "--- Accept-Encoding: $accept, round $round"
        wrk_cpu -t4 -c64 -d"${seconds}s" --latency -H "Accept-Encoding: $accept" "$get"
    done
done

[ "$last" -ge 2 ] || exit 0
echo "=== 2. 1,000-point POSTs (JSON), default threads, wrk -t4 -c64, ${seconds} s"
stop_server
start_server "$tiles"
/usr/bin/python3 "$here/post_body.py" "$lat" "$lon" "$work/body.json" > "$work/post.lua"
{ cat "$work/post.lua"; echo 'wrk.headers["Accept-Encoding"] = "gzip"'; } > "$work/post-gzip.lua"
for what in post post-gzip; do
    curl -sS --max-time 10 -o /dev/null -w "$what: %{size_download} bytes an answer\n" \
        -H "Accept-Encoding: $([ $what = post ] && echo identity || echo gzip)" \
        -H 'Content-Type: application/json' --data-binary "@$work/body.json" "${url}v1/srtm30m"
done
for round in 1 2; do
    for what in post post-gzip; do
        echo "--- $what, round $round"
        wrk_cpu -t4 -c64 -d"${seconds}s" --latency -s "$work/$what.lua" "${url}v1/srtm30m"
        awk '/Requests\/sec/ { printf "= %.2f M points/s\n", $2 * 1000 / 1e6 }' "$work/wrk.txt"
    done
done

[ "$last" -ge 3 ] || exit 0
echo "=== 3. random points across 60 tiles (default budget, about 41 tiles), 100 a GET"
stop_server
mkdir "$work/sixty"
/usr/bin/python3 - "$work" "$(dirname "$0")" <<'PY'
import sys
import numpy as np
work = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from sixty_tiles import write_tiles
write_tiles(f"{work}/sixty")
rng = np.random.default_rng(60)
with open(f"{work}/random.lua", "w") as f:
    f.write("paths = {\n")
    for _ in range(2000):
        lats = rng.uniform(-3, 3, 100)
        lons = rng.uniform(-5, 5, 100)
        f.write('"/v1/srtm30m?locations=%s",\n' % "|".join("%.6f,%.6f" % p for p in zip(lats, lons)))
    f.write("}\ncounter = 0\n")
    f.write("request = function()\n  counter = counter % #paths + 1\n"
            "  return wrk.format(nil, paths[counter])\nend\n")
PY
start_server "$work/sixty"
wrk -t4 -c64 -d"${seconds}s" --latency -s "$work/random.lua" "$url" > "$work/random.txt"
grep -E 'Requests/sec|^ +(50|99)%|Socket errors|Non-2xx' "$work/random.txt"
awk '/Requests\/sec/ { p = $2 * 100; printf "= %.0f points/s, %.1f us a point; at 3.5 ms a point: 286 points/s, %.0f x\n", p, 1e6 / p, p / (1000 / 3.5) }' "$work/random.txt"
echo "peak resident memory: $(peak_rss)"

echo "=== 4. peak resident memory with 1,000 connections asking for random points across the 60 tiles"
stop_server
start_server "$work/sixty"
wrk -t4 -c1000 -d"${seconds}s" --timeout 10s --latency -s "$work/random.lua" "$url" | grep -E 'Requests/sec|^ +(50|99)%|Socket errors|Non-2xx'
echo "peak resident memory: $(peak_rss) (the tile budget, 1024 MiB, + 64 MiB = 1088 MiB)"
