"""A GeoTIFF tile read one block at a time (tiff_probe), against GDAL's
gdallocationinfo on the same file, and files that lie refused by name."""

import math
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import geotiffs  # noqa: E402

PROBE = os.environ["VARNQUERY_TIFF_PROBE"]


def probe(path, points):
    text = "".join("%.17g %.17g\n" % point for point in points)
    return subprocess.run([PROBE, str(path)], input=text, capture_output=True, text=True,
                          timeout=120)


def gdal_values(path, points):
    """gdallocationinfo's value of each (lat, lon), or None outside the raster."""
    text = "".join("%.17g %.17g\n" % (lon, lat) for lat, lon in points)
    out = subprocess.run(["gdallocationinfo", "-valonly", "-wgs84", str(path)], input=text,
                         capture_output=True, text=True, check=True, timeout=120).stdout
    return [float(line) if line else None for line in out.split("\n")[:len(points)]]


def expected(value, no_data, integer):
    if value is None:
        return "outside"
    if math.isnan(value) or value == no_data or (integer and value in (-32768.0, -999.0)):
        return "nan"
    return value


def random_points(rng, west, north, east, south, count):
    """Points spread over the raster and a little beyond, and next to its
    corners (exactly on an edge, GDAL's inverse geotransform and our
    division may round to different sides)."""
    margin = (east - west) * 0.01
    lats = rng.uniform(south - margin, north + margin, count)
    lons = rng.uniform(west - margin, east + margin, count)
    return list(zip(lats, lons)) + [(north - 1e-9, west + 1e-9), (south + 1e-9, east - 1e-9)]


def compare_with_gdal(path, points, no_data=None, integer=False):
    result = probe(path, points)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    got = lines[1:-1]
    assert len(got) == len(points)
    want = [expected(v, no_data, integer) for v in gdal_values(path, points)]
    for point, g, w in zip(points, got, want):
        assert (g == w) if isinstance(w, str) else (g != "nan" and float(g) == w), point
    return lines


# Every sample type, layout, compression and predictor, each against GDAL.
FORMATS = [
    # name, dtype, point, options, no data
    ("int16-strips-plain-bigendian", np.int16, False, ["ENDIANNESS=BIG", "BLOCKYSIZE=7"], None),
    ("int16-tiles-lzw-horizontal", np.int16, False,
     ["TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=32", "COMPRESS=LZW", "PREDICTOR=2"], None),
    ("int32-tiles-deflate-horizontal-nodata", np.int32, True,
     ["TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=128", "COMPRESS=DEFLATE", "PREDICTOR=2"], -9999),
    ("float32-strips-zstd-floating", np.float32, True,
     ["COMPRESS=ZSTD", "PREDICTOR=3", "BLOCKYSIZE=16"], None),
    ("float32-tiles-deflate-floating-nodata", np.float32, False,
     ["TILED=YES", "COMPRESS=DEFLATE", "PREDICTOR=3"], -32767.5),
    ("float64-tiles-zstd-floating", np.float64, False,
     ["TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64", "COMPRESS=ZSTD", "PREDICTOR=3"], 1e30),
    ("float64-strips-lzw", np.float64, True, ["COMPRESS=LZW"], None),
]


@pytest.mark.parametrize("name,dtype,point,options,no_data", FORMATS,
                         ids=[f[0] for f in FORMATS])
def test_nearest_sample_is_gdals(tmp_path, name, dtype, point, options, no_data):
    rows, cols = 300, 250
    array = geotiffs.pattern(rows, cols, dtype=dtype)
    # No data of every kind the type can hold, at known places.
    array[10, 20] = -32768 if dtype in (np.int16, np.int32) else np.nan
    array[11, 20] = -999
    if no_data is not None:
        array[12, 20] = no_data
    west, north, width, height = 7.25, 45.75, 0.5 / cols, 0.5 / rows
    path = tmp_path / (name + ".tif")
    geotiffs.write_geotiff(path, array, west, north, width, height, point=point,
                           options=options, no_data=no_data)
    rng = np.random.default_rng(26)
    points = random_points(rng, west, north, west + 0.5, north - 0.5, 3000)
    centre = lambda r, c: (north - (r + 0.5) * height, west + (c + 0.5) * width)  # noqa: E731
    points += [centre(10, 20), centre(11, 20), centre(12, 20)]
    integer = dtype in (np.int16, np.int32)
    lines = compare_with_gdal(path, points, no_data, integer)
    # -999 is a void in integer files only; a float file's -999 is a height.
    assert lines[-4:-1] == ["nan", "nan" if integer else "-999",
                            "nan" if no_data is not None else lines[-2]]
    assert lines[0].endswith(", point, " + lines[0].split(", point, ")[-1]) == point


