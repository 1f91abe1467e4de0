"""Copernicus datasets through the front ends: varnquery-batch DIR,
varnquery.Reader(DIR) and add_elevation, against GDAL on the same files."""

import math
import re
import os
import pathlib
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import geotiffs  # noqa: E402
from test_tiff_dataset import Mosaic, gdal_nearest, near_edges  # noqa: E402

BATCH = os.environ["VARNQUERY_BATCH"]
CELLS = [(45, 7), (45, 8), (44, 7), (44, 8)]


@pytest.fixture(scope="module")
def glo30(tmp_path_factory):
    """Four GLO-30 tiles as distributed: 3600 x 3600 COGs, two in folders."""
    work = tmp_path_factory.mktemp("glo30")
    tiles = work / "tiles"
    tiles.mkdir()
    paths = [geotiffs.write_copernicus(tiles, lat, lon, 1, tile=i, folder=i % 2 == 1)
             for i, (lat, lon) in enumerate(CELLS)]
    return work, tiles, paths


def batch(args, text):
    return subprocess.run([BATCH] + args, input=text, capture_output=True, text=True,
                          timeout=300)


def points_text(points):
    return "".join("%.17g,%.17g\n" % point for point in points)


def test_batch_nearest_is_gdals(glo30):
    work, tiles, paths = glo30
    rng = np.random.default_rng(5)
    points = near_edges(rng, 45, 7, 1 / 3600, 1 / 3600, 300)
    result = batch([str(tiles)], points_text(points))
    assert result.returncode == 0 and result.stderr == ""
    got = [float(line.split(",")[2]) for line in result.stdout.splitlines()]
    assert got == gdal_nearest(paths, points, work)


def test_batch_bilinear_is_the_mosaics_and_counts_blocks(glo30):
    _, tiles, paths = glo30
    mosaic = Mosaic(paths)
    rng = np.random.default_rng(6)
    points = near_edges(rng, 45, 7, 1 / 3600, 1 / 3600, 100)
    result = batch(["--interpolation", "bilinear", "--statistics", str(tiles)],
                   points_text(points))
    assert result.returncode == 0
    got = [float(line.split(",")[2]) for line in result.stdout.splitlines()]
    want = [round(mosaic.value(lat, lon, "bilinear"), 2) for lat, lon in points]
    assert np.allclose(got, want, rtol=0, atol=0.0051)
    # Every block the points needed, each decoded once and all of them kept.
    assert re.fullmatch(r"Statistics: .*; tiles kept 0; GeoTIFF blocks decoded (\d+), kept \1\.\n",
                        result.stderr), result.stderr
    one = batch(["--statistics", str(tiles)], "45.5,7.5\n")
    assert one.stderr == ("Statistics: tiles loaded 0, dropped 0, unusable 0; samples read in "
                          "place 0; tiles kept 0; GeoTIFF blocks decoded 1, kept 1.\n")


def test_batch_refuses_a_mixed_directory(tmp_path, glo30):
    _, tiles, paths = glo30
    shutil.copy(paths[0], tmp_path)
    (tmp_path / "N45E007.hgt").write_bytes(b"")
    result = batch([str(tmp_path)], "45.5,7.5\n")
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr == (
        "Error: %s mixes tiles of two kinds: %s/%s (Copernicus GLO-30) and %s/N45E007.hgt "
        "(SRTM HGT).\n" % (tmp_path, tmp_path, paths[0].name, tmp_path))


def test_batch_warns_of_a_lying_tile_and_of_a_missing_one(tmp_path):
    name = geotiffs.copernicus_name(45, 7)
    geotiffs.write_geotiff(tmp_path / name, geotiffs.pattern(120, 120), 7, 46, 1 / 120, 1 / 120,
                           epsg=32632)
    result = batch([str(tmp_path)], "45.5,7.5\n45.6,7.6\n46.5,7.5\n")
    assert result.returncode == 0
    assert result.stdout == "45.5,7.5,\n45.6,7.6,\n46.5,7.5,\n"
    assert result.stderr == (
        "Warning: %s/%s is not a usable tile: a projected georeference; a tile must be in "
        "latitude and longitude.\n"
        "Warning: Tile file for %s not found or is invalid.\n"
        "Warning: Tile file for %s not found or is invalid.\n"
        % (tmp_path, name, name, geotiffs.copernicus_name(46, 7)))


