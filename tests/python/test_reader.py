import gzip
import math
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time
import tracemalloc
import warnings

import numpy as np
import pytest

import varnquery
from conftest import TILE_BYTES, pattern_sample, write_gzip_tile, write_tile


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
    # Not contiguous, not float64, transposed: the same answers.
    strided = np.array([0.5, 9.9, 0.25, 9.9])[::2]
    np.testing.assert_array_equal(
        reader.elevations(strided, np.array([1, 1], dtype=np.int32)),
        [pattern_sample(1800, 0, 1), pattern_sample(2700, 0, 1)],
    )
    np.testing.assert_array_equal(reader.elevations(lats.T, np.array(lons)[:2, None]), np.transpose(expected)[:2])


# Every kind of number numpy has, scalar or array, unsigned too; booleans are no coordinates.
@pytest.mark.parametrize(
    "dtype", [np.float16, np.float32, np.float64, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]
)
def test_every_numeric_dtype_is_taken(tiles, dtype):
    reader = varnquery.Reader(tiles)
    expected = pattern_sample(3600, 0, 1)  # (0, 1): the south-west corner of N00E001
    assert reader.elevations(np.array([0], dtype=dtype), np.array([1], dtype=dtype))[0] == expected
    assert reader.elevation(dtype(0), dtype(1)) == expected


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


def tile_warnings(caught):
    return [w.message for w in caught if issubclass(w.category, varnquery.TileWarning)]


def test_tile_warning_once_per_reader_and_problem(tiles):
    reader = varnquery.Reader(tiles)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        reader.elevations([10.5, 10.25, 0.5, 0.5], [10.5, 10.75, 5.5, 5.25])
        reader.elevation(10.5, 10.5)
        reader.elevation(0.5, 5.5)
    found = sorted((w.tile, w.kind, w.path) for w in tile_warnings(caught))
    assert found == [
        ("N00E005", "missing", os.path.join(tiles, "N00E005.hgt")),
        ("N10E010", "wrong_size", os.path.join(tiles, "N10E010.hgt")),
    ]
    messages = sorted(str(w) for w in tile_warnings(caught))
    assert messages[1] == (
        f"N10E010: {tiles}/N10E010.hgt holds {TILE_BYTES - 1} bytes of samples, not {TILE_BYTES}"
    )
    assert not any(message.startswith("Warning") for message in messages)
    # A new Reader warns again.
    with pytest.warns(varnquery.TileWarning, match="N00E005: no tile file"):
        varnquery.Reader(tiles).elevation(0.5, 5.5)


def test_broken_form_hides_the_forms_after_it(tmp_path):
    """The first form that exists is the tile, even when broken: an empty
    N45E007.hgt, as a failed download leaves it, hides N45/N45E007.hgt.gz,
    and the warning names it. Without it, the archive is the tile."""
    empty = tmp_path / "N45E007.hgt"
    empty.write_bytes(b"")
    (tmp_path / "N45").mkdir()
    write_gzip_tile(tmp_path / "N45" / "N45E007.hgt.gz", 4)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert math.isnan(varnquery.Reader(str(tmp_path)).elevation(45.5, 7.5))
    assert [(w.tile, w.kind, w.path) for w in tile_warnings(caught)] == [
        ("N45E007", "wrong_size", str(empty))
    ]
    empty.unlink()
    assert varnquery.Reader(str(tmp_path)).elevation(45.5, 7.5) == pattern_sample(1800, 1800, 4)


def test_tile_warnings_told_apart_by_path_and_size(tmp_path):
    """Another broken file for a tile already warned of, found when the store
    looks again (every 5 s): another form of the same size, or the same file
    with another size, is a warning of its own."""
    (tmp_path / "N20E020.hgt").write_bytes(bytes(1000))
    (tmp_path / "N21E021.hgt").write_bytes(bytes(1000))
    reader = varnquery.Reader(tmp_path)
    points = ([20.5, 21.5], [20.5, 21.5])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        reader.elevations(*points)
        (tmp_path / "N20E020.hgt").unlink()
        with gzip.open(tmp_path / "N20E020.hgt.gz", "wb") as out:
            out.write(bytes(1000))
        (tmp_path / "N21E021.hgt").write_bytes(bytes(2000))
        time.sleep(6)
        reader.elevations(*points)
    found = sorted((w.tile, w.kind, os.path.basename(w.path), str(w)) for w in tile_warnings(caught))
    assert [entry[:3] for entry in found] == [
        ("N20E020", "wrong_size", "N20E020.hgt"),
        ("N20E020", "wrong_size", "N20E020.hgt.gz"),
        ("N21E021", "wrong_size", "N21E021.hgt"),
        ("N21E021", "wrong_size", "N21E021.hgt"),
    ]
    assert "holds 1000 bytes" in found[2][3] and "holds 2000 bytes" in found[3][3]


