"""The cost of heights above the ellipsoid against the tiles' own heights,
side by side: Reader.elevations on 10,000,000 random points of one tile,
and varnquery-batch (one thread) on 2,000,000, nearest and bilinear, each
kind of heights in turn over eleven rounds; the fastest round of each (a
busy machine only adds to a time) and its ratio to geoid heights.
"ellipsoid, N = 0" uses a grid of zeros that the benchmark writes: the same
lookups and N, but the very output of geoid heights, which shows N's own
cost apart from writing decimals. Times are CPU times (the process's own
for Reader.elevations, the child's for the batch tool). The grid is
Debian's EGM96 one. The tile is named by its directory and south-west
corner:

    PYTHONPATH=build/ci-gcc/python /usr/bin/python3 bench/heights_cost.py \\
        ../shared/tiles/srtm1 -46 -66 build/ci-gcc/source/batch/varnquery-batch
"""

import os
import resource
import subprocess
import sys
import tempfile
import time
import warnings

import struct

import numpy as np

import varnquery

RULES = ("nearest", "bilinear")
HEIGHTS = ("geoid", "ellipsoid", "ellipsoid, N = 0")
ROUNDS = 11


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def main():
    directory, south, west, batch = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    rng = np.random.default_rng(19)
    lats = rng.uniform(south + 0.0001, south + 0.9999, 10_000_000)
    lons = rng.uniform(west + 0.0001, west + 0.9999, 10_000_000)
    runs = [(rule, heights) for rule in RULES for heights in HEIGHTS]
    with tempfile.TemporaryDirectory() as work:
        # EGM96's own layout (15 minutes, 721 x 1440), all zeros.
        zero_grid = os.path.join(work, "zero.gtx")
        with open(zero_grid, "wb") as out:
            out.write(struct.pack(">ddddii", -90.0, -180.0, 0.25, 0.25, 721, 1440))
            out.write(bytes(4 * 721 * 1440))
        readers = {"geoid": varnquery.Reader(directory), "ellipsoid, N = 0": varnquery.Reader(directory, geoid=zero_grid)}
        readers["ellipsoid"] = readers["geoid"]
        for reader in readers.values():
            # The tile and the grid loaded before the clock runs.
            if np.isnan(reader.elevations(lats[:1000], lons[:1000], heights="ellipsoid")).all():
                sys.exit(f"heights_cost.py: no tile in {directory} covers the points")
        points = os.path.join(work, "points.csv")
        with open(points, "w") as out:
            out.write("\n".join(f"{a:.7f},{b:.7f}" for a, b in zip(lats[:2_000_000], lons[:2_000_000])) + "\n")
        python_times = {run: [] for run in runs}
        batch_times = {run: [] for run in runs}
        for _ in range(ROUNDS):
            for rule, heights in runs:
                start = time.process_time()
                readers[heights].elevations(lats, lons, interpolation=rule, heights=heights.split(",")[0])
                python_times[rule, heights].append(time.process_time() - start)
                with open(points, "rb") as stdin:
                    start = children_cpu()
                    grid = ["--geoid", zero_grid] if heights.endswith("0") else []
                    subprocess.run([batch, "--threads", "1", "--interpolation", rule, "--heights", heights.split(",")[0],
                                    *grid, directory],
                                   stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
                    batch_times[rule, heights].append(children_cpu() - start)
    for name, times, count in (("Reader.elevations", python_times, len(lats)),
                               ("varnquery-batch --threads 1", batch_times, 2_000_000)):
        for rule in RULES:
            base = min(times[rule, "geoid"])
            for heights in HEIGHTS:
                best = min(times[rule, heights])
                print(f"{name}, {rule}, {heights}: {best * 1e9 / count:.1f} ns a point "
                      f"({count / best / 1e6:.1f} M points/s), {best / base:.2f} x geoid")


if __name__ == "__main__":
    warnings.simplefilter("ignore", varnquery.TileWarning)
    main()