# Copernicus widths, GLO-30 and GLO-90, north and south, against GDAL.
WIDTHS = [(45, 7, 1), (55, 10, 1), (-61, -70, 1), (45, 7, 3), (52, 5, 3), (-65, 100, 3),
          (75, 20, 3), (82, -40, 3), (-88, 0, 3)]


@pytest.mark.parametrize("lat,lon,arcsec", WIDTHS, ids=["%+d%+d-%d" % w for w in WIDTHS])
def test_copernicus_tile_is_read_as_gdal_reads_it(tmp_path, lat, lon, arcsec):
    path = geotiffs.write_copernicus(tmp_path, lat, lon, arcsec, tile=lat * 360 + lon)
    cols = geotiffs.copernicus_columns(lat, arcsec)
    rows = 3600 // arcsec
    rng = np.random.default_rng((lat + 90) * 1000 + lon + 180)
    # Pixel-is-point: the pixels reach half a sample past the cell's north
    # and west edges and stop half a sample short of its south and east ones.
    west, north = lon - 0.5 / cols, lat + 1 + 0.5 / rows
    lines = compare_with_gdal(path, random_points(rng, west, north, west + 1, north - 1, 2000))
    assert lines[0].startswith("%d x %d, " % (cols, rows))
    assert ", point, " in lines[0]


def test_cold_point_decodes_one_block(tmp_path):
    path = geotiffs.write_copernicus(tmp_path, 45, 7)  # 3600 x 3600 in 1024 x 1024 blocks
    one = probe(path, [(45.5, 7.5)])
    assert one.stdout.splitlines()[-1] == "blocks decoded: 1"
    # Two points of one block, then one of the next block east.
    more = probe(path, [(45.99, 7.01), (45.98, 7.02), (45.99, 7.3)])
    assert more.stdout.splitlines()[-1] == "blocks decoded: 2"


