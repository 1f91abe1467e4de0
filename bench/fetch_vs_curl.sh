#!/usr/bin/env bash
# varnquery-fetch against curl on 16 synthetic tiles of 8.4 MB each (a random
# walk, gzipped: as compressible as real terrain), served by nginx on
# 127.0.0.1, without a rate limit and at 4 MB/s a connection (a fast link):
# varnquery-fetch --jobs 8 and --jobs 1 beside curl --parallel --parallel-max 8,
# which neither checks nor renames. Needs nginx (nginx-light), curl, hyperfine
# and python3-numpy; works in a temporary directory, removed at the end.
#
#   bench/fetch_vs_curl.sh <varnquery-fetch> [runs]
set -euo pipefail
fetch=$1 runs=${2:-5}
work=$(mktemp -d)
nginx_pid=
trap '[ -z "$nginx_pid" ] || kill "$nginx_pid"; rm -rf "$work"' EXIT

chmod 755 "$work" # nginx's workers read it as nobody
mkdir -p "$work/www/S46" "$work/logs"
/usr/bin/python3 - "$work/tile.gz" <<'PY'
import gzip, sys
import numpy as np
steps = np.random.default_rng(1).integers(-4, 5, size=(3601, 3601), dtype=np.int16)
tile = (1000 + np.cumsum(steps, axis=1, dtype=np.int32) // 2).astype(">i2")
open(sys.argv[1], "wb").write(gzip.compress(tile.tobytes(), 6))
PY
for lon in $(seq 60 75); do ln "$work/tile.gz" "$work/www/S46/S46W0$lon.hgt.gz"; done
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/logs; proxy_temp_path $work/logs; fastcgi_temp_path $work/logs;
  uwsgi_temp_path $work/logs; scgi_temp_path $work/logs;
  server { listen 127.0.0.1:18987; root $work/www; }
  server { listen 127.0.0.1:18988; root $work/www; limit_rate 4m; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
sleep 1

echo "=== machine"
grep -m1 'model name' /proc/cpuinfo || true
echo "cores: $(nproc)"
for port in 18987 18988; do
    echo "=== 16 tiles, 134 MB, from 127.0.0.1:$port ($([ $port = 18987 ] && echo "no limit" || echo "4 MB/s a connection"))"
    curl_args=()
    for lon in $(seq 60 75); do
        curl_args+=(-o "$work/c/S46W0$lon.hgt.gz" "http://127.0.0.1:$port/S46/S46W0$lon.hgt.gz")
    done
    url="http://127.0.0.1:$port/{lat}/{name}.hgt.gz"
    box=(--bbox -46,-75,-45,-59)
    # Once for real first: every tile must come, or the figures mean nothing.
    rm -rf "$work/d"
    "$fetch" --quiet "$work/d" "${box[@]}" --url "$url"
    [ "$(ls "$work/d/S46" | wc -l)" -eq 16 ] || { echo "the tiles did not come" >&2; exit 1; }
    env -u http_proxy -u https_proxy -u all_proxy hyperfine -N --runs "$runs" \
        --prepare "rm -rf $work/d $work/c" \
        -n "varnquery-fetch --jobs 8" "$fetch --quiet $work/d ${box[*]} --url $url --jobs 8" \
        -n "varnquery-fetch --jobs 1" "$fetch --quiet $work/d ${box[*]} --url $url --jobs 1" \
        -n "curl --parallel-max 8" "curl -sf --create-dirs --parallel --parallel-max 8 ${curl_args[*]}"
done
