import math
import subprocess
import os
import threading
import warnings

import numpy as np
import pytest

import varnquery
from conftest import pattern_sample


def test_elevation_of_a_point(tiles):
    reader = varnquery.Reader(tiles)
    assert reader.elevation(0.5, 1.5) == pattern_sample(1800, 1800, 1)
    assert reader.elevation(0.25, 3.75) == pattern_sample(2700, 2700, 3)


def test_elevations_broadcast_as_numpy_does(tiles):
    reader = varnquery.Reader(tiles)
    lats = np.array([[0.5], [0.25]])
    lons = [0.5, 2.5, 181.0]
    result = reader.elevations(lats, lons)
    assert result.dtype == np.float64 and result.shape == (2, 3)
    expected = [
        [pattern_sample(1800, 1800, 0), pattern_sample(1800, 1800, 2), math.nan],
        [pattern_sample(2700, 1800, 0), pattern_sample(2700, 1800, 2), math.nan],
    ]
    np.testing.assert_array_equal(result, expected)
    assert reader.elevations(0.5, 1.5).shape == ()
    assert reader.elevations(np.float32(0.5), np.int64(1)).item() == pattern_sample(1800, 0, 1)
    assert reader.elevations([], []).shape == (0,)
    # Not contiguous, not float64: converted, same answers.
    strided = np.array([0.5, 9.9, 0.25, 9.9])[::2]
    np.testing.assert_array_equal(
        reader.elevations(strided, np.array([1, 1], dtype=np.int32)),
        [pattern_sample(1800, 0, 1), pattern_sample(2700, 0, 1)],
    )


NO_DATA = [
    ("north of the range", 90.0, 1.5),
    ("east of the range", 0.5, 180.0),
    ("far out", -999.0, 7.0),
    ("infinity", math.inf, 1.5),
    ("NaN latitude", math.nan, 1.5),
    ("NaN longitude", 0.5, math.nan),
    ("missing tile", 0.5, 5.5),
    ("tile one byte short", 10.5, 10.5),
    ("void sample", 45.5, 7.5),
    ("stored -999", 45.5, 7.5 + 1 / 3600),
]


@pytest.mark.parametrize("what, lat, lon", NO_DATA, ids=[case[0] for case in NO_DATA])
def test_no_data_is_nan(tiles, what, lat, lon):
    reader = varnquery.Reader(tiles)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", varnquery.TileWarning)
        assert math.isnan(reader.elevation(lat, lon))
        assert np.isnan(reader.elevations([lat], [lon])).all()


def test_most_negative_sample_is_an_elevation(tiles):
    assert varnquery.Reader(tiles).elevation(45.5, 7.5 + 2 / 3600) == -32767.0


def test_tile_warning_once_per_reader_and_tile(tiles):
    reader = varnquery.Reader(tiles)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        reader.elevations([10.5, 10.25, 0.5, 0.5], [10.5, 10.75, 5.5, 5.25])
        reader.elevation(10.5, 10.5)
        reader.elevation(0.5, 5.5)
    messages = sorted(str(w.message) for w in caught if issubclass(w.category, varnquery.TileWarning))
    assert messages == [
        "Warning: Invalid file size for "
        + tiles
        + "/N10E010.hgt. Expected 25934402 bytes, but got 25934401 bytes.\n"
        "Warning: Tile file for N10E010.hgt not found or is invalid.",
        "Warning: Tile file for N00E005.hgt not found or is invalid.",
    ]
    assert issubclass(varnquery.TileWarning, UserWarning)
    # A new Reader warns again.
    with pytest.warns(varnquery.TileWarning, match="N00E005.hgt not found"):
        varnquery.Reader(tiles).elevation(0.5, 5.5)


