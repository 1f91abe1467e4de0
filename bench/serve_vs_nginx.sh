#!/usr/bin/env bash
# varnquery-serve against nginx on the same four cores, alternated in one run:
#   the server with --threads 4 pinned to cores 0-3, nginx with 4 workers on
#   the same cores serving the server's own one-point JSON answer as a static
#   file, wrk -t4 -c64 pinned to four other cores (4-7), keep-alive, 127.0.0.1.
# Each round runs, in turn: one-point GETs to the server, the same to nginx,
# and 1,000-point JSON POSTs to the server (points/s = requests/s x 1,000).
# Needs wrk, curl, nginx (nginx-light) and python3-numpy; at least 8 cores.
#
#   bench/serve_vs_nginx.sh <varnquery-serve> <tile directory> LAT LON [seconds] [rounds]
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
. "$here/listening_url.sh"
serve=$1 tiles=$2 lat=$3 lon=$4 seconds=${5:-10} rounds=${6:-3}
server_cores=0-3 client_cores=4-7
work=$(mktemp -d)
chmod 755 "$work" # nginx's workers read the body as another user
server_pid= nginx_pid=
stop() {
    [ -z "$server_pid" ] || { kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" || true; }
    [ -z "$nginx_pid" ] || { kill -QUIT "$nginx_pid" 2>/dev/null; wait "$nginx_pid" || true; }
}
trap 'stop; rm -rf "$work"' EXIT
ulimit -n 8192

taskset -c "$server_cores" "$serve" --listen 127.0.0.1:0 --threads 4 "$tiles" \
    > "$work/serve.out" 2> "$work/serve.err" &
server_pid=$!
url=$(listening_url "$work/serve.out" "$work/serve.err")
get="v1/srtm30m?locations=$lat,$lon"
mkdir -p "$work/html/v1"
curl -sS --max-time 10 -o "$work/html/v1/srtm30m" "$url$get"
chmod 644 "$work/html/v1/srtm30m"

# nginx: the same body, the same headers' weight, no log, keep-alive kept.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
worker_processes 4;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$port;
        root $work/html;
        location / { default_type application/json; }
    }
}
CONF
taskset -c "$server_cores" nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 100); do
    curl -s --max-time 1 -o /dev/null "http://127.0.0.1:$port/$get" && break
    sleep 0.05
done
nginx_url="http://127.0.0.1:$port/"

/usr/bin/python3 "$here/post_body.py" "$lat" "$lon" > "$work/post.lua"

echo "=== machine"
grep -m1 'model name' /proc/cpuinfo || true
echo "cores: $(nproc); server and nginx on $server_cores, wrk on $client_cores; ${seconds} s a run"
echo "server: $(curl -sS "$url$get")"
echo "nginx:  $(curl -sS "$nginx_url$get")"
bench() { # NAME URL [wrk options]
    local name=$1 target=$2
    shift 2
    taskset -c "$client_cores" wrk -t4 -c64 -d"${seconds}s" --latency "$@" "$target" > "$work/wrk.txt"
    awk -v name="$name" '
        /Requests\/sec/ { rps = $2 }
        /^ +50%/ { p50 = $2 } /^ +99%/ { p99 = $2 }
        /Non-2xx|Socket errors/ { errors = errors " [" $0 "]" }
        END { printf "%-22s %10.0f requests/s  p50 %-8s p99 %-8s%s\n", name, rps, p50, p99, errors }
    ' "$work/wrk.txt"
    awk '/Requests\/sec/ { print $2 }' "$work/wrk.txt" > "$work/$name.rps"
}
for round in $(seq "$rounds"); do
    echo "--- round $round"
    bench server-get "$url$get"
    bench nginx-get "$nginx_url$get"
    bench server-post-1000 "${url}v1/srtm30m" -s "$work/post.lua"
    awk -v s="$(cat "$work/server-get.rps")" -v n="$(cat "$work/nginx-get.rps")" \
        -v p="$(cat "$work/server-post-1000.rps")" \
        'BEGIN { printf "= GETs %.2f x nginx; POSTs %.2f M points/s\n", s / n, p * 1000 / 1e6 }'
done
