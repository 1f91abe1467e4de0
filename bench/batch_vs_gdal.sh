#!/usr/bin/env bash
# varnquery-batch against GDAL's gdallocationinfo on random points of one
# real tile, side by side in one run (needs gdal-bin).
#
#   bench/batch_vs_gdal.sh <varnquery-batch> <srtm1 directory holding S46W066.hgt>
set -euo pipefail
batch=$1
tiles=$2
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
# Median wall time of nine runs of each, standard input from its file. The
# runs alternate, so that a machine that speeds up or slows down during the
# measurement does so for both programs alike.
/usr/bin/python3 - "$batch" "$tiles" "$work" <<'PY'
import statistics, subprocess, sys, time
batch, tiles, work = sys.argv[1:4]
def seconds(command, stdin_path):
    with open(stdin_path, "rb") as stdin:
        start = time.perf_counter()
        subprocess.run(command, stdin=stdin, stdout=subprocess.DEVNULL, check=True)
        return time.perf_counter() - start
ours, theirs = [], []
for _ in range(9):
    ours.append(seconds([batch, tiles], work + "/batch.csv"))
    theirs.append(seconds(["gdallocationinfo", "-valonly", "-wgs84", tiles + "/S46W066.hgt"],
                          work + "/gdal.txt"))
b, g = statistics.median(ours), statistics.median(theirs)
pairs = sorted((2e6 / o) / (1e5 / t) for o, t in zip(ours, theirs))
print(f"varnquery-batch: 2,000,000 points in {b:.3f} s = {2e6 / b / 1e6:.2f} M points/s")
print(f"gdallocationinfo: 100,000 points in {g:.3f} s = {1e5 / g / 1e6:.3f} M points/s")
print(f"ratio of the medians: {(2e6 / b) / (1e5 / g):.1f} x "
      f"(of the nine pairs: lowest {pairs[0]:.1f} x, highest {pairs[-1]:.1f} x)")
PY
