"""Heights above the ellipsoid: h = H + N, with N from a geoid grid."""

import math
import os
import shutil
import struct
import subprocess
import warnings

import numpy as np
import pandas as pd
import pytest

import varnquery
from conftest import pattern_sample

EGM96 = "/usr/share/proj/egm96_15.gtx"


def plane_undulation(lat, lon):
    return 20.0 + np.asarray(lat) / 4.0 - np.asarray(lon) / 8.0


def gtx_bytes(south, west, lat_step, lon_step, rows, cols, values):
    header = struct.pack(">ddddii", south, west, lat_step, lon_step, rows, cols)
    return header + np.asarray(values, dtype=">f4").tobytes()


@pytest.fixture(scope="module")
def plane_grid(tmp_path_factory):
    """Latitudes 40 to 50, longitudes 0 to 10, one degree apart: N = 20 + lat/4 - lon/8
    (exact in float32), so bilinear N is that plane everywhere in it."""
    lats, lons = np.meshgrid(np.arange(40.0, 51.0), np.arange(0.0, 11.0), indexing="ij")
    path = tmp_path_factory.mktemp("grids") / "plane.gtx"
    path.write_bytes(gtx_bytes(40.0, 0.0, 1.0, 1.0, 11, 11, plane_undulation(lats, lons)))
    return str(path)


# On N45E007: a sample, between samples, the void at (1800, 1800); on
# N00E001, which the grid does not cover.
LATS = np.array([45.25, 45.749930555555556, 45.5, 0.5])
LONS = np.array([7.75, 7.25, 7.5, 1.5])


@pytest.mark.parametrize("interpolation", ["nearest", "bilinear", "cubic"])
def test_ellipsoidal_heights_add_the_grids_undulation(tiles, plane_grid, interpolation):
    reader = varnquery.Reader(tiles, geoid=plane_grid)
    geoid = reader.elevations(LATS, LONS, interpolation=interpolation)
    ellipsoid = reader.elevations(LATS, LONS, interpolation=interpolation, heights="ellipsoid")
    assert not math.isnan(geoid[1]) and math.isnan(geoid[2])
    np.testing.assert_array_equal(ellipsoid[:3], geoid[:3] + plane_undulation(LATS[:3], LONS[:3]))
    # A point the grid has no N for has no ellipsoidal height, though it has a geoid height.
    assert geoid[3] == pattern_sample(1800, 1800, 1) and math.isnan(ellipsoid[3])
    for i in range(4):
        one = reader.elevation(LATS[i], LONS[i], interpolation, heights="ellipsoid")
        np.testing.assert_array_equal(one, ellipsoid[i])


def test_geoid_heights_are_the_default(tiles, plane_grid):
    named = varnquery.Reader(tiles, geoid=plane_grid)
    plain = varnquery.Reader(tiles)
    expected = plain.elevations(LATS, LONS)
    np.testing.assert_array_equal(named.elevations(LATS, LONS), expected)
    np.testing.assert_array_equal(named.elevations(LATS, LONS, heights="geoid"), expected)
    assert named.elevation(45.25, 7.75) == pattern_sample(2700, 2700, 7)
    assert named.geoid == plane_grid and plain.geoid is None
    assert varnquery.HEIGHTS == ("geoid", "ellipsoid")


@pytest.mark.parametrize("heights", ["orthometric", "Ellipsoid", "", None, 1])
def test_unknown_heights_is_an_error(tiles, plane_grid, heights):
    reader = varnquery.Reader(tiles, geoid=plane_grid)
    with pytest.raises(ValueError, match="heights must be one of 'geoid', 'ellipsoid'"):
        reader.elevations(LATS, LONS, heights=heights)
    with pytest.raises(ValueError, match="heights must be one of"):
        reader.elevation(45.25, 7.75, heights=heights)


def test_bad_geoid_grid_is_refused_when_the_reader_is_made(tiles, tmp_path):
    missing = tmp_path / "none.gtx"
    with pytest.raises(varnquery.GeoidError, match=f"^the geoid grid {missing} does not exist$"):
        varnquery.Reader(tiles, geoid=missing)
    short = tmp_path / "short.gtx"
    short.write_bytes(gtx_bytes(40.0, 0.0, 1.0, 1.0, 2, 2, [1.0, 2.0, 3.0]))
    with pytest.raises(varnquery.GeoidError) as raised:
        varnquery.Reader(tiles, geoid=os.fsencode(short))
    assert str(raised.value) == (
        f"the geoid grid {short} holds 52 bytes, but its header's 2 x 2 values need 56"
    )
    assert isinstance(raised.value, OSError)
    with pytest.raises(ValueError, match="geoid must not be empty"):
        varnquery.Reader(tiles, geoid="")
    with pytest.raises(TypeError, match="geoid must be a str, bytes or os.PathLike, not int"):
        varnquery.Reader(tiles, geoid=3)


def test_default_grid_is_egm96_and_agrees_with_cs2cs(tiles):
    if not os.path.exists(EGM96):
        pytest.skip(f"{EGM96} is missing (Debian's proj-data package)")
    cs2cs = shutil.which("cs2cs")
    if cs2cs is None:
        pytest.skip("cs2cs is missing (Debian's proj-bin package)")
    rng = np.random.default_rng(26)
    lats = np.concatenate([rng.uniform(45.0, 46.0, 500), rng.uniform(0.0, 1.0, 500)])
    lons = np.concatenate([rng.uniform(7.0, 8.0, 500), rng.uniform(0.0, 4.0, 500)])
    reader = varnquery.Reader(tiles)
    n = reader.elevations(lats, lons, heights="ellipsoid") - reader.elevations(lats, lons)
    text = "".join(f"{lat!r} {lon!r} 0\n" for lat, lon in zip(lats, lons))
    out = subprocess.run(
        [cs2cs, "-f", "%.6f", "EPSG:4326+5773", "EPSG:4979"],
        input=text, capture_output=True, text=True, check=True,
    ).stdout
    expected = np.array([float(line.split()[2]) for line in out.splitlines()])
    assert expected.shape == n.shape
    assert np.max(np.abs(n - expected)) <= 0.001


def test_add_elevation_passes_heights_through(tiles, plane_grid):
    dd = pytest.importorskip("dask.dataframe")
    import varnquery.dask

    frame = pd.DataFrame({"lat": LATS, "lon": LONS})
    ddf = dd.from_pandas(frame, npartitions=2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", varnquery.TileWarning)
        expected = varnquery.Reader(tiles, geoid=plane_grid).elevations(
            LATS, LONS, heights="ellipsoid"
        )
        for shuffle in (False, True):
            result = varnquery.dask.add_elevation(
                ddf, tiles, heights="ellipsoid", geoid=plane_grid, shuffle=shuffle
            ).compute(scheduler="sync")
            np.testing.assert_array_equal(result.sort_index()["elevation"], expected)
    with pytest.raises(ValueError, match="heights must be one of"):
        varnquery.dask.add_elevation(ddf, tiles, heights="orthometric")
