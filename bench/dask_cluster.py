"""varnquery.dask.add_elevation on a distributed.LocalCluster of 1, 2 and 4
worker processes, with each shuffle choice in turn: points per second, and
tiles loaded and samples read in place per worker.

    PYTHONPATH=build/ci-gcc/python /usr/bin/python3 bench/dask_cluster.py [--sixty-tiles] [--workers=N] [points]
    PYTHONPATH=build/ci-gcc/python /usr/bin/python3 bench/dask_cluster.py --against-constant [points]

Writes eight synthetic tiles (26 MB each, both sides of the equator and of
the prime meridian) to a temporary directory, each with samples of its own;
with --sixty-tiles, sixty (6 x 10 cells), more than a worker's default
budget of 41 holds; --workers=N runs only the cluster of N. The points
(default 10,000,000, uniform over those tiles) are made on the workers,
partition by partition, as data read there would be; nothing large travels
from this process. Every run's elevations are checked against one Reader in
this process, by their sum and count.

With --against-constant (default 20,000,000 points), on four worker
processes only: add_elevation as a user calls it (shuffle="auto") against a
map_partitions that adds a constant float column to the same frame, which
is Dask's own cost of the same graph; five rounds, alternating.
"""

import os
import statistics
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

import dask
import dask.dataframe as dd
import distributed

import varnquery
import varnquery.dask

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from tiles import tile_name, write_tile  # noqa: E402

AGAINST_CONSTANT = "--against-constant" in sys.argv[1:]
SIXTY_TILES = "--sixty-tiles" in sys.argv[1:]
_workers = [int(a.split("=", 1)[1]) for a in sys.argv[1:] if a.startswith("--workers=")]
WORKERS = tuple(_workers) or (1, 2, 4)
_numbers = [a for a in sys.argv[1:] if not a.startswith("--")]
POINTS = int(_numbers[0]) if _numbers else (20_000_000 if AGAINST_CONSTANT else 10_000_000)
PARTITIONS = 40
if SIXTY_TILES:
    CELLS = [(lat, lon) for lat in range(-3, 3) for lon in range(-5, 5)]
else:
    CELLS = [(lat, lon) for lat in (-1, 0) for lon in (-2, -1, 0, 1)]


def write_tiles(directory):
    for t, (lat, lon) in enumerate(CELLS):
        write_tile(os.path.join(directory, tile_name(lat, lon)), t)


def partition_points(index, count):
    """One partition's points, the same wherever and whenever it is made."""
    rng = np.random.default_rng(index)
    cells = np.array(CELLS, dtype=np.float64)[rng.integers(0, len(CELLS), count)]
    return pd.DataFrame(
        {
            "lat": cells[:, 0] + rng.uniform(0, 1, count),
            "lon": cells[:, 1] + rng.uniform(0, 1, count),
        },
        index=pd.RangeIndex(index * count, (index + 1) * count),
    )


def points_frame():
    count = POINTS // PARTITIONS
    meta = partition_points(0, 0)
    parts = [dask.delayed(partition_points)(i, count) for i in range(PARTITIONS)]
    return dd.from_delayed(parts, meta=meta, verify_meta=False)


