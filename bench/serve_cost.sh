#!/usr/bin/env bash
# What one one-point GET costs varnquery-serve, three ways, each under wrk's
# keep-alive load on 127.0.0.1:
#   cpu       the server (--threads 4, cores 0-3) under wrk -t4 -c64 (cores
#             4-7): its CPU time a request, from perf stat's task-clock;
#   post-cpu  the same for 1,000-point JSON POSTs, the body of
#             bench/serve_vs_nginx.sh;
#   syscalls  the same, with strace -c -f: system calls a request (strace
#             slows the server: the counts are the figure, not the times);
#   callgrind the server (--threads 1) under valgrind's callgrind, wrk -t1
#             -c4, counters zeroed after a warm-up: instructions a request in
#             user space (for machines without hardware counters).
# Needs wrk, curl, linux-perf, strace, valgrind and python3-numpy.
#
#   bench/serve_cost.sh <varnquery-serve> <tile directory> LAT LON [cpu|post-cpu|syscalls|callgrind] [seconds]
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
. "$here/listening_url.sh"
serve=$1 tiles=$2 lat=$3 lon=$4 mode=${5:-cpu} seconds=${6:-5}
server_cores=0-3 client_cores=4-7
work=$(mktemp -d)
server_pid=
trap '[ -z "$server_pid" ] || { kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" || true; }; rm -rf "$work"' EXIT
ulimit -n 8192

case $mode in
cpu | post-cpu | syscalls)
    taskset -c "$server_cores" "$serve" --listen 127.0.0.1:0 --threads 4 "$tiles" \
        > "$work/serve.out" 2> "$work/serve.err" &
    ;;
callgrind)
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
        "$serve" --listen 127.0.0.1:0 --threads 1 "$tiles" > "$work/serve.out" 2> "$work/serve.err" &
    ;;
*)
    echo "unknown mode '$mode': cpu, post-cpu, syscalls or callgrind" >&2
    exit 2
    ;;
esac
server_pid=$!
url=$(listening_url "$work/serve.out" "$work/serve.err" 400)
get="${url}v1/srtm30m?locations=$lat,$lon"
curl -sS --max-time 60 -o /dev/null "$get" # the tile loaded
requests() { awk '/requests in/ { print $1 }' "$work/wrk.txt"; }

case $mode in
cpu | post-cpu)
    wrk_options=("$get")
    if [ "$mode" = post-cpu ]; then
        /usr/bin/python3 "$here/post_body.py" "$lat" "$lon" > "$work/post.lua"
        wrk_options=(-s "$work/post.lua" "${url}v1/srtm30m")
    fi
    taskset -c "$client_cores" wrk -t4 -c64 -d1s "${wrk_options[@]}" > /dev/null
    perf stat -e task-clock -p "$server_pid" -o "$work/perf.txt" -- sleep $((seconds + 1)) &
    stat_pid=$!
    sleep 0.5
    taskset -c "$client_cores" wrk -t4 -c64 -d"${seconds}s" "${wrk_options[@]}" > "$work/wrk.txt"
    wait "$stat_pid"
    awk -v n="$(requests)" -v rps="$(awk '/Requests\/sec/ { print $2 }' "$work/wrk.txt")" \
        '/task-clock/ { gsub(",", "", $1); printf "%.0f requests/s, %.2f us of server CPU a request\n", rps, $1 * 1000 / n }' \
        "$work/perf.txt"
    ;;
syscalls)
    taskset -c "$client_cores" wrk -t4 -c64 -d1s "$get" > /dev/null
    strace -c -f -p "$server_pid" -o "$work/strace.txt" &
    strace_pid=$!
    sleep 0.5
    taskset -c "$client_cores" wrk -t4 -c64 -d"${seconds}s" "$get" > "$work/wrk.txt"
    kill -INT "$strace_pid"
    wait "$strace_pid" || true
    awk -v n="$(requests)" 'BEGIN { printf "%d requests; system calls a request:\n", n }
        $NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {
            printf "  %-16s %.3f\n", $NF, $4 / n }' "$work/strace.txt"
    ;;
callgrind)
    wrk -t1 -c4 -d1s "$get" > /dev/null
    callgrind_control -z "$server_pid" > /dev/null
    wrk -t1 -c4 -d"${seconds}s" "$get" > "$work/wrk.txt"
    callgrind_control -d "$server_pid" > /dev/null
    sleep 0.5
    dump=$(ls -t "$work"/callgrind.out.* | head -1)
    instructions=$(callgrind_annotate "$dump" 2> /dev/null |
        awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
    awk -v n="$(requests)" -v i="$instructions" \
        'BEGIN { printf "%d requests, %.0f instructions a request\n", n, i / n }'
    ;;
esac