def test_agrees_with_the_varnquery_tool(tiles):
    tool = os.environ.get("VARNQUERY_TOOL")
    if not tool:
        pytest.skip("VARNQUERY_TOOL is not set")
    # Random points over the tiles, and exact halfway products (0.15125 * 3600 = 544.5).
    rng = np.random.default_rng(7)
    lats = np.round(rng.uniform(-0.1, 1.0, 40), 5).tolist() + [0.00625, 0.15125, 0.5, 0.0]
    lons = np.round(rng.uniform(-0.1, 4.2, 40), 5).tolist() + [0.5, 1.15125, 2.00375, 3.99999]
    reader = varnquery.Reader(tiles)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", varnquery.TileWarning)
        ours = reader.elevations(lats, lons)
    for lat, lon, elevation in zip(lats, lons, ours):
        printed = subprocess.run(
            [tool, tiles, repr(lat), repr(lon)], capture_output=True, text=True, check=True
        ).stdout
        if "not available" in printed:
            assert math.isnan(elevation), (lat, lon, printed)
        else:
            assert printed.splitlines()[1] == f"Result: Elevation is {elevation:.0f} meters.", (lat, lon)


def test_threads_share_one_reader(tiles):
    reader = varnquery.Reader(tiles)
    rng = np.random.default_rng(3)
    lats = rng.uniform(0, 1, 200_000)
    lons = rng.uniform(0, 4, 200_000)
    expected = reader.elevations(lats, lons)
    fresh = varnquery.Reader(tiles)
    results = [None] * 4

    def work(i):
        results[i] = fresh.elevations(lats, lons)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for result in results:
        np.testing.assert_array_equal(result, expected)
    assert fresh.statistics()["loads"] == 4


BAD_INPUT = [
    ("text coordinates", lambda r: r.elevations(["0.5"], [1.5]), TypeError),
    ("object array", lambda r: r.elevations(np.array([object()]), [1.5]), TypeError),
    ("complex", lambda r: r.elevations([0.5j], [1.5]), TypeError),
    ("booleans", lambda r: r.elevations([True], [1.5]), TypeError),
    ("shapes that do not broadcast", lambda r: r.elevations([0.5, 0.5, 0.5], [1.5, 1.5]), ValueError),
    ("text scalar", lambda r: r.elevation("0.5", 1.5), TypeError),
    ("None scalar", lambda r: r.elevation(0.5, None), TypeError),
]


@pytest.mark.parametrize("what, call, error", BAD_INPUT, ids=[case[0] for case in BAD_INPUT])
def test_bad_input_raises(tiles, what, call, error):
    with pytest.raises(error):
        call(varnquery.Reader(tiles))


@pytest.mark.parametrize("directory", [42, b"tiles", None, ["tiles"]])
def test_directory_must_be_text(directory):
    with pytest.raises(TypeError, match="directory must be a str"):
        varnquery.Reader(directory)


def test_memory_budget(tiles):
    with pytest.raises(ValueError):
        varnquery.Reader(tiles, memory_bytes=-1)
    with pytest.raises(TypeError):
        varnquery.Reader(tiles, memory_bytes="1G")
    reader = varnquery.Reader(tiles, memory_bytes=2 * 25_934_402)
    for lon in [0.5, 1.5, 2.5, 3.5, 0.5]:
        reader.elevation(0.5, lon)
    statistics = reader.statistics()
    assert statistics["resident_tiles"] == 2
    assert (statistics["loads"], statistics["evictions"]) == (5, 3)


def test_reference_points_of_a_real_tile(real_tiles):
    points = np.loadtxt(os.path.join(real_tiles, "srtm1", "S46W066.points.tsv"), skiprows=1)
    reader = varnquery.Reader(os.path.join(real_tiles, "srtm1"))
    np.testing.assert_array_equal(reader.elevations(points[:, 0], points[:, 1]), points[:, 2])
    for lat, lon, elevation in points:
        assert reader.elevation(lat, lon) == elevation


def test_documented_api():
    assert "memory_bytes" in varnquery.Reader.__doc__
    assert varnquery.Reader.elevations.__doc__