def test_warning_that_raises_does_not_lose_the_next_one(tiles):
    reader = varnquery.Reader(tiles)
    with warnings.catch_warnings():
        warnings.simplefilter("error", varnquery.TileWarning)
        with pytest.raises(varnquery.TileWarning) as first:
            reader.elevations([0.5, 0.5], [5.5, 6.5])  # two missing tiles in one call
        assert first.value.tile == "N00E005"
        # Delivered by this thread's next call, though that call meets no problem.
        with pytest.raises(varnquery.TileWarning) as second:
            reader.elevation(0.5, 1.5)
        assert second.value.tile == "N00E006"
        assert reader.elevation(0.5, 1.5) == pattern_sample(1800, 1800, 1)


def test_warning_goes_to_the_thread_that_met_the_problem(tiles):
    reader = varnquery.Reader(tiles)
    raised = {"good": 0, "bad": 0}
    stop = threading.Event()

    def good_tile_only():
        while not stop.is_set():
            try:
                reader.elevations([0.5] * 100, [1.5] * 100)
            except varnquery.TileWarning:
                raised["good"] += 1

    with warnings.catch_warnings():
        warnings.simplefilter("error", varnquery.TileWarning)
        other = threading.Thread(target=good_tile_only)
        other.start()
        try:
            for lon in (5.5, 6.5, 7.5, 8.5):
                try:
                    reader.elevations([0.5] * 100, [lon] * 100)
                except varnquery.TileWarning:
                    raised["bad"] += 1
        finally:
            stop.set()
            other.join()
    assert raised == {"good": 0, "bad": 4}


def test_agrees_with_the_command_line_tools(tiles):
    tool = os.environ.get("VARNQUERY_TOOL")
    batch = os.environ.get("VARNQUERY_BATCH")
    if not tool or not batch:
        pytest.skip("VARNQUERY_TOOL or VARNQUERY_BATCH is not set")
    # Random points over the tiles, and exact halfway products (0.15125 * 3600 = 544.5).
    rng = np.random.default_rng(7)
    lats = np.round(rng.uniform(-0.1, 1.0, 40), 5).tolist() + [0.00625, 0.15125, 0.5, 0.0]
    lons = np.round(rng.uniform(-0.1, 4.2, 40), 5).tolist() + [0.5, 1.15125, 2.00375, 3.99999]
    reader = varnquery.Reader(tiles)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", varnquery.TileWarning)
        ours = reader.elevations(lats, lons)
        interpolated = {i: reader.elevations(lats, lons, interpolation=i) for i in ("bilinear", "cubic")}
    for lat, lon, elevation in zip(lats, lons, ours):
        printed = subprocess.run(
            [tool, tiles, repr(lat), repr(lon)], capture_output=True, text=True, check=True
        ).stdout
        if "not available" in printed:
            assert math.isnan(elevation), (lat, lon, printed)
        else:
            assert printed.splitlines()[1] == f"Result: Elevation is {elevation:.0f} meters.", (lat, lon)
    # The batch tool prints at most two decimals of the same values.
    points = "".join(f"{lat!r},{lon!r}\n" for lat, lon in zip(lats, lons))
    for interpolation, values in interpolated.items():
        printed = subprocess.run(
            [batch, "--interpolation", interpolation, tiles], input=points, capture_output=True, text=True
        ).stdout.splitlines()
        for line, value in zip(printed, values):
            field = line.rsplit(",", 1)[1]
            if math.isnan(value):
                assert field == "", (interpolation, line)
            else:
                assert float(field) == pytest.approx(value, abs=0.005), (interpolation, line)


