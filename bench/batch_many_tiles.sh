#!/usr/bin/env bash
# varnquery-batch over 60 tiles visited round-robin, more than its default
# budget of 1 GiB holds (about 41 tiles): peak resident memory, wall time,
# and every answer checked against the samples the tiles were made with.
# Needs python3-numpy and GNU time; writes 1.6 GB of synthetic tiles to a
# temporary directory, removed at the end.
#
#   bench/batch_many_tiles.sh <varnquery-batch> [rounds] [points per visit]
set -euo pipefail
batch=$1
rounds=${2:-5}
per_visit=${3:-1000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tiles"

# The 60 tiles of bench/sixty_tiles.py. The points sit 0.1 to 0.4 of a
# sample away from a sample, far from any halfway case, so the expected
# answer is that sample's value whatever the rounding of the coordinates.
/usr/bin/python3 - "$work" "$rounds" "$per_visit" "$(dirname "$0")" <<'PY'
import sys
import numpy as np
work, rounds, per_visit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sys.path.insert(0, sys.argv[4])
from sixty_tiles import CELLS as cells, sample, write_tiles
write_tiles(f"{work}/tiles")
rng = np.random.default_rng(60)
with open(f"{work}/points.csv", "w") as points, open(f"{work}/expected.txt", "w") as expected:
    for _ in range(rounds):
        for t, (lat, lon) in enumerate(cells):
            rows = rng.integers(0, 3601, per_visit)
            cols = rng.integers(0, 3601, per_visit)
            off = rng.uniform(0.1, 0.4, (2, per_visit)) * rng.choice([-1, 1], (2, per_visit))
            lats = lat + 1 - (rows + off[0]) / 3600
            lons = lon + (cols + off[1]) / 3600
            # Points just outside the cell belong to its neighbours: keep inside.
            lats = np.clip(lats, lat + 1e-9, lat + 1 - 1e-9)
            lons = np.clip(lons, lon + 1e-9, lon + 1 - 1e-9)
            values = sample(t, rows, cols)
            for a, b, v in zip(lats, lons, values):
                points.write("%.12f,%.12f\n" % (a, b))
                expected.write("%.12f,%.12f,%d\n" % (a, b, v))
PY
echo "$(wc -l < "$work/points.csv") points, 60 tiles, $rounds rounds of $per_visit points per tile"
/usr/bin/time -v "$batch" "$work/tiles" < "$work/points.csv" > "$work/answers.csv" 2> "$work/time.txt"
grep -E 'Maximum resident|Elapsed' "$work/time.txt"
if cmp -s "$work/answers.csv" "$work/expected.txt"; then
    echo "every answer right"
else
    echo "WRONG ANSWERS:"; diff "$work/expected.txt" "$work/answers.csv" | head
    exit 1
fi
