"""Copernicus datasets through the front ends: varnquery-batch DIR,
varnquery.Reader(DIR) and add_elevation, against GDAL on the same files."""

import json
import math
import re
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import warnings

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
sys.path.insert(0, str(pathlib.Path(__file__).parent.parent / "support"))
import geotiffs  # noqa: E402
from hidden_geotiff import without_libgeotiff  # noqa: E402
from tiles import pattern_sample, write_tile  # noqa: E402
from test_tiff_dataset import Mosaic, gdal_nearest, near_edges, probe  # noqa: E402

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


def loaded_libraries(args, text):
    """The answers of varnquery-batch, and the names of the shared objects
    the dynamic loader opened for it, at start or later."""
    result = subprocess.run([BATCH] + args, input=text, capture_output=True, text=True,
                            timeout=300, env=dict(os.environ, LD_DEBUG="files"))
    assert result.returncode == 0, result.stderr
    return result.stdout, {pathlib.Path(name).name
                           for name in re.findall(r"\bfile=(\S+) \[", result.stderr)}


def test_libgeotiff_is_loaded_only_for_a_geotiff_dataset(tmp_path, glo30):
    # It brings PROJ and its dependencies, whose loading is most of a short
    # run's start on HGT tiles.
    write_tile(tmp_path / "N45E007.hgt", tile=3)
    answers, hgt = loaded_libraries([str(tmp_path)], "45.5,7.5\n")
    assert answers == "45.5,7.5,%d\n" % pattern_sample(1800, 1800, 3)
    assert not any(name.startswith(("libgeotiff", "libproj")) for name in hgt), sorted(hgt)
    assert any(name.startswith("libtiff") for name in hgt), sorted(hgt)
    answers, copernicus = loaded_libraries([str(glo30[1])], "45.5,7.5\n")
    assert answers.startswith("45.5,7.5,")
    assert any(name.startswith("libgeotiff") for name in copernicus), sorted(copernicus)


def batch_on(directory):
    return [BATCH, directory], BATCH


def reader_on(directory):
    core = pytest.importorskip("varnquery._core")
    return ["/usr/bin/python3", "-c", "import sys, varnquery\n"
            "try:\n    varnquery.Reader(sys.argv[1])\n"
            "except varnquery.DatasetError as e:\n    sys.exit('DatasetError: %s' % e)",
            directory], core.__file__


def serve_on(directory):
    if "VARNQUERY_SERVE" not in os.environ:
        pytest.skip("no varnquery-serve")
    serve = os.environ["VARNQUERY_SERVE"]
    return [serve, "--listen", "127.0.0.1:0", "glo30=%s" % directory], serve


# (front end, its command on a directory and the binary that would link
# libgeotiff, how its message starts)
NO_LIBGEOTIFF = [
    ("batch", batch_on, "Error: "),
    ("reader", reader_on, "DatasetError: "),
    ("serve", serve_on, "An unexpected error occurred: "),
]