def test_interpolation_between_samples(tiles):
    reader = varnquery.Reader(tiles)
    # Row 1800.5 of column 1800 in N00E001: halfway between two samples a row apart.
    lat = 1.0 - 1800.5 / 3600
    expected = (pattern_sample(1800, 1800, 1) + pattern_sample(1801, 1800, 1)) / 2
    assert reader.elevation(lat, 1.5, interpolation="bilinear") == pytest.approx(expected, abs=1e-6)
    assert reader.elevations([lat], [1.5], interpolation="bilinear")[0] == pytest.approx(expected, abs=1e-6)
    # On a sample: that sample, whatever the rule.
    for interpolation in varnquery.INTERPOLATIONS:
        assert reader.elevation(0.5, 1.5, interpolation=interpolation) == pattern_sample(1800, 1800, 1)
    with pytest.raises(ValueError, match="interpolation must be one of"):
        reader.elevation(0.5, 1.5, interpolation="linear")
    with pytest.raises(ValueError, match="interpolation must be one of"):
        reader.elevations([0.5], [1.5], interpolation="Cubic")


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
    assert fresh.statistics().loads == 4


def test_other_threads_run_while_a_call_is_in_cpp(gzip_tiles):
    # Three compressed tiles take a while to load; all the while this
    # thread must keep running Python.
    reader = varnquery.Reader(gzip_tiles)
    go = threading.Event()
    window = {}

    def load():
        go.wait()
        window["start"] = time.perf_counter()
        reader.elevations([0.5, 0.5, 0.5], [0.5, 1.5, 2.5])
        window["end"] = time.perf_counter()

    worker = threading.Thread(target=load)
    worker.start()
    ticks = []
    while worker.is_alive():
        ticks.append(time.perf_counter())
        if len(ticks) == 100:
            go.set()
    worker.join()
    call = window["end"] - window["start"]
    assert call > 0.05, "the loads were too quick to tell"
    # The longest this thread went without a turn while the call ran.
    during = [t for t in ticks if window["start"] <= t <= window["end"]]
    edges = [window["start"]] + during + [window["end"]]
    longest_gap = max(b - a for a, b in zip(edges, edges[1:]))
    assert longest_gap < call / 3, (longest_gap, call)


def test_ctrl_c_interrupts_a_long_call(tiles):
    reader = varnquery.Reader(tiles)
    reader.elevation(0.5, 0.5)
    lats = np.linspace(0.0, 0.99, 5000)[:, None]
    lons = np.linspace(0.0, 0.99, 20000)[None, :]  # 10^8 points, no copies
    timer = threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT))
    started = time.perf_counter()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            reader.elevations(lats, lons)
    finally:
        timer.cancel()
    assert time.perf_counter() - started < 0.2 + 0.5


def test_broadcast_needs_only_the_result(tiles):
    reader = varnquery.Reader(tiles)
    reader.elevation(0.5, 0.5)
    lats = np.linspace(0.0, 0.99, 2000)[:, None]
    lons = np.linspace(0.0, 0.99, 3000)[None, :]
    tracemalloc.start()
    try:
        result = reader.elevations(lats, lons)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert result.shape == (2000, 3000)
    assert peak < result.nbytes + (8 << 20), (peak, result.nbytes)
    np.testing.assert_array_equal(result[1234], reader.elevations(lats[1234], lons[0]))


def test_masked_input_gives_masked_output(tiles):
    reader = varnquery.Reader(tiles)
    lats = np.ma.masked_array([0.5, 0.5, 0.25], mask=[False, True, False])
    result = reader.elevations(lats, [1.5, 1.5, 181.0])
    assert isinstance(result, np.ma.MaskedArray)
    assert result.mask.tolist() == [False, True, False]
    assert result.data[0] == pattern_sample(1800, 1800, 1)
    assert math.isnan(result.data[1]) and math.isnan(result.data[2])
    # Masked longitudes broadcast against plain latitudes.
    lons = np.ma.masked_array([[1.5], [500.0]], mask=[[False], [True]])
    both = reader.elevations([0.5, 0.25], lons)
    assert both.shape == (2, 2) and both.mask.tolist() == [[False, False], [True, True]]
    # A masked point is not looked up: no warning for the missing tile under it.
    with warnings.catch_warnings():
        warnings.simplefilter("error", varnquery.TileWarning)
        reader.elevations(np.ma.masked_array([0.5], mask=[True]), [5.5])