def test_reader_elevations_and_statistics(glo30):
    varnquery = pytest.importorskip("varnquery")
    work, tiles, paths = glo30
    rng = np.random.default_rng(7)
    points = near_edges(rng, 45, 7, 1 / 3600, 1 / 3600, 200)
    lats, lons = np.array(points).T
    reader = varnquery.Reader(tiles)
    assert list(reader.elevations(lats, lons)) == gdal_nearest(paths, points, work)
    mosaic = Mosaic(paths)
    for interpolation in ("bilinear", "cubic"):
        got = reader.elevations(lats, lons, interpolation=interpolation)
        want = [mosaic.value(lat, lon, interpolation) for lat, lon in points]
        assert np.allclose(got, want, rtol=0, atol=1e-6, equal_nan=True)
    fresh = varnquery.Reader(tiles)
    assert fresh.elevation(45.5, 7.5) == gdal_nearest(paths, [(45.5, 7.5)], work)[0]
    statistics = fresh.statistics()
    assert statistics.blocks_decoded == 1 and statistics.resident_blocks == 1
    assert statistics.resident_bytes == 1024 * 1024 * 4 and statistics.loads == 0


def test_reader_warns_of_a_lying_tile_and_refuses_a_mixed_directory(tmp_path):
    varnquery = pytest.importorskip("varnquery")
    name = geotiffs.copernicus_name(45, 7)
    geotiffs.write_geotiff(tmp_path / name, geotiffs.pattern(120, 120, dtype=np.float32), 7, 46,
                           1 / 120, 1 / 120, bands=3)
    reader = varnquery.Reader(tmp_path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert math.isnan(reader.elevation(45.5, 7.5))
    (warning,) = caught
    assert warning.category is varnquery.TileWarning and warning.message.kind == "invalid"
    assert str(warning.message) == "N45E007: %s/%s is not a usable tile: 3 bands; a DEM tile " \
        "has one" % (tmp_path, name)
    (tmp_path / "N45E007.hgt").write_bytes(b"")
    with pytest.raises(varnquery.DatasetError, match="mixes tiles of two kinds"):
        varnquery.Reader(tmp_path)


def test_add_elevation_on_a_copernicus_dataset(glo30):
    dd = pytest.importorskip("dask.dataframe")
    pd = pytest.importorskip("pandas")
    pytest.importorskip("varnquery")
    import varnquery.dask

    work, tiles, paths = glo30
    rng = np.random.default_rng(8)
    points = near_edges(rng, 45, 7, 1 / 3600, 1 / 3600, 50)
    lats, lons = np.array(points).T
    frame = dd.from_pandas(pd.DataFrame({"lat": lats, "lon": lons}), npartitions=3)
    result = varnquery.dask.add_elevation(frame, str(tiles), lat="lat", lon="lon").compute()
    assert list(result.sort_index()["elevation"]) == gdal_nearest(paths, points, work)


def test_a_call_decodes_each_block_it_needs_about_once(glo30):
    varnquery = pytest.importorskip("varnquery")
    # 3,000 random points over a tile of 16 blocks with room for 5: answered
    # in input order they would decode a block for almost every point.
    _, tiles, _ = glo30
    rng = np.random.default_rng(10)
    lats, lons = rng.uniform(45, 46, 3000), rng.uniform(7, 8, 3000)
    want = varnquery.Reader(tiles).elevations(lats, lons, interpolation="bilinear")
    small = varnquery.Reader(tiles, memory_bytes=5 * 4 * 1024 * 1024 + 1)
    got = small.elevations(lats, lons, interpolation="bilinear")
    assert np.array_equal(got, want, equal_nan=True)
    assert small.statistics().blocks_decoded <= 32
    assert small.statistics().resident_bytes <= small.memory_bytes