@pytest.mark.parametrize("name,front_end,lead", NO_LIBGEOTIFF, ids=[c[0] for c in NO_LIBGEOTIFF])
def test_a_geotiff_dataset_is_refused_where_libgeotiff_cannot_be_loaded(glo30, name, front_end,
                                                                       lead):
    tiles = str(glo30[1])
    command, binary = front_end(tiles)
    result = subprocess.run(without_libgeotiff(command, binary), input="45.5,7.5\n",
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1, result.stderr
    assert result.stdout == ""
    assert re.fullmatch(
        r"%s%s holds Copernicus GLO-30 tiles \(%s/\S+\.tif\), but libgeotiff cannot be loaded "
        r"\(\S*libgeotiff\S*: [^\n]+\)\.?\n" % (lead, re.escape(tiles), re.escape(tiles)),
        result.stderr), result.stderr


def test_hgt_tiles_need_no_libgeotiff(tmp_path):
    write_tile(tmp_path / "N45E007.hgt", tile=3)
    result = subprocess.run(without_libgeotiff([BATCH, str(tmp_path)]), input="45.5,7.5\n",
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "45.5,7.5,%d\n" % pattern_sample(1800, 1800, 3)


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


def test_ellipsoidal_heights_on_a_copernicus_dataset(glo30, tmp_path):
    varnquery = pytest.importorskip("varnquery")
    _, tiles, _ = glo30
    # Latitudes 40 to 45.5 half a degree apart, longitudes 0 to 10 a degree apart,
    # N = 20 + lat/4 - lon/8 (exact in float32): bilinear N is that plane. North of
    # 45.5 there is no N.
    grid = tmp_path / "plane.gtx"
    lat_nodes, lon_nodes = np.meshgrid(np.arange(40.0, 46.0, 0.5), np.arange(0.0, 11.0),
                                       indexing="ij")
    grid.write_bytes(struct.pack(">ddddii", 40.0, 0.0, 0.5, 1.0, 12, 11) + np.asarray(
        20.0 + lat_nodes / 4.0 - lon_nodes / 8.0, dtype=">f4").tobytes())
    rng = np.random.default_rng(12)
    points = near_edges(rng, 45, 7, 1 / 3600, 1 / 3600, 300)
    lats, lons = np.array(points).T
    reader = varnquery.Reader(tiles, geoid=grid)
    for interpolation in ("nearest", "bilinear", "cubic"):
        geoid = reader.elevations(lats, lons, interpolation=interpolation)
        ellipsoid = reader.elevations(lats, lons, interpolation=interpolation, heights="ellipsoid")
        want = np.where(lats <= 45.5, geoid + 20.0 + lats / 4.0 - lons / 8.0, np.nan)
        assert np.count_nonzero(~np.isnan(want)) > 50
        np.testing.assert_allclose(ellipsoid, want, rtol=0, atol=1e-9, equal_nan=True)


NO_EGM2008_GRID = ("ellipsoidal heights over an EGM2008 dataset need an EGM2008 geoid grid, "
                   "and none was named")


def test_a_copernicus_dataset_needs_a_grid_named_for_ellipsoidal_heights(glo30):
    """The default grid is EGM96's, SRTM's geoid: over Copernicus tiles,
    which are above EGM2008, ellipsoidal heights without a grid named are
    an error, never heights plus EGM96's N."""
    _, tiles, _ = glo30
    result = batch(["--heights", "ellipsoid", str(tiles)], "45.5,7.5\n")
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", "Error: " + NO_EGM2008_GRID + ".\n")
    varnquery = pytest.importorskip("varnquery")
    reader = varnquery.Reader(tiles)
    assert not math.isnan(reader.elevation(45.5, 7.5))
    with pytest.raises(varnquery.GeoidError, match="^" + re.escape(NO_EGM2008_GRID) + "$"):
        reader.elevation(45.5, 7.5, heights="ellipsoid")
    with pytest.raises(varnquery.GeoidError, match="^" + re.escape(NO_EGM2008_GRID) + "$"):
        reader.elevations(np.array([45.5]), np.array([7.5]), heights="ellipsoid")


def with_holes(array, rng, mark):
    holes = array.copy()
    holes.flat[rng.choice(holes.size, holes.size // 50, replace=False)] = mark
    return holes


def int16_areas(tiles, rng):
    """Pixel-is-area int16 tiles of 240 x 360 in blocks of 64 x 64, with
    voids and GDAL_NODATA values among the samples."""
    for i, (lat, lon) in enumerate(CELLS):
        array = with_holes(with_holes(geotiffs.pattern(240, 360, tile=i, dtype=np.int16), rng,
                                      -32768), rng, -500)
        geotiffs.write_geotiff(tiles / ("N%02dE%03d.tif" % (lat, lon)), array, lon, lat + 1,
                               1 / 360, 1 / 240, no_data=-500,
                               options=["TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64"])


def float64_strips(tiles, rng):
    """GLO-90 tiles as float64 in strips of 7 rows (no power of two), NaN holes."""
    for i, (lat, lon) in enumerate(CELLS):
        array = with_holes(geotiffs.pattern(1200, 1200, tile=i, dtype=np.float64), rng, np.nan)
        geotiffs.write_geotiff(tiles / geotiffs.copernicus_name(lat, lon, 3), array,
                               lon - 0.5 / 1200, lat + 1 + 0.5 / 1200, 1 / 1200, 1 / 1200,
                               point=True, options=["BLOCKYSIZE=7", "COMPRESS=LZW"])


def int16_row_strips(tiles, rng):
    """Pixel-is-area int16 tiles of 65,600 rows of 2, a strip a row: more
    blocks than the lookup keeps a table of."""
    for i, (lat, lon) in enumerate(CELLS):
        array = with_holes(geotiffs.pattern(65600, 2, tile=i, dtype=np.int16), rng, -32768)
        geotiffs.write_geotiff(tiles / ("N%02dE%03d.tif" % (lat, lon)), array, lon, lat + 1,
                               1 / 2, 1 / 65600, options=["BLOCKYSIZE=1"])


@pytest.mark.parametrize("make", [int16_areas, float64_strips, int16_row_strips])
def test_reader_reads_blocks_as_the_rules_do(tmp_path, make):
    """Reader.elevations, cold and then from the blocks in memory, gives the
    rules' values (tiff_probe, a point at a time) to the bit: in blocks and
    across them, near tile edges, on samples and on pixel boundaries."""
    varnquery = pytest.importorskip("varnquery")
    rng = np.random.default_rng(11)
    make(tmp_path, rng)
    points = near_edges(rng, 45, 7, 1 / 240, 1 / 360, 100)
    points += list(zip(rng.uniform(44, 46, 2000), rng.uniform(7, 9, 2000)))
    # Rows and columns on block boundaries of both layouts, and the samples beside them.
    points += [(46 - r / 240, 7 + c / 360) for r in (63.5, 64, 64.5) for c in (63.5, 64, 127.9)]
    points += [(46 - r / 1200, 7 + c / 1200) for r in (6.5, 7, 13.99) for c in (0, 600.5, 1199.7)]
    lats, lons = np.array(points).T
    reader = varnquery.Reader(tmp_path)
    for interpolation in ("nearest", "bilinear", "cubic"):
        want, _, _ = probe(tmp_path, interpolation, points)
        for call in ("cold", "warm"):
            got = reader.elevations(lats, lons, interpolation=interpolation)
            assert np.array_equal(got, want, equal_nan=True), (interpolation, call)
        assert 0.01 < np.isnan(want).mean() < 0.9  # the holes are met


@pytest.mark.skipif("VARNQUERY_SERVE" not in os.environ, reason="no varnquery-serve")
def test_google_resolution_is_the_answering_tiles(tmp_path):
    """varnquery-serve's Google shape: a GLO-90 tile's 3" rows, and north of
    70 degrees a GLO-30 tile's 1200 columns, wider there than its rows."""
    sys.path.insert(0, str(pathlib.Path(__file__).parent.parent / "server"))
    from servers import running

    glo90, glo30 = tmp_path / "glo90", tmp_path / "glo30"
    glo90.mkdir()
    glo30.mkdir()
    geotiffs.write_copernicus(glo90, 45, 7, 3, tile=1)
    geotiffs.write_copernicus(glo30, 70, 7, 1, tile=2)
    with running(["glo90=%s" % glo90, "glo30=%s" % glo30]) as server:
        status, _, body = server.request(
            "GET", "/maps/api/elevation/json?locations=45.5,7.5|70.2,7.5&dataset=glo90,glo30")
    assert status == 200
    results = json.loads(body)["results"]
    metres = (math.pi / 180.0) * 6371008.8
    assert results[0]["resolution"] == pytest.approx(metres / 1200, rel=1e-12)
    assert results[1]["resolution"] == pytest.approx(
        metres / 1200 * math.cos(70.2 * math.pi / 180.0), rel=1e-12)
    assert metres / 1200 * math.cos(70.2 * math.pi / 180.0) > metres / 3600


def served_elevations(server, points):
    query = "|".join("%r,%r" % point for point in points)
    status, _, body = server.request("GET", "/maps/api/elevation/json?locations=" + query)
    assert status == 200, body
    return [result["elevation"] for result in json.loads(body)["results"]]


def rename_in(directory, write):
    """Writes tiles elsewhere and renames them into `directory`, as a fetcher would."""
    fresh = directory.parent / "fresh"
    fresh.mkdir(exist_ok=True)
    paths = write(fresh)
    for path in paths:
        os.rename(path, directory / path.name)
    return [directory / path.name for path in paths]


@pytest.mark.skipif("VARNQUERY_SERVE" not in os.environ, reason="no varnquery-serve")
@pytest.mark.parametrize("notice", ["recheck", "sighup"])
def test_the_server_reads_replaced_and_added_tiles(tmp_path, notice):
    """A tile replaced on disk and a tile added are read anew once the
    recheck interval has passed, or at once on SIGHUP."""
    sys.path.insert(0, str(pathlib.Path(__file__).parent.parent / "server"))
    import signal
    import time
    from servers import running

    glo30 = tmp_path / "glo30"
    glo30.mkdir()
    geotiffs.write_copernicus(glo30, 45, 7, 1, tile=1)
    points = [(45.5, 7.5), (46.5, 7.5)]
    with running(["glo30=%s" % glo30, "--recheck", "1" if notice == "recheck" else "3600"]) \
            as server:
        before = served_elevations(server, points)
        assert before[1] is None
        paths = rename_in(glo30, lambda d: [pathlib.Path(geotiffs.write_copernicus(
            d, lat, 7, 1, tile=tile)) for lat, tile in [(45, 5), (46, 6)]])
        if notice == "recheck":
            time.sleep(1.5)
        else:
            server.process.send_signal(signal.SIGHUP)
            time.sleep(0.5)
        after = served_elevations(server, points)
    expected = gdal_nearest(paths, points, tmp_path)
    assert after[0] != before[0]
    assert after == pytest.approx(expected, abs=1e-9)


@pytest.mark.skipif("VARNQUERY_SERVE" not in os.environ, reason="no varnquery-serve")
def test_the_server_reopens_a_closed_tile_replaced_with_another_layout(tmp_path):
    """More tiles than files kept open: the first is closed, then replaced
    by a valid tile of another size, which is read once rechecked."""
    sys.path.insert(0, str(pathlib.Path(__file__).parent.parent / "server"))
    import time
    from servers import running

    def write(directory, lon, side, value):
        path = directory / ("N10E%03d.tif" % lon)
        geotiffs.write_geotiff(str(path), np.full((side, side), value, np.int16), lon, 11,
                               1.0 / side, 1.0 / side,
                               options=["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256"])
        return path

    tiles = tmp_path / "gt"
    tiles.mkdir()
    count = 70  # more than TiffBlocks::max_open_files
    for lon in range(count):
        write(tiles, lon, 256, 100 + lon)
    with running(["gt=%s" % tiles, "--recheck", "1", "--memory", "1"]) as server:
        points = [(10.5, lon + 0.5) for lon in range(count)]
        assert served_elevations(server, points) == [100 + lon for lon in range(count)]
        rename_in(tiles, lambda d: [write(d, 0, 512, 999)])
        # Asked before its recheck: the closed tile is opened again, found
        # changed, and is to be looked at anew on the next recheck.
        served_elevations(server, points[:1])
        time.sleep(1.5)
        assert served_elevations(server, points[:1]) == [999]
        assert served_elevations(server, points[:1]) == [999]


@pytest.mark.parametrize("source", ["file", "pipe"])
def test_batch_meets_the_lines_there_to_read_in_one_call(glo30, tmp_path, source):
    """20,000 points (420 KB, more than one read) all there to read at once
    are one lookup: the batch tool decodes the blocks that one Reader call
    over the same points does, not those of a call per read, which decodes
    again what the budget (5 of the 16 blocks) let go."""
    varnquery = pytest.importorskip("varnquery")
    fcntl = pytest.importorskip("fcntl")
    _, tiles, _ = glo30
    rng = np.random.default_rng(13)
    lats, lons = rng.uniform(45.001, 45.999, 20_000), rng.uniform(7.001, 7.999, 20_000)
    text = "".join("%.7f,%.7f\n" % point for point in zip(lats, lons)).encode()
    assert len(text) > 2**18
    mib = 5 * 4 + 1
    one_call = varnquery.Reader(tiles, memory_bytes=mib * 2**20)
    one_call.elevations(lats, lons)
    want = one_call.statistics().blocks_decoded
    if source == "file":
        (tmp_path / "points.csv").write_bytes(text)
        stdin = os.open(tmp_path / "points.csv", os.O_RDONLY)
    else:
        stdin, write_end = os.pipe()
        try:
            fcntl.fcntl(write_end, getattr(fcntl, "F_SETPIPE_SZ", 1031), 2**20)
        except OSError:
            os.close(stdin)
            os.close(write_end)
            pytest.skip("no pipe of 1 MiB here")
        os.write(write_end, text)
        os.close(write_end)
    try:
        result = subprocess.run([BATCH, "--threads", "1", "--memory", str(mib), "--statistics",
                                 str(tiles)], stdin=stdin, capture_output=True, timeout=300)
    finally:
        os.close(stdin)
    assert result.returncode == 0, result.stderr
    assert result.stdout.count(b"\n") == 20_000
    decoded = re.search(rb"GeoTIFF blocks decoded (\d+),", result.stderr)
    assert decoded is not None, result.stderr
    assert 16 <= want < 32 and int(decoded.group(1)) == want, result.stderr