def test_pandas_nullable_columns(tiles):
    pd = pytest.importorskip("pandas")
    reader = varnquery.Reader(tiles)
    lats = pd.Series([0.5, None, 0.25], dtype="Float64")
    lons = pd.Series([1, 1, 2], dtype="Int64")
    result = reader.elevations(lats, lons)
    assert result[0] == pattern_sample(1800, 0, 1) and math.isnan(result[1])
    assert result[2] == pattern_sample(2700, 0, 2)
    no_na = reader.elevations(pd.Series([0.5], dtype="Float64"), pd.Series([1], dtype="UInt8"))
    assert no_na[0] == pattern_sample(1800, 0, 1)
    with pytest.raises(TypeError):
        reader.elevations(pd.Series([True], dtype="boolean"), [1.5])
    with pytest.raises(TypeError):
        reader.elevations(pd.Series(["0.5"], dtype="string"), [1.5])


BAD_INPUT = [
    ("text coordinates", lambda r: r.elevations(["0.5"], [1.5]), TypeError),
    ("object array", lambda r: r.elevations(np.array([object()]), [1.5]), TypeError),
    ("complex", lambda r: r.elevations([0.5j], [1.5]), TypeError),
    ("booleans", lambda r: r.elevations([True], [1.5]), TypeError),
    ("numpy booleans", lambda r: r.elevations(np.array([True]), [1.5]), TypeError),
    ("shapes that do not broadcast", lambda r: r.elevations([0.5, 0.5, 0.5], [1.5, 1.5]), ValueError),
    ("text scalar", lambda r: r.elevation("0.5", 1.5), TypeError),
    ("None scalar", lambda r: r.elevation(0.5, None), TypeError),
    ("bool scalar", lambda r: r.elevation(True, 1.5), TypeError),
    ("numpy bool scalar", lambda r: r.elevation(np.bool_(False), 1.5), TypeError),
]


@pytest.mark.parametrize("what, call, error", BAD_INPUT, ids=[case[0] for case in BAD_INPUT])
def test_bad_input_raises(tiles, what, call, error):
    with pytest.raises(error):
        call(varnquery.Reader(tiles))


def test_directory_as_path_bytes_and_names_that_are_not_utf8(tmp_path):
    raw = os.fsencode(tmp_path) + b"/h\xf6he"  # Latin-1, not UTF-8
    os.mkdir(raw)
    write_tile(os.path.join(raw, b"N00E000.hgt"), 5)
    expected = pattern_sample(1800, 1800, 5)
    for directory in (raw, os.fsdecode(raw), pathlib.Path(os.fsdecode(raw))):
        reader = varnquery.Reader(directory)
        assert reader.elevation(0.5, 0.5) == expected
        assert reader.directory is directory
    with pytest.warns(varnquery.TileWarning) as caught:
        varnquery.Reader(raw).elevation(0.5, 1.5)
    assert os.fsencode(caught[0].message.path) == raw + b"/N00E001.hgt"


@pytest.mark.parametrize("directory", [42, None, ["tiles"], 1.5])
def test_directory_must_be_a_path(directory):
    with pytest.raises(TypeError, match="directory must be a str, bytes or os.PathLike"):
        varnquery.Reader(directory)


@pytest.mark.parametrize("directory", ["", b""])
def test_empty_directory_is_refused(directory):
    # An unset variable, most likely: it would name the root directory.
    with pytest.raises(ValueError, match="must not be empty"):
        varnquery.Reader(directory)


def test_memory_budget(tiles):
    with pytest.raises(ValueError):
        varnquery.Reader(tiles, memory_bytes=-1)
    with pytest.raises(TypeError):
        varnquery.Reader(tiles, memory_bytes="1G")
    with pytest.raises(TypeError):
        varnquery.Reader(tiles, memory_bytes=True)
    reader = varnquery.Reader(tiles, memory_bytes=2 * TILE_BYTES)
    assert reader.memory_bytes == 2 * TILE_BYTES
    for lon in [0.5, 1.5, 2.5, 3.5, 0.5]:
        reader.elevations([0.5] * 20000, [lon] * 20000)  # enough points to load each whole
    statistics = reader.statistics()
    assert isinstance(statistics, varnquery.Statistics)
    assert statistics.resident_tiles == 2 and statistics.resident_bytes == 2 * TILE_BYTES
    assert (statistics.loads, statistics.evictions, statistics.sample_reads) == (5, 3, 0)
    # A point in a tile not kept, with the memory full, is read in place.
    reader.elevation(0.5, 2.5)
    assert reader.statistics().sample_reads == 1 and reader.statistics().loads == 5


