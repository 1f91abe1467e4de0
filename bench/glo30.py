"""Copernicus GLO-30 against HGT and against GDAL, side by side in one run.

    /usr/bin/python3 bench/glo30.py BUILD_DIR [WORK_DIR]

BUILD_DIR holds varnquery-batch and the Python package (ci-gcc or bench).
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

build = pathlib.Path(sys.argv[1]).resolve()
work = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp())
sys.path.insert(0, str(build / "python"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "tiff"))
import geotiffs  # noqa: E402
import varnquery  # noqa: E402
from osgeo import gdal  # noqa: E402

batch = str(build / "source" / "batch" / "varnquery-batch")
rng = np.random.default_rng(26)

# One tile of each kind over N45E007.
hgt, glo30 = work / "hgt", work / "glo30"
for d in (hgt, glo30):
    d.mkdir(parents=True, exist_ok=True)
if not (hgt / "N45E007.hgt").exists():
    geotiffs.pattern(3601, 3601, dtype=np.int16).astype(">i2").tofile(hgt / "N45E007.hgt")
    geotiffs.write_copernicus(glo30, 45, 7, 1)
tif = glo30 / geotiffs.copernicus_name(45, 7)


def median_pair(first, second, runs):
    a, b = [], []
    for _ in range(runs):
        a.append(first())
        b.append(second())
    return statistics.median(a), statistics.median(b)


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
h, g = median_pair(lambda: timed(lambda: readers["hgt"].elevations(lats, lons)),
                   lambda: timed(lambda: readers["glo30"].elevations(lats, lons)), 7)
print(f"Reader.elevations, {n:,} cached random points: HGT {n / h / 1e6:.1f} M points/s, "
      f"GLO-30 {n / g / 1e6:.1f} M points/s; GLO-30 costs {g / h:.2f} x HGT")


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


one = [(45, 7)]
ours, theirs = median_pair(
    lambda: run([batch, str(glo30)], points_file("one.csv", 2_000_000, one, "latlon")),
    lambda: run(["gdallocationinfo", "-valonly", "-wgs84", str(tif)],
                points_file("one.txt", 100_000, one, "lonlat")), 5)
print(f"varnquery-batch, 2,000,000 points on one GLO-30 tile: {2e6 / ours / 1e6:.2f} M points/s; "
      f"gdallocationinfo: {1e5 / theirs / 1e6:.3f} M points/s; "
      f"{(2e6 / ours) / (1e5 / theirs):.0f} x")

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
ours, theirs = median_pair(
    lambda: run([batch, str(many)], points_file("sixty.csv", 20_000, sixty, "latlon")),
    lambda: run(["gdallocationinfo", "-valonly", "-wgs84", vrt],
                points_file("sixty.txt", 20_000, sixty, "lonlat")), 3)
print(f"varnquery-batch, 20,000 points over 60 GLO-30 tiles (3 runs): {ours:.2f} s; "
      f"gdallocationinfo over a VRT: {theirs:.2f} s; {theirs / ours:.1f} x")
