#!/usr/bin/env bash
# varnquery-batch over 60 tiles in random order, more than its default
# budget of 1 GiB holds (about 41), against GDAL's gdallocationinfo over a
# VRT of the same tiles, on the same points, runs alternating. Also: tile
# loads and sample reads, peak resident memory, every answer checked against
# the samples the tiles were made with, and the memory bound with 8 threads.
# Needs gdal-bin, python3-numpy and GNU time; writes 1.6 GB of synthetic
# tiles to a temporary directory, removed at the end. A second
# varnquery-batch (another build) is checked and timed in the same rounds.
# PIN=CORE runs every program on that one core (taskset).
#
#   bench/batch_sixty_tiles.sh <varnquery-batch> [points for us] [points for GDAL] [runs] [other varnquery-batch]
set -euo pipefail
batch=$1
points=${2:-2000000}
gdal_points=${3:-20000}
runs=${4:-5}
other=${5:-}
pin=()
if [ -n "${PIN:-}" ]; then
    pin=(taskset -c "$PIN")
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tiles"

# The 60 tiles of bench/sixty_tiles.py. Points sit 0.1 to 0.4 of a sample
# from a sample, so the expected answer is that sample's value whatever the
# rounding.
/usr/bin/python3 - "$work" "$points" "$gdal_points" "$(dirname "$0")" <<'PY'
import sys
import numpy as np
work, count, gdal_count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sys.path.insert(0, sys.argv[4])
from sixty_tiles import CELLS as cells, sample, write_tiles
write_tiles(f"{work}/tiles")
rng = np.random.default_rng(60)
t = rng.integers(0, len(cells), count)
rows = rng.integers(0, 3601, count)
cols = rng.integers(0, 3601, count)
off = rng.uniform(0.1, 0.4, (2, count)) * rng.choice([-1, 1], (2, count))
cell_lat = np.array([c[0] for c in cells])[t]
cell_lon = np.array([c[1] for c in cells])[t]
lats = np.clip(cell_lat + 1 - (rows + off[0]) / 3600, cell_lat + 1e-9, cell_lat + 1 - 1e-9)
lons = np.clip(cell_lon + (cols + off[1]) / 3600, cell_lon + 1e-9, cell_lon + 1 - 1e-9)
values = sample(t, rows, cols)
text = np.char.add(np.char.add(np.char.mod("%.12f", lats), ","), np.char.mod("%.12f", lons))
with open(f"{work}/points.csv", "w") as f:
    f.write("\n".join(text) + "\n")
with open(f"{work}/expected.txt", "w") as f:
    f.write("\n".join(np.char.add(np.char.add(text, ","), values.astype(str))) + "\n")
with open(f"{work}/gdal.txt", "w") as f:
    for a, b in zip(lons[:gdal_count], lats[:gdal_count]):
        f.write("%.12f %.12f\n" % (a, b))
with open(f"{work}/gdal_expected.txt", "w") as f:
    f.write("\n".join(values[:gdal_count].astype(str)) + "\n")
PY
gdalbuildvrt -q "$work/tiles.vrt" "$work"/tiles/*.hgt
echo "60 tiles; $points random points for varnquery-batch, $gdal_points for gdallocationinfo"

for program in "$batch" $other; do
    echo "=== every answer: $program"
    /usr/bin/time -v "${pin[@]}" "$program" --statistics "$work/tiles" < "$work/points.csv" > "$work/answers.csv" 2> "$work/time.txt"
    grep -E 'Statistics|Maximum resident|Elapsed' "$work/time.txt"
    cmp -s "$work/answers.csv" "$work/expected.txt" && echo "varnquery-batch: every answer right" ||
        { echo "WRONG ANSWERS"; diff "$work/expected.txt" "$work/answers.csv" | head; exit 1; }
done
"${pin[@]}" gdallocationinfo -valonly -wgs84 "$work/tiles.vrt" < "$work/gdal.txt" > "$work/gdal_answers.txt"
cmp -s "$work/gdal_answers.txt" "$work/gdal_expected.txt" && echo "gdallocationinfo: every answer right" ||
    echo "gdallocationinfo gave other answers (compare $work/gdal_answers.txt)"

echo "=== memory with --threads 8"
/usr/bin/time -v "${pin[@]}" "$batch" --threads 8 --statistics "$work/tiles" < "$work/points.csv" > /dev/null 2> "$work/time8.txt"
grep -E 'Statistics|Maximum resident|Elapsed' "$work/time8.txt"

echo "=== speed, $runs alternating runs each"
/usr/bin/python3 - "$batch" "$work" "$points" "$gdal_points" "$runs" "$other" "${PIN:-}" <<'PY'
import statistics, subprocess, sys, time
batch, work, points, gdal_points, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
other, pin = sys.argv[6], sys.argv[7]
prefix = ["taskset", "-c", pin] if pin else []
def seconds(command, stdin_path):
    with open(stdin_path, "rb") as stdin:
        start = time.perf_counter()
        subprocess.run(prefix + command, stdin=stdin, stdout=subprocess.DEVNULL, check=True)
        return time.perf_counter() - start
ours, others, theirs = [], [], []
for _ in range(runs):
    ours.append(seconds([batch, work + "/tiles"], work + "/points.csv"))
    if other:
        others.append(seconds([other, work + "/tiles"], work + "/points.csv"))
    theirs.append(seconds(["gdallocationinfo", "-valonly", "-wgs84", work + "/tiles.vrt"], work + "/gdal.txt"))
b, g = statistics.median(ours), statistics.median(theirs)
print(f"varnquery-batch: {points:,} points in {b:.3f} s = {points / b / 1e6:.3f} M points/s")
if other:
    o = statistics.median(others)
    print(f"{other}: {points:,} points in {o:.3f} s = {points / o / 1e6:.3f} M points/s")
    print(f"the first against the other, medians: {o / b:.2f} x as fast")
print(f"gdallocationinfo: {gdal_points:,} points in {g:.3f} s = {gdal_points / g / 1e6:.4f} M points/s")
pairs = sorted((points / o) / (gdal_points / t) for o, t in zip(ours, theirs))
print(f"ratio of the medians: {(points / b) / (gdal_points / g):.1f} x (pairs: {pairs[0]:.1f} to {pairs[-1]:.1f} x)")
if other:
    o = statistics.median(others)
    print(f"the other's ratio of the medians: {(points / o) / (gdal_points / g):.1f} x")
PY