def test_forked_child_starts_with_a_store_of_its_own(gzip_tiles):
    if not hasattr(os, "fork"):
        pytest.skip("no fork")
    reader = varnquery.Reader(gzip_tiles)
    # A thread is inside a slow load when the process forks.
    loader = threading.Thread(target=reader.elevation, args=(0.5, 0.5))
    loader.start()
    time.sleep(0.02)
    child = os.fork()
    if child == 0:
        try:
            ok = reader.elevation(0.5, 0.5) == pattern_sample(1800, 1800, 0)
            ok = ok and reader.statistics().loads == 1
        except BaseException:
            ok = False
        os._exit(0 if ok else 1)
    loader.join()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        pid, status = os.waitpid(child, os.WNOHANG)
        if pid == child:
            break
        time.sleep(0.05)
    else:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        pytest.fail("the forked child hung")
    assert os.waitstatus_to_exitcode(status) == 0


def test_version_is_the_projects(tiles):
    batch = os.environ.get("VARNQUERY_BATCH")
    if not batch:
        pytest.skip("VARNQUERY_BATCH is not set")
    printed = subprocess.run([batch, "--version"], capture_output=True, text=True, check=True).stdout
    assert printed == f"varnquery-batch {varnquery.__version__}\n"


def test_stubs_match_the_module():
    stubtest = pytest.importorskip("mypy.stubtest")
    status = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "varnquery", "--ignore-missing-stub"],
        capture_output=True,
        text=True,
    )
    assert status.returncode == 0, status.stdout + status.stderr
    assert stubtest


def test_reference_points_of_a_real_tile(real_tiles):
    points = np.loadtxt(os.path.join(real_tiles, "srtm1", "S46W066.points.tsv"), skiprows=1)
    reader = varnquery.Reader(os.path.join(real_tiles, "srtm1"))
    np.testing.assert_array_equal(reader.elevations(points[:, 0], points[:, 1]), points[:, 2])
    for lat, lon, elevation in points:
        assert reader.elevation(lat, lon) == elevation


def test_bilinear_agrees_with_gdal_on_a_real_tile(real_tiles):
    """GDAL places the tile's samples (its geotransform) and reads them; the
    four around each point are weighted here by the point's position."""
    gdal = pytest.importorskip("osgeo.gdal")
    path = os.path.join(real_tiles, "srtm1", "S46W066.hgt")
    raster = gdal.Open(path)
    origin_lon, step_lon, _, origin_lat, _, step_lat = raster.GetGeoTransform()
    band = raster.GetRasterBand(1)
    samples = band.ReadAsArray().astype(np.float64)
    samples[samples == band.GetNoDataValue()] = np.nan
    rng = np.random.default_rng(1009)
    reference = np.loadtxt(os.path.join(real_tiles, "srtm1", "S46W066.points.tsv"), skiprows=1)
    # Most of this tile is sea at 0 m: most points go next to a sample on land.
    land = np.argwhere(samples[:-1, :-1] > 0)
    picked = land[rng.integers(0, len(land), 20000)] + 0.5 + rng.uniform(0, 1, (20000, 2))
    lats = np.concatenate([reference[:, 0], origin_lat + picked[:, 0] * step_lat,
                           rng.uniform(-46, -45, 2000), [-46.0, -46.0, -45.5]])
    lons = np.concatenate([reference[:, 1], origin_lon + picked[:, 1] * step_lon,
                           rng.uniform(-66, -65, 2000), [-66.0, -65.5, -66.0]])
    # Sample centres: GDAL's pixel corners shifted by half a pixel.
    rows = (lats - origin_lat) / step_lat - 0.5
    cols = (lons - origin_lon) / step_lon - 0.5
    row0 = np.minimum(np.floor(rows).astype(int), samples.shape[0] - 2)
    col0 = np.minimum(np.floor(cols).astype(int), samples.shape[1] - 2)
    fy, fx = rows - row0, cols - col0
    expected = ((1 - fy) * ((1 - fx) * samples[row0, col0] + fx * samples[row0, col0 + 1])
                + fy * ((1 - fx) * samples[row0 + 1, col0] + fx * samples[row0 + 1, col0 + 1]))
    reader = varnquery.Reader(os.path.join(real_tiles, "srtm1"))
    got = reader.elevations(lats, lons, interpolation="bilinear")
    assert np.array_equal(np.isnan(got), np.isnan(expected))
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-9)
    assert np.count_nonzero(expected) > 19000


