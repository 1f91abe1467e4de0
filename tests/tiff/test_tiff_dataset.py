"""The rules of a GeoTIFF dataset across tile edges (tiff_probe --dataset):
nearest against gdallocationinfo over a VRT of the same tiles, bilinear and
cubic against a model built from the GDAL-read arrays and geotransforms."""

import math
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from osgeo import gdal

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import geotiffs  # noqa: E402

PROBE = os.environ["VARNQUERY_TIFF_PROBE"]


def probe(directory, interpolation, points, budget=None):
    """The values, the number of blocks decoded and the warnings; with a
    budget, also the evictions and the most bytes resident."""
    text = "".join("%.17g %.17g\n" % point for point in points)
    result = subprocess.run([PROBE, "--dataset", str(directory), interpolation]
                            + ([str(budget)] if budget else []), input=text,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    counts = [int(part.split(": ")[1]) for part in lines[-1].split(", ")]
    values = [float(v) for v in lines[:-1]]
    if budget:
        return values, counts, result.stderr
    return values, counts[0], result.stderr


def gdal_nearest(paths, points, work):
    vrt = str(work / "mosaic.vrt")
    gdal.BuildVRT(vrt, [str(p) for p in paths])
    text = "".join("%.17g %.17g\n" % (lon, lat) for lat, lon in points)
    out = subprocess.run(["gdallocationinfo", "-valonly", "-wgs84", vrt], input=text,
                         capture_output=True, text=True, check=True, timeout=120).stdout
    return [float(v) for v in out.split("\n")[:len(points)]]


class Mosaic:
    """Tiles of one width side by side, read back through GDAL into one array
    with one geotransform: the plain bilinear and cubic of GIS textbooks."""

    def __init__(self, paths):
        datasets = [gdal.Open(str(p)) for p in paths]
        transforms = [d.GetGeoTransform() for d in datasets]
        self.dx, self.dy = transforms[0][1], -transforms[0][5]
        self.west = min(t[0] for t in transforms)
        self.north = max(t[3] for t in transforms)
        width = int(round((max(t[0] + d.RasterXSize * self.dx
                               for t, d in zip(transforms, datasets)) - self.west) / self.dx))
        height = int(round((self.north - min(t[3] - d.RasterYSize * self.dy
                                              for t, d in zip(transforms, datasets))) / self.dy))
        self.array = np.full((height, width), np.nan)
        for t, d in zip(transforms, datasets):
            r = int(round((self.north - t[3]) / self.dy))
            c = int(round((t[0] - self.west) / self.dx))
            self.array[r:r + d.RasterYSize, c:c + d.RasterXSize] = d.ReadAsArray()

    def value(self, lat, lon, interpolation):
        # Positions over sample centres, in samples.
        y = (self.north - lat) / self.dy - 0.5
        x = (lon - self.west) / self.dx - 0.5
        if interpolation == "bilinear":
            r, c = math.floor(y), math.floor(x)
            rows, cols = [r, r + 1], [c, c + 1]
            wy = [1 - (y - r), y - r]
            wx = [1 - (x - c), x - c]
        else:
            r, c = math.floor(y), math.floor(x)
            rows, cols = [r - 1, r, r + 1, r + 2], [c - 1, c, c + 1, c + 2]
            wy, wx = keys(y - r), keys(x - c)
        h, w = self.array.shape
        if min(rows) < 0 or max(rows) >= h or min(cols) < 0 or max(cols) >= w:
            return math.nan
        window = self.array[np.ix_(rows, cols)]
        return float(np.asarray(wy) @ window @ np.asarray(wx))


def keys(t, a=-0.5):
    def k(s):
        s = abs(s)
        if s <= 1:
            return (a + 2) * s**3 - (a + 3) * s**2 + 1
        if s < 2:
            return a * s**3 - 5 * a * s**2 + 8 * a * s - 4 * a
        return 0.0
    return [k(t + 1), k(t), k(1 - t), k(2 - t)]


def near_edges(rng, lat, lon, dy, dx, count):
    """Points of cell (lat, lon): anywhere, near its east edge, near its south
    edge and near its south-east corner, within two samples of them."""
    points = []
    for _ in range(count):
        points.append((rng.uniform(lat, lat + 1), rng.uniform(lon, lon + 1)))
        points.append((rng.uniform(lat, lat + 1), lon + 1 - rng.uniform(0, 2 * dx)))
        points.append((lat + rng.uniform(0, 2 * dy), rng.uniform(lon, lon + 1)))
        points.append((lat + rng.uniform(0, 2 * dy), lon + 1 - rng.uniform(0, 2 * dx)))
    return points


@pytest.fixture(scope="module")
def square(tmp_path_factory):
    """Four GLO-90 tiles around N45E008's south-west corner, one in its own folder."""
    work = tmp_path_factory.mktemp("square")
    tiles = work / "tiles"
    tiles.mkdir()
    paths = [geotiffs.write_copernicus(tiles, lat, lon, 3, tile=i, folder=(i == 3))
             for i, (lat, lon) in enumerate([(45, 7), (45, 8), (44, 7), (44, 8)])]
    return work, tiles, paths


@pytest.fixture(scope="module")
def square_of_areas(tmp_path_factory):
    """Nine pixel-is-area int16 tiles named N45E007.tif and so on, 360 x 240."""
    work = tmp_path_factory.mktemp("areas")
    tiles = work / "tiles"
    tiles.mkdir()
    paths = []
    for i, (lat, lon) in enumerate([(la, lo) for la in (44, 45, 46) for lo in (6, 7, 8)]):
        path = tiles / ("N%02dE%03d.tif" % (lat, lon))
        geotiffs.write_geotiff(path, geotiffs.pattern(240, 360, tile=i, dtype=np.int16), lon,
                               lat + 1, 1 / 360, 1 / 240,
                               options=["TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64"])
        paths.append(path)
    return work, tiles, paths


@pytest.mark.parametrize("layout", ["copernicus", "areas"])
def test_nearest_across_edges_is_gdals_over_a_vrt(square, square_of_areas, layout):
    work, tiles, paths = square if layout == "copernicus" else square_of_areas
    rng = np.random.default_rng(1)
    points = near_edges(rng, 45, 7, 1 / 1200, 1 / 1200, 500)
    got, _, _ = probe(tiles, "nearest", points)
    assert got == gdal_nearest(paths, points, work)


@pytest.mark.parametrize("interpolation", ["bilinear", "cubic"])
@pytest.mark.parametrize("layout", ["copernicus", "areas"])
def test_interpolation_across_edges_is_the_mosaics(square, square_of_areas, layout,
                                                   interpolation):
    _, tiles, paths = square if layout == "copernicus" else square_of_areas
    mosaic = Mosaic(paths)
    rng = np.random.default_rng(2)
    points = near_edges(rng, 45, 7, 1 / 1200, 1 / 1200, 500)
    got, _, _ = probe(tiles, interpolation, points)
    want = [mosaic.value(lat, lon, interpolation) for lat, lon in points]
    # Positions rounded differently by a few units in the last place, times
    # the jump between two tiles' patterns: well under a micrometre.
    # Cubic near the north and west edges needs tiles that are not there:
    # no data in both.
    assert np.allclose(got, want, rtol=0, atol=1e-6, equal_nan=True)
    assert np.isnan(got).sum() < len(points) // 50


def test_antimeridian_neighbours(tmp_path):
    # N10E179's east neighbour is N10W180; model them as one strip 179..181.
    west = geotiffs.write_copernicus(tmp_path, 10, 179, 3, tile=1)
    east = geotiffs.write_copernicus(tmp_path, 10, -180, 3, tile=2)
    moved = tmp_path / "model" / east.name
    moved.parent.mkdir()
    ds = gdal.Open(str(east))
    t = list(ds.GetGeoTransform())
    t[0] += 360
    gdal.Translate(str(moved), ds)
    copy = gdal.Open(str(moved), gdal.GA_Update)
    copy.SetGeoTransform(t)
    copy = None
    mosaic = Mosaic([west, moved])
    points = [(10.5, 180 - 1e-4), (10.25, 179.9999), (10.75, 180 - 3e-4)]
    got, _, _ = probe(tmp_path, "bilinear", points)
    want = [mosaic.value(lat, lon, "bilinear") for lat, lon in points]
    assert np.allclose(got, want, rtol=0, atol=1e-6)


def test_window_across_a_change_of_width(tmp_path):
    # N50E010 has 800 columns (GLO-90), N49E010 below it 1200: each row of the
    # window is weighed in its own tile's grid, then the rows by latitude.
    paths = {lat: geotiffs.write_copernicus(tmp_path, lat, 10, 3, tile=lat) for lat in (49, 50)}
    arrays = {lat: gdal.Open(str(p)).ReadAsArray().astype(float) for lat, p in paths.items()}
    dy = 1 / 1200
    rng = np.random.default_rng(3)
    points = [(50 + rng.uniform(0, dy), rng.uniform(10, 11)) for _ in range(300)]
    got, _, _ = probe(tmp_path, "bilinear", points)
    for (lat, lon), value in zip(points, got):
        north_row = arrays[50][-1]  # centred at 50 + dy
        south_row = arrays[49][0]   # centred at 50

        def along(row, width):
            x = (lon - 10) * width
            c = math.floor(x)
            return row[c] * (1 - (x - c)) + row[c + 1] * (x - c)

        t = (50 + dy - lat) / dy
        assert value == pytest.approx(along(north_row, 800) * (1 - t) + along(south_row, 1200) * t,
                                      rel=0, abs=1e-6)


def test_missing_neighbour_and_no_data_give_no_data(tmp_path):
    array = geotiffs.pattern(1200, 1200)
    array[600, 600] = np.nan
    geotiffs.write_copernicus(tmp_path, 45, 7, 3, array=array)
    dx = 1 / 1200
    centre = (46 - 600 * dx, 7 + 600 * dx)
    points = [
        (45.5, 8 - dx / 4),          # nearest: the east neighbour's pixel, which is missing
        (45.5, 8 - dx * 0.75),       # nearest: this tile's last column
        (45.5, 8 - dx / 2 - dx / 4),  # bilinear: needs the missing east neighbour
        centre,                      # on the void: nearest and bilinear no data
        (centre[0] + dx / 3, centre[1] + dx / 2),  # bilinear with the void in its window
        (centre[0], centre[1] + 2.5 * dx),  # bilinear beside it, clear of it
    ]
    nearest, _, _ = probe(tmp_path, "nearest", points)
    bilinear, _, _ = probe(tmp_path, "bilinear", points)
    assert math.isnan(nearest[0]) and nearest[1] == array[int(0.5 * 1200), 1199]
    assert math.isnan(bilinear[2])
    assert math.isnan(nearest[3]) and math.isnan(bilinear[3]) and math.isnan(bilinear[4])
    assert array[600, 602] < bilinear[5] < array[600, 603]


def test_a_cold_point_decodes_one_block_and_a_corner_four(tmp_path):
    # GLO-30 sizes: 3600 x 3600 in blocks of 1024; block corners at multiples of 1024.
    for lat, lon in [(45, 7), (45, 8), (44, 7), (44, 8)]:
        geotiffs.write_copernicus(tmp_path, lat, lon, 1, tile=lat + lon)
    d = 1 / 3600
    assert probe(tmp_path, "nearest", [(45.5, 7.5)])[1] == 1
    assert probe(tmp_path, "bilinear", [(45.5, 7.5)])[1] == 1
    # Between rows and columns 1023 and 1024: four blocks of one tile.
    corner = (46 - 1023.5 * d, 7 + 1023.5 * d)
    assert probe(tmp_path, "bilinear", [corner])[1] == 4
    # The south-east corner of the cell: one block in each of four tiles.
    assert probe(tmp_path, "bilinear", [(45 + d / 3, 8 - d / 3)])[1] == 4


def test_blocks_kept_within_the_budget(tmp_path):
    # 25 blocks of 256 x 256 floats, 256 KiB each.
    geotiffs.write_copernicus(tmp_path, 45, 7, 3, options=["COMPRESS=DEFLATE", "BLOCKSIZE=256"])
    rng = np.random.default_rng(4)
    points = list(zip(rng.uniform(45, 46, 1000), rng.uniform(7, 8, 1000)))
    unbounded, decoded, _ = probe(tmp_path, "bilinear", points)
    assert decoded == 25
    budget = 600 << 10  # two blocks
    bounded, (decoded, evictions, most), _ = probe(tmp_path, "bilinear", points, budget)
    assert np.array_equal(bounded, unbounded, equal_nan=True)
    # Blocks decoded again after they were dropped; two kept at most.
    assert most <= budget and decoded > 25 and decoded - evictions <= 2


@pytest.mark.parametrize("interpolation", ["nearest", "bilinear", "cubic"])
def test_tiles_that_share_their_edges(tmp_path, interpolation):
    # Pixel-is-point tiles of 121 x 121 over their cells, as HGT tiles are:
    # N45E007's east column is N45E008's west column, N45E007's south row
    # N44E007's north row. Cut from one array, so the shared edges agree.
    whole = geotiffs.pattern(241, 241)
    d = 1 / 120
    for r, lat in enumerate((45, 44)):
        for c, lon in enumerate((7, 8)):
            part = whole[r * 120:r * 120 + 121, c * 120:c * 120 + 121]
            geotiffs.write_geotiff(tmp_path / ("N%02dE%03d.tif" % (lat, lon)), part,
                                   lon - d / 2, lat + 1 + d / 2, d, d, point=True)
    rng = np.random.default_rng(9)
    points = near_edges(rng, 45, 7, d, d, 200)
    got, _, _ = probe(tmp_path, interpolation, points)
    west, north = 7 - d / 2, 46 + d / 2
    for (lat, lon), value in zip(points, got):
        y, x = (north - lat) / d - 0.5, (lon - west) / d - 0.5
        if interpolation == "nearest":
            want = whole[math.floor(y + 0.5), math.floor(x + 0.5)]
        else:
            r, c = math.floor(y), math.floor(x)
            if interpolation == "bilinear":
                rows, cols, wy, wx = [r, r + 1], [c, c + 1], [1 - (y - r), y - r], [1 - (x - c), x - c]
            else:
                rows, cols = [r - 1, r, r + 1, r + 2], [c - 1, c, c + 1, c + 2]
                wy, wx = keys(y - r), keys(x - c)
            if min(rows) < 0 or min(cols) < 0:
                assert math.isnan(value)  # no tile north or west
                continue
            want = float(np.asarray(wy) @ whole[np.ix_(rows, cols)] @ np.asarray(wx))
        assert value == pytest.approx(want, rel=0, abs=1e-6), (lat, lon)
