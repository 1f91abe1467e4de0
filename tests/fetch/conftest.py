"""Fixtures of the fetcher's tests: synthetic tiles, a mirror of them on
127.0.0.1, and a way to run varnquery-fetch against it."""

import functools
import gzip
import math
import os
import subprocess

import numpy as np
import pytest

from mirror import Mirror

SIDE = 3601


def cell_name(lat, lon):
    return f"{'N' if lat >= 0 else 'S'}{abs(lat):02d}{'E' if lon >= 0 else 'W'}{abs(lon):03d}"


def tile_base(lat, lon):
    """A different base for every cell, so that no two tiles hold the same samples."""
    return ((lat + 90) * 361 + (lon + 180)) % 30000


def sample(lat, lon, row, col):
    return tile_base(lat, lon) + (row * 7 + col * 3) % 101


@functools.lru_cache(maxsize=None)
def hgt_gz(lat, lon):
    """A synthetic 1-arc-second tile, gzipped, as the terrain-tiles bucket serves it."""
    rows = np.arange(SIDE, dtype=np.int32)[:, None]
    cols = np.arange(SIDE, dtype=np.int32)[None, :]
    samples = (tile_base(lat, lon) + (rows * 7 + cols * 3) % 101).astype(">i2")
    return gzip.compress(samples.tobytes(), compresslevel=1)


def elevation(lat, lon):
    """What a reader gives a point on a sample, by the samples above."""
    cell_lat, cell_lon = math.floor(lat), math.floor(lon)
    row = round((1 - (lat - cell_lat)) * 3600)
    col = round((lon - cell_lon) * 3600)
    return sample(cell_lat, cell_lon, row, col)


def copernicus_name(lat, lon, dataset="glo30"):
    name = cell_name(lat, lon)
    return f"Copernicus_DSM_COG_{'10' if dataset == 'glo30' else '30'}_{name[:3]}_00_{name[3:]}_00_DEM"


def geotiff(path, west, north, bands=1, size=360):
    """A small geographic COG whose samples' areas cover one degree from (west, north)."""
    from osgeo import gdal, osr

    gdal.UseExceptions()
    memory = gdal.GetDriverByName("MEM").Create("", size, size, bands, gdal.GDT_Float32)
    step = 1.0 / size
    # Copernicus places its samples' centres on the cell's north and west edges.
    memory.SetGeoTransform((west - step / 2, step, 0, north + step / 2, 0, -step))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    memory.SetProjection(srs.ExportToWkt())
    for band in range(bands):
        memory.GetRasterBand(band + 1).WriteArray(np.full((size, size), 100.0 + band, np.float32))
    gdal.Translate(str(path), memory, format="COG")


def served(root, relative, data):
    path = root / relative.lstrip("/")
    assert root in path.parents
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


@pytest.fixture
def mirror(tmp_path):
    root = tmp_path / "mirror"
    root.mkdir()
    with Mirror(root) as started:
        started.root = root
        yield started


def fetch_environment():
    """The environment without proxies: the mirror is asked directly."""
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


@pytest.fixture
def fetch():
    program = os.environ.get("VARNQUERY_FETCH")
    if not program:
        pytest.skip("VARNQUERY_FETCH is not set")

    def run(*arguments, timeout=60, env=None, **options):
        return subprocess.run(
            [program, *map(str, arguments)],
            capture_output=True,
            text=True,
            timeout=timeout,
            env=env if env is not None else fetch_environment(),
            **options,
        )

    run.program = program
    return run


def skadi(mirror):
    """The terrain-tiles layout on the mirror."""
    return f"{mirror.url}/skadi/{{lat}}/{{name}}.hgt.gz"