@pytest.mark.parametrize("prefix", ["/usr/local", "scratch"])
def test_install_puts_the_package_where_the_interpreter_looks(tiles, tmp_path, prefix):
    """cmake --install to /usr/local (staged under DESTDIR: nothing outside
    the test's directory is written) lands in a directory that this
    interpreter searches; to another prefix, in that prefix's equivalent."""
    build = os.environ.get("VARNQUERY_BUILD_DIR")
    if not build:
        pytest.skip("VARNQUERY_BUILD_DIR is not set")
    stage = tmp_path / "stage"
    install_prefix = prefix if prefix.startswith("/") else str(tmp_path / prefix)
    subprocess.run(["cmake", "--install", build, "--component", "python", "--prefix", install_prefix],
                   env={**os.environ, "DESTDIR": str(stage)}, check=True, capture_output=True)
    found = sorted(stage.glob("**/varnquery/__init__.py"))
    assert len(found) == 1, found
    site = str(found[0].parent.parent.relative_to(stage))
    site = "/" + site if not site.startswith("/") else site
    if prefix == "/usr/local":
        searched = subprocess.run([sys.executable, "-I", "-c", "import sys; print('\\n'.join(sys.path))"],
                                  capture_output=True, text=True, check=True).stdout.split("\n")
        assert site in searched, (site, searched)
    else:
        assert site.startswith(install_prefix + "/lib/")
    clean = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    imported = subprocess.run(
        [sys.executable, "-c", "import varnquery, sys; print(varnquery.__file__);"
         "print(varnquery.Reader(sys.argv[1]).elevation(0.5, 0.5))", tiles],
        env={**clean, "PYTHONPATH": str(stage) + site}, capture_output=True, text=True, check=True)
    assert imported.stdout.split("\n")[0].startswith(str(stage) + site)
    assert float(imported.stdout.split("\n")[1]) == pattern_sample(1800, 1800, 0)


def test_three_arc_second_real_tile_agrees_with_gdallocationinfo(real_tiles):
    """The real SRTMGL3 tile through Reader and varnquery-batch, against
    GDAL's own nearest sample. Each point lies 0.1 to 0.4 of a spacing from
    a sample, away from the halfway cases."""
    if shutil.which("gdallocationinfo") is None:
        pytest.skip("gdallocationinfo (gdal-bin) is missing")
    directory = os.path.join(real_tiles, "srtm3")
    rng = np.random.default_rng(1201)
    rows = rng.integers(0, 1201, 5000)
    cols = rng.integers(0, 1201, 5000)
    off = rng.uniform(0.1, 0.4, (2, 5000)) * rng.choice([-1, 1], (2, 5000))
    off[0][rows == 0], off[0][rows == 1200] = np.abs(off[0][rows == 0]), -np.abs(off[0][rows == 1200])
    off[1][cols == 0], off[1][cols == 1200] = np.abs(off[1][cols == 0]), -np.abs(off[1][cols == 1200])
    lats = 58.0 - (rows + off[0]) / 1200
    lons = 11.0 + (cols + off[1]) / 1200
    gdal = subprocess.run(
        ["gdallocationinfo", "-valonly", "-wgs84", os.path.join(directory, "N57E011.hgt")],
        input="".join("%.12f %.12f\n" % (lon, lat) for lat, lon in zip(lats, lons)),
        capture_output=True, text=True, check=True)
    expected = np.array([float(v) for v in gdal.stdout.split()])
    expected[expected == -32768] = np.nan
    assert len(expected) == len(lats) and np.count_nonzero(expected > 0) > 500
    got = varnquery.Reader(directory).elevations(lats, lons)
    np.testing.assert_array_equal(got, expected)
    batch = os.environ.get("VARNQUERY_BATCH")
    if batch:
        answered = subprocess.run(
            [batch, directory],
            input="".join("%.12f,%.12f\n" % (lat, lon) for lat, lon in zip(lats, lons)),
            capture_output=True, text=True, check=True)
        values = [line.rsplit(",", 1)[1] for line in answered.stdout.splitlines()]
        np.testing.assert_array_equal([float(v) if v else np.nan for v in values], expected)
