"""The cost of interpolation against the nearest sample, side by side:
Reader.elevations on 10,000,000 random points of the real tile, and
varnquery-batch (one thread) on 2,000,000, each rule in turn over seven
rounds; the median of each and its ratio to nearest.

    PYTHONPATH=build/ci-gcc/python /usr/bin/python3 bench/interpolation_cost.py \\
        ../shared/tiles/srtm1 build/release/source/batch/varnquery-batch
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

import varnquery

RULES = ("nearest", "bilinear", "cubic")


def main():
    directory, batch = sys.argv[1], sys.argv[2]
    rng = np.random.default_rng(19)
    lats = rng.uniform(-45.9999, -45.0001, 10_000_000)
    lons = rng.uniform(-65.9999, -65.0001, 10_000_000)
    reader = varnquery.Reader(directory)
    reader.elevations(lats[:1000], lons[:1000])  # the tile loaded before the clock runs
    with tempfile.TemporaryDirectory() as work:
        points = os.path.join(work, "points.csv")
        with open(points, "w") as out:
            out.write("\n".join(f"{a:.7f},{b:.7f}" for a, b in zip(lats[:2_000_000], lons[:2_000_000])) + "\n")
        python_times = {rule: [] for rule in RULES}
        batch_times = {rule: [] for rule in RULES}
        for _ in range(7):
            for rule in RULES:
                start = time.perf_counter()
                reader.elevations(lats, lons, interpolation=rule)
                python_times[rule].append(time.perf_counter() - start)
                with open(points, "rb") as stdin:
                    start = time.perf_counter()
                    subprocess.run([batch, "--threads", "1", "--interpolation", rule, directory], stdin=stdin,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
                    batch_times[rule].append(time.perf_counter() - start)
    for name, times, count in (("Reader.elevations", python_times, len(lats)),
                               ("varnquery-batch --threads 1", batch_times, 2_000_000)):
        base = statistics.median(times["nearest"])
        for rule in RULES:
            median = statistics.median(times[rule])
            print(f"{name}, {rule}: {median * 1e9 / count:.1f} ns a point "
                  f"({count / median / 1e6:.1f} M points/s), {median / base:.2f} x nearest")


if __name__ == "__main__":
    # Cubic windows at the tile's edges reach into neighbours that are not there.
    warnings.simplefilter("ignore", varnquery.TileWarning)
    main()