def expected_sum_and_count(directory):
    reader = varnquery.Reader(directory)
    total, valid = 0.0, 0
    for i in range(PARTITIONS):
        part = partition_points(i, POINTS // PARTITIONS)
        values = reader.elevations(part["lat"].to_numpy(), part["lon"].to_numpy())
        total += float(np.nansum(values))
        valid += int(np.count_nonzero(~np.isnan(values)))
    return total, valid


def tile_loads(client):
    """Each worker's tiles loaded and samples read in place."""
    def loads():
        counts = [r.statistics() for r in varnquery.dask._readers.values()]
        return sum(c.loads for c in counts), sum(c.sample_reads for c in counts)

    return client.run(loads)


def forget_readers():
    """Run on a worker: drops its own readers (a bound method of the dict
    would be pickled with a copy of it)."""
    varnquery.dask._readers.clear()


def with_constant(partition, column):
    partition = partition.copy(deep=False)
    partition[column] = np.full(len(partition), 1.0)
    return partition


def against_constant(directory, expected):
    """add_elevation's time over that of adding a constant column."""
    with distributed.LocalCluster(
        n_workers=4, threads_per_worker=1, processes=True, dashboard_address=None, memory_limit=0,
    ) as cluster, distributed.Client(cluster):
        frame = points_frame()
        meta = frame._meta.assign(elevation=np.array([], dtype=np.float64))
        ours, theirs = [], []
        for _ in range(5):
            start = time.perf_counter()
            column = varnquery.dask.add_elevation(points_frame(), directory)["elevation"]
            total, valid = dask.compute(column.sum(), column.count())
            ours.append(time.perf_counter() - start)
            if (float(total), int(valid)) != expected:
                raise SystemExit(f"wrong elevations: {(total, valid)} != {expected}")
            start = time.perf_counter()
            column = points_frame().map_partitions(with_constant, "elevation", meta=meta)["elevation"]
            total, valid = dask.compute(column.sum(), column.count())
            theirs.append(time.perf_counter() - start)
            if int(valid) != POINTS:
                raise SystemExit(f"the constant column has {valid} values, not {POINTS}")
        o, t = statistics.median(ours), statistics.median(theirs)
        print(f"4 workers, add_elevation: median of five {o:.3f} s "
              f"(runs {', '.join(f'{x:.3f}' for x in ours)})")
        print(f"4 workers, a constant column: median of five {t:.3f} s "
              f"(runs {', '.join(f'{x:.3f}' for x in theirs)})")
        print(f"add_elevation / constant column: {o / t:.2f} x (goal: at most 1.5 x)")


def main():
    with tempfile.TemporaryDirectory() as directory:
        write_tiles(directory)
        expected = expected_sum_and_count(directory)
        print(f"{POINTS:,} points over {len(CELLS)} tiles in {PARTITIONS} partitions")
        if AGAINST_CONSTANT:
            against_constant(directory, expected)
            return
        for workers in WORKERS:
            with distributed.LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True,
                dashboard_address=None, memory_limit=0,
            ) as cluster, distributed.Client(cluster) as client:
                # The three shuffle choices in turn, three rounds.
                modes = {"shuffle=True": True, "shuffle=False": False, "shuffle='auto'": "auto"}
                times = {name: [] for name in modes}
                loads = {}
                for run in range(3):
                    for name, mode in modes.items():
                        client.run(forget_readers)
                        # Timed from the call: whatever add_elevation reads to decide counts.
                        start = time.perf_counter()
                        with_elevation = varnquery.dask.add_elevation(points_frame(), directory, shuffle=mode)
                        total, valid = dask.compute(
                            with_elevation["elevation"].sum(), with_elevation["elevation"].count()
                        )
                        times[name].append(time.perf_counter() - start)
                        if run == 0:
                            loads[name] = sorted(tile_loads(client).values())
                        if (float(total), int(valid)) != expected:
                            raise SystemExit(f"wrong elevations: {(total, valid)} != {expected}")
                # For scale: the same frame through a shuffle of Dask's alone.
                start = time.perf_counter()
                points_frame().shuffle("lat", npartitions=PARTITIONS)["lat"].count().compute()
                shuffle_only = time.perf_counter() - start
                for name in modes:
                    print(
                        f"{workers} worker(s), {name}: median of three "
                        f"{POINTS / statistics.median(times[name]) / 1e6:.2f} M points/s "
                        f"(runs {', '.join(f'{POINTS / t / 1e6:.2f}' for t in times[name])}; "
                        f"tiles loaded, samples read in place per worker: {loads[name]})"
                    )
                print(f"{workers} worker(s): a shuffle alone: {POINTS / shuffle_only / 1e6:.2f} M rows/s")

if __name__ == "__main__":
    with warnings.catch_warnings():
        warnings.simplefilter("error", varnquery.TileWarning)  # every tile must be there
        main()
