"""Reader.elevations against rasterio's sample() on random points of one
real tile, side by side in one run, and k threads on one Reader.

    PYTHONPATH=build/ci-gcc/python /usr/bin/python3 bench/python_throughput.py <srtm1 dir>
"""

import statistics
import sys
import threading
import time

import numpy as np

import varnquery

directory = sys.argv[1]
rng = np.random.default_rng(1)
lats = rng.uniform(-46, -45, 10_000_000)
lons = rng.uniform(-66, -65, 10_000_000)
reader = varnquery.Reader(directory)
reader.elevations(lats[:10], lons[:10])  # load the tile


def best_of(runs, work):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


ours = best_of(3, lambda: reader.elevations(lats, lons))
print(f"Reader.elevations: 10,000,000 points in {ours:.3f} s = {1e7 / ours / 1e6:.1f} M points/s")

# k threads on one Reader, each with its share of the points. The rounds
# go 1, 2, 4, 1, 2, 4, ... so that a machine that changes speed meanwhile
# does so for every k alike; each k's figure is its median round.
def run_threads(shares):
    threads = [threading.Thread(target=reader.elevations, args=share) for share in shares]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


thread_counts = (1, 2, 4)
all_shares = {}
for k in thread_counts:
    # Slices are views: each thread gets its share without a copy made first.
    bounds = np.linspace(0, len(lats), k + 1).astype(int)
    all_shares[k] = [(lats[a:b], lons[a:b]) for a, b in zip(bounds[:-1], bounds[1:])]
rounds = {k: [] for k in thread_counts}
for _ in range(7):
    for k in thread_counts:
        start = time.perf_counter()
        run_threads(all_shares[k])
        rounds[k].append(time.perf_counter() - start)
single = 1e7 / statistics.median(rounds[1])
for k in thread_counts:
    rate = 1e7 / statistics.median(rounds[k])
    print(f"{k} thread(s): {rate / 1e6:.1f} M points/s = {rate / single / k:.2f} x k x one thread's")

try:
    import rasterio
except ImportError:
    print("rasterio: not installed (apt-get install python3-rasterio)")
else:
    with rasterio.open(directory + "/S46W066.hgt") as dataset:
        points = list(zip(lons[:200_000], lats[:200_000]))
        theirs = best_of(1, lambda: list(dataset.sample(points)))
    print(f"rasterio sample(): 200,000 points in {theirs:.3f} s = {2e5 / theirs / 1e6:.3f} M points/s")
    print(f"ratio: {(1e7 / ours) / (2e5 / theirs):.0f} x")