def truncated_cog(path):
    geotiffs.write_copernicus(path.parent, 45, 7, arcsec=3)
    source = path.parent / geotiffs.copernicus_name(45, 7, 3)
    data = source.read_bytes()
    source.unlink()
    path.write_bytes(data[: len(data) // 2])


def corrupt_deflate(path):
    array = geotiffs.pattern(64, 64)
    geotiffs.write_geotiff(path, array, 7, 46, 1 / 64, 1 / 64,
                           options=["COMPRESS=DEFLATE", "TILED=YES", "BLOCKXSIZE=64",
                                    "BLOCKYSIZE=64"])
    data = bytearray(path.read_bytes())
    # The only block sits just before the end; scramble its middle.
    for i in range(len(data) - 600, len(data) - 100):
        data[i] = (data[i] * 7 + 13) % 256
    path.write_bytes(bytes(data))


def gdal_file(**kwargs):
    def make(path):
        geotiffs.write_geotiff(path, geotiffs.pattern(32, 32, dtype=kwargs.pop("dtype",
                                                                              np.int16)),
                               7, 46, 1 / 32, 1 / 32, **kwargs)
    return make


def raw_file(width=32, height=32, extra=None, **kwargs):
    def make(path):
        tags = geotiffs.raw_geotiff_tags(width, height, **kwargs)
        tags.update(extra or {})
        geotiffs.write_raw_tiff(path, width, height, tags, b"\0" * (32 * 32 * 2))
    return make


LIARS = [
    ("offsets-past-the-end", raw_file(offsets=(10**6,)), "block 0 lies past the end of the file"),
    ("truncated-cog", truncated_cog, "lies past the end of the file"),
    ("a-billion-a-side", raw_file(width=10**9, height=10**9, counts=[64]),
     "dimensions of 1000000000 x 1000000000 samples"),
    ("unbuilt-compression", raw_file(compression=50002), "compression 50002, which this libtiff"),
    ("corrupt-deflate", corrupt_deflate, "block 0 cannot be decoded"),
    ("projected", gdal_file(epsg=32632), "a projected georeference"),
    ("rotated", gdal_file(rotation=1e-4), "a rotated georeference"),
    ("three-bands", gdal_file(bands=3), "3 bands; a DEM tile has one"),
    ("not-wgs84", gdal_file(epsg=4267), "geographic CRS EPSG:4267, not WGS 84"),
    ("bytes", gdal_file(dtype=np.uint8), "8-bit samples of format 1"),
    ("no-georeference", raw_file(extra={34735: (3, [1, 1, 0, 0])}), "no GeoTIFF georeference"),
    ("south-up", raw_file(extra={33550: (12, [1 / 32, -1 / 32, 0.0])}), "not north-up"),
    ("no-data-text", raw_file(extra={42113: (2, "metres")}), "GDAL_NODATA value"),
    ("text", lambda p: p.write_text("not a tiff\n"), "not a TIFF file"),
    ("empty", lambda p: p.write_bytes(b""), "not a TIFF file"),
]


def named(name, lat, lon, west, north, cols, rows, point=False, pixel=None):
    """A file named as a tile of (lat, lon) whose grid may cover another cell."""
    def make(path):
        geotiffs.write_geotiff(path.parent / name, geotiffs.pattern(rows, cols), west, north,
                               pixel or 1 / cols, 1 / rows, point=point)
    return make


# Files named as tiles: each must cover the cell of its name, no more, no
# less. The middle column is the cell named in the refusal, or None.
CELLS = [
    ("copernicus-one-cell-north", "N45E007",
     named(geotiffs.copernicus_name(45, 7), 45, 7, 7 - 0.5 / 120, 47 + 0.5 / 120, 120, 120, True)),
    ("copernicus-shifted-half-a-pixel", "N45E007",
     named(geotiffs.copernicus_name(45, 7), 45, 7, 7, 46, 120, 120, True)),
    ("plain-a-pixel-short", "N45E007", named("N45E007.tif", 45, 7, 7, 46, 119, 120, pixel=1 / 120)),
    ("plain-of-the-west-cell", "N45E007", named("N45E007.tif", 45, 7, 6, 46, 120, 120)),
    ("plain-area-fits", None, named("N45E007.tif", 45, 7, 7, 46, 120, 90)),
    ("plain-point-shared-edges-fit", None,
     named("S01W001.tif", -1, -1, -1 - 0.5 / 120, 0.5 / 120, 121, 121, True)),
    ("copernicus-fits", None,
     named(geotiffs.copernicus_name(-1, -1), -1, -1, -1 - 0.5 / 120, 0.5 / 120, 120, 120, True)),
]


@pytest.mark.parametrize("name,refused_cell,make", CELLS, ids=[c[0] for c in CELLS])
def test_tile_covers_the_cell_of_its_name(tmp_path, name, refused_cell, make):
    make(tmp_path / "unused")
    (path,) = tmp_path.iterdir()
    result = probe(path, [])
    if refused_cell:
        assert result.returncode == 1
        assert "not the cell %s of its name" % refused_cell in result.stderr, result.stderr
    else:
        assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("name,make,reason", LIARS, ids=[c[0] for c in LIARS])
def test_lying_file_is_refused_with_its_reason(tmp_path, name, make, reason):
    path = tmp_path / (name + ".tif")
    make(path)
    result = probe(path, [(45.51, 7.51), (45.99, 7.99)])
    assert result.returncode == 1, result.stdout
    assert result.stderr.startswith("Warning: %s is not a usable tile: " % path), result.stderr
    assert reason in result.stderr
