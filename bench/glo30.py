"""Copernicus GLO-30 against HGT and against GDAL, side by side in one run.

    /usr/bin/python3 bench/glo30.py BUILD_DIR [WORK_DIR [OLD_BUILD_DIR]]

BUILD_DIR holds varnquery-batch and the Python package (ci-gcc or bench).
OLD_BUILD_DIR, another build's, has its varnquery-batch run in the same
rounds as BUILD_DIR's in the batch figures, and its Reader measured the same
way in a process of its own after this one's.
The tiles are made here: one HGT tile and GLO-30 COGs as distributed
(3600 x 3600 float32, DEFLATE with the floating-point predictor, 1024 x 1024
blocks), 60 of them for the many-tile run. Each figure is the median of
alternating runs, so that a machine whose speed drifts drifts for both.
"""

import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

# "--reader BUILD_DIR WORK_DIR": the first figure alone, for OLD_BUILD_DIR.
reader_only = sys.argv[1] == "--reader"
arguments = sys.argv[2:] if reader_only else sys.argv[1:]
build = pathlib.Path(arguments[0]).resolve()
work = pathlib.Path(arguments[1] if len(arguments) > 1 else tempfile.mkdtemp())
old_build = pathlib.Path(arguments[2]).resolve() if len(arguments) > 2 else None
sys.path.insert(0, str(build / "python"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "tiff"))
import geotiffs  # noqa: E402
import varnquery  # noqa: E402
from osgeo import gdal  # noqa: E402

batch = str(build / "source" / "batch" / "varnquery-batch")
old_batch = str(old_build / "source" / "batch" / "varnquery-batch") if old_build else None
rng = np.random.default_rng(26)

# One tile of each kind over N45E007.
hgt, glo30 = work / "hgt", work / "glo30"
for d in (hgt, glo30):
    d.mkdir(parents=True, exist_ok=True)
if not (hgt / "N45E007.hgt").exists():
    geotiffs.pattern(3601, 3601, dtype=np.int16).astype(">i2").tofile(hgt / "N45E007.hgt")
    geotiffs.write_copernicus(glo30, 45, 7, 1)
tif = glo30 / geotiffs.copernicus_name(45, 7)


def medians(functions, runs):
    """The median time of each function, called in turn, round after round."""
    times = [[] for _ in functions]
    for _ in range(runs):
        for function, taken in zip(functions, times):
            taken.append(function())
    return [statistics.median(taken) for taken in times]


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


# 1. A cached point in Reader.elevations.
n = 4_000_000
lats, lons = rng.uniform(45, 46, n), rng.uniform(7, 8, n)
readers = {name: varnquery.Reader(d) for name, d in (("hgt", hgt), ("glo30", glo30))}
for reader in readers.values():
    reader.elevations(lats, lons)  # every tile and block in memory
h, g = medians([lambda: timed(lambda: readers["hgt"].elevations(lats, lons)),
                lambda: timed(lambda: readers["glo30"].elevations(lats, lons))], 7)
print(f"{build}: Reader.elevations, {n:,} cached random points: HGT {n / h / 1e6:.1f} M "
      f"points/s, GLO-30 {n / g / 1e6:.1f} M points/s; GLO-30 costs {g / h:.2f} x HGT",
      flush=True)
if reader_only:
    sys.exit(0)
if old_build:
    subprocess.run([sys.executable, __file__, "--reader", str(old_build), str(work)], check=True)


# 2. varnquery-batch over 2,000,000 points on one GLO-30 tile, cold start
#    included, against gdallocationinfo over 100,000 of them.
def points_file(name, count, cells, order):
    path = work / name
    if not path.exists():
        cell = rng.integers(0, len(cells), count)
        lat = np.array([c[0] for c in cells])[cell] + rng.random(count)
        lon = np.array([c[1] for c in cells])[cell] + rng.random(count)
        with open(path, "w") as f:
            for a, b in (zip(lat, lon) if order == "latlon" else zip(lon, lat)):
                f.write(("%.7f,%.7f\n" if order == "latlon" else "%.7f %.7f\n") % (a, b))
    return path


def run(command, stdin_path):
    with open(stdin_path, "rb") as stdin:
        return timed(lambda: subprocess.run(command, stdin=stdin, stdout=subprocess.DEVNULL,
                                            check=True))


def batch_figures(what, directory, points, count, gdal_source, gdal_points, gdal_count, runs):
    """Each build's varnquery-batch and gdallocationinfo in turn, `runs` rounds."""
    builds = [batch] + ([old_batch] if old_batch else [])
    times = medians([lambda b=b: run([b, str(directory)], points) for b in builds] +
                    [lambda: run(["gdallocationinfo", "-valonly", "-wgs84", str(gdal_source)],
                                 gdal_points)], runs)
    gdal_rate = gdal_count / times[-1]
    for b, taken in zip(builds, times):
        print(f"{b}, {what} ({runs} runs): {taken:.3f} s, {count / taken:,.0f} points/s; "
              f"gdallocationinfo {times[-1]:.3f} s for {gdal_count:,}, {gdal_rate:,.0f} "
              f"points/s; {(count / taken) / gdal_rate:.1f} x", flush=True)


one = [(45, 7)]
batch_figures("2,000,000 points on one GLO-30 tile", glo30,
              points_file("one.csv", 2_000_000, one, "latlon"), 2_000_000, tif,
              points_file("one.txt", 100_000, one, "lonlat"), 100_000, 5)

# 3. 20,000 points over 60 GLO-30 tiles (6 x 10 cells below 50 degrees),
#    the default budget, against gdallocationinfo over a VRT of them.
sixty = [(lat, lon) for lat in range(40, 46) for lon in range(0, 10)]
many = work / "sixty"
many.mkdir(exist_ok=True)
for i, (lat, lon) in enumerate(sixty):
    if not (many / geotiffs.copernicus_name(lat, lon)).exists():
        geotiffs.write_copernicus(many, lat, lon, 1, tile=i)
vrt = str(work / "sixty.vrt")
gdal.BuildVRT(vrt, sorted(str(p) for p in many.glob("*.tif")))
batch_figures("20,000 points over 60 GLO-30 tiles", many,
              points_file("sixty.csv", 20_000, sixty, "latlon"), 20_000, vrt,
              points_file("sixty.txt", 20_000, sixty, "lonlat"), 20_000, 3)
