#!/usr/bin/env bash
# varnquery-batch against GDAL's gdallocationinfo on random points of one
# real tile, side by side in one run, every program pinned to the same one
# core (needs gdal-bin and util-linux's taskset). Further varnquery-batch
# binaries (an older build, say) run in the same rounds.
#
#   bench/batch_vs_gdal.sh <varnquery-batch> <srtm1 directory holding S46W066.hgt> [<varnquery-batch>...]
#
# The core: VARNQUERY_BENCH_CORE, else the last one this process may use.
set -euo pipefail
batch=$1
tiles=$2
shift 2
core=${VARNQUERY_BENCH_CORE:-$(/usr/bin/python3 -c 'import os; print(max(os.sched_getaffinity(0)))')}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work" <<'PY'
import random, sys
r = random.Random(1)
with open(sys.argv[1] + "/batch.csv", "w") as f:
    for _ in range(2_000_000):
        f.write("%.7f,%.7f\n" % (-46 + r.random(), -66 + r.random()))
with open(sys.argv[1] + "/gdal.txt", "w") as f:
    for _ in range(100_000):
        f.write("%.7f %.7f\n" % (-66 + r.random(), -46 + r.random()))
PY
# Every varnquery-batch must write the same bytes.
for other in "$@"; do
    cmp <("$batch" "$tiles" < "$work/batch.csv") <("$other" "$tiles" < "$work/batch.csv") ||
        { echo "$other answers differently from $batch" >&2; exit 1; }
done
# Median wall time of nine runs of each, standard input from its file. The
# runs alternate, so that a machine that speeds up or slows down during the
# measurement does so for every program alike.
/usr/bin/python3 - "$core" "$tiles" "$work" "$batch" "$@" <<'PY'
import statistics, subprocess, sys, time
core, tiles, work, *batches = sys.argv[1:]
pin = ["taskset", "-c", core]
def seconds(command, stdin_path):
    with open(stdin_path, "rb") as stdin:
        start = time.perf_counter()
        subprocess.run(pin + command, stdin=stdin, stdout=subprocess.DEVNULL, check=True)
        return time.perf_counter() - start
ours = {batch: [] for batch in batches}
theirs = []
for _ in range(9):
    for batch in batches:
        ours[batch].append(seconds([batch, tiles], work + "/batch.csv"))
    theirs.append(seconds(["gdallocationinfo", "-valonly", "-wgs84", tiles + "/S46W066.hgt"],
                          work + "/gdal.txt"))
g = statistics.median(theirs)
print(f"all on core {core}")
print(f"gdallocationinfo: 100,000 points in {g:.3f} s = {1e5 / g / 1e6:.3f} M points/s, "
      f"{g / 1e5 * 1e9:.0f} ns a point")
for batch in batches:
    b = statistics.median(ours[batch])
    pairs = sorted((2e6 / o) / (1e5 / t) for o, t in zip(ours[batch], theirs))
    print(f"{batch}: 2,000,000 points in {b:.3f} s = {2e6 / b / 1e6:.2f} M points/s, "
          f"{b / 2e6 * 1e9:.0f} ns a point; {(2e6 / b) / (1e5 / g):.1f} x gdallocationinfo "
          f"(of the nine pairs: lowest {pairs[0]:.1f} x, highest {pairs[-1]:.1f} x)")
PY
