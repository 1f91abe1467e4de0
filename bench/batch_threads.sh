#!/usr/bin/env bash
# varnquery-batch with 1, 2, 4 and 8 threads on 2,000,000 random points of
# one real tile, the thread counts alternating over the rounds; the median
# of each and its ratio to one thread, and the peak resident memory of each.
#
#   bench/batch_threads.sh <varnquery-batch> <srtm1 directory holding S46W066.hgt> [rounds]
set -euo pipefail
batch=$1
tiles=$2
rounds=${3:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work" <<'PY'
import random, sys
r = random.Random(1)
with open(sys.argv[1] + "/points.csv", "w") as f:
    for _ in range(2_000_000):
        f.write("%.7f,%.7f\n" % (-46 + r.random(), -66 + r.random()))
PY
for threads in 1 2 4 8; do
    /usr/bin/time -f "threads $threads: peak RSS %M KB" "$batch" --threads "$threads" "$tiles" \
        < "$work/points.csv" > /dev/null
done
/usr/bin/python3 - "$batch" "$tiles" "$work" "$rounds" <<'PY'
import statistics, subprocess, sys, time
batch, tiles, work, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
times = {1: [], 2: [], 4: [], 8: []}
for _ in range(rounds):
    for threads in times:
        with open(work + "/points.csv", "rb") as stdin:
            start = time.perf_counter()
            subprocess.run([batch, "--threads", str(threads), tiles], stdin=stdin,
                           stdout=subprocess.DEVNULL, check=True)
            times[threads].append(time.perf_counter() - start)
one = statistics.median(times[1])
for threads, runs in times.items():
    median = statistics.median(runs)
    print(f"--threads {threads}: median {median:.3f} s = {2e6 / median / 1e6:.1f} M points/s, "
          f"{one / median:.2f} x one thread")
PY
