import pathlib
import warnings

import numpy as np
import pandas as pd
import pytest

import varnquery
import varnquery.dask
from conftest import TILE_BYTES, pattern_sample

dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")


def points_frame(count=20_000, seed=11):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(
        {
            "lat": rng.uniform(-0.05, 1.0, count),
            "lon": rng.uniform(-0.05, 4.0, count),
            "name": [f"p{i}" for i in range(count)],
        },
        index=pd.Index(np.arange(count) * 3, name="id"),
    )


def reader_answers(tiles, lats, lons, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", varnquery.TileWarning)
        return varnquery.Reader(tiles).elevations(lats, lons, **options)


def shuffles(ddf):
    return any("shuffle" in str(name) for name in ddf.dask.layers)


def test_every_path_gives_the_same_rows_on_a_cluster(tiles):
    # About 23,000 points a tile: met in one partition, enough to load it whole.
    frame = points_frame(100_000)
    expected = reader_answers(tiles, frame["lat"], frame["lon"])
    cubic = reader_answers(tiles, frame["lat"], frame["lon"], interpolation="cubic")

    def tile_loads():
        return sum(r.statistics().loads for r in varnquery.dask._readers.values())

    def forget_readers():
        # Called on the worker: its own readers, not a pickled copy of them.
        varnquery.dask._readers.clear()

    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as client:
        ddf = dd.from_pandas(frame, npartitions=12)
        for shuffle in (True, False, "auto"):
            client.run(forget_readers)
            result = varnquery.dask.add_elevation(ddf, tiles, shuffle=shuffle)
            assert shuffles(result) == (shuffle is True), shuffle  # auto: four tiles fit
            computed = result.compute().sort_index()
            assert list(computed.columns) == ["lat", "lon", "name", "elevation"]
            pd.testing.assert_frame_equal(computed[["lat", "lon", "name"]], frame)
            np.testing.assert_array_equal(computed["elevation"].to_numpy(), expected)
            loads = client.run(tile_loads)
            if shuffle is True:
                # Each tile's points meet in one partition: four loads in all.
                assert sum(loads.values()) == 4, loads
            else:
                # Each worker loads the tiles its partitions touch, once.
                assert all(load <= 4 for load in loads.values()), loads
        with_cubic = varnquery.dask.add_elevation(ddf, tiles, interpolation="cubic").compute()
        np.testing.assert_array_equal(with_cubic.sort_index()["elevation"].to_numpy(), cubic)


def test_auto_never_shuffles(tiles):
    ddf = dd.from_pandas(points_frame(2000), npartitions=2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", varnquery.TileWarning)
        small = varnquery.dask.add_elevation(ddf, tiles, memory_bytes=TILE_BYTES, shuffle="auto")
        assert not shuffles(small)
        big = varnquery.dask.add_elevation(ddf, tiles, shuffle="auto")
        assert not shuffles(big)
        np.testing.assert_array_equal(
            small.compute(scheduler="sync").sort_index()["elevation"],
            big.compute(scheduler="sync").sort_index()["elevation"],
        )
    with pytest.raises(ValueError, match="shuffle must be"):
        varnquery.dask.add_elevation(ddf, tiles, shuffle="sometimes")


@pytest.mark.parametrize("shuffle", [False, "auto", True])
def test_past_the_budget_a_partition_meets_each_tile_once(tiles, shuffle):
    # Two tiles' points interleaved, enough of each to load it; some outside
    # every tile. With room for one tile, looked up as they lie, the two
    # would push each other out block after block.
    count = 80_000
    frame = pd.DataFrame(
        {
            "lat": np.linspace(0.1, 0.9, count),
            "lon": np.where(np.arange(count) % 2 == 0, 0.5, 1.5) + np.linspace(0, 0.4, count),
        }
    )
    frame.loc[::1000, "lat"] = np.nan
    frame.loc[1::1000, "lon"] = 200.0
    ddf = dd.from_pandas(frame, npartitions=1)
    varnquery.dask._readers.clear()
    result = varnquery.dask.add_elevation(ddf, tiles, memory_bytes=TILE_BYTES, shuffle=shuffle)
    computed = result.compute(scheduler="sync").sort_index()
    assert varnquery.dask.worker_reader(tiles, TILE_BYTES).statistics().loads == 2
    np.testing.assert_array_equal(
        computed["elevation"].to_numpy(), reader_answers(tiles, frame["lat"], frame["lon"])
    )


@pytest.mark.parametrize(
    "name, directory, budget_tiles, in_tile_order",
    [
        # The fixture's directory has six tile files (one of them short).
        ("every tile of the dataset fits", "tiles", 6, False),
        ("one tile fewer than the dataset has", "tiles", 5, True),
        # Perhaps a directory only the workers see: taken as too many.
        ("no tile seen here", "empty", 41, True),
        # Its tiles may be larger than an HGT tile: not counted as HGT ones.
        ("one GeoTIFF tile", "geotiff", 41, True),
    ],
)
@pytest.mark.parametrize("shuffle", [False, "auto", True])
def test_tile_order_only_where_the_dataset_may_not_fit(
    tiles, tmp_path, monkeypatch, name, directory, budget_tiles, in_tile_order, shuffle
):
    made, ordered = [], []

    def points(i):
        frame = points_frame(100, seed=i)
        frame.index += 1000 * i
        return frame

    def partition(i):
        made.append(i)
        return points(i)

    def tile_order(keys, order=varnquery.dask._tile_order):
        ordered.append(len(keys))
        return order(keys)

    monkeypatch.setattr(varnquery.dask, "_tile_order", tile_order)
    ddf = dd.from_delayed([dask.delayed(partition)(i) for i in range(3)], meta=points_frame(1)[:0])
    if directory == "geotiff":
        (tmp_path / "N00E000.tif").write_bytes(b"")
    directory = tiles if directory == "tiles" else str(tmp_path)
    with dask.config.set(scheduler="sync"):
        try:
            result = varnquery.dask.add_elevation(
                ddf, directory, memory_bytes=budget_tiles * TILE_BYTES, shuffle=shuffle
            )
        except varnquery.DatasetError as error:
            pytest.skip(str(error))  # a build that reads no GeoTIFF
        assert made == [], name  # nothing is read before the frame is computed
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", varnquery.TileWarning)
            computed = result.compute()
    assert sorted(made) == [0, 1, 2]  # each partition made once
    assert (sum(ordered) == 300 if in_tile_order else ordered == []), name
    if directory == tiles:
        frame = pd.concat([points(i) for i in range(3)])
        np.testing.assert_array_equal(
            computed.sort_index()["elevation"].to_numpy(),
            reader_answers(tiles, frame["lat"], frame["lon"]),
        )


def test_auto_refuses_a_directory_of_two_kinds_at_once(tmp_path):
    (tmp_path / "N00E000.hgt").write_bytes(b"")
    (tmp_path / "N00E001.tif").write_bytes(b"")
    ddf = dd.from_pandas(points_frame(10), npartitions=1)
    with pytest.raises(varnquery.DatasetError, match="mixes tiles of two kinds"):
        varnquery.dask.add_elevation(ddf, tmp_path)


def test_columns_of_any_name(tiles):
    frame = points_frame(500).rename(columns={"lat": 0, "lon": "_varnquery_tile", "name": "n"})
    ddf = dd.from_pandas(frame, npartitions=3)
    expected = reader_answers(tiles, frame[0], frame["_varnquery_tile"])
    for shuffle in (True, False):
        result = varnquery.dask.add_elevation(
            ddf, pathlib.Path(tiles), lat=0, lon="_varnquery_tile", column=7, shuffle=shuffle
        )
        assert result.dtypes[7] == np.float64
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", varnquery.TileWarning)
            computed = result.compute(scheduler="sync").sort_index()
        assert list(computed.columns) == [0, "_varnquery_tile", "n", 7]
        np.testing.assert_array_equal(computed[7].to_numpy(), expected)


def test_nullable_columns_count_na_as_nan(tiles):
    frame = pd.DataFrame(
        {"lat": pd.array([0.5, None, 0.25], dtype="Float64"), "lon": pd.array([1, 1, 2], dtype="Int64")}
    )
    ddf = dd.from_pandas(frame, npartitions=2)
    for shuffle in (True, False):
        computed = varnquery.dask.add_elevation(ddf, tiles, shuffle=shuffle).compute(scheduler="sync")
        values = computed.sort_index()["elevation"].to_numpy()
        assert values[0] == pattern_sample(1800, 0, 1) and np.isnan(values[1])
        assert values[2] == pattern_sample(2700, 0, 2)


BAD_CALLS = [
    ("no lat column", dict(lat="y"), ValueError, "no column 'y'"),
    ("no lon column", dict(lon="x"), ValueError, "no column 'x'"),
    ("text column", dict(lat="name"), TypeError, "column 'name' must hold real numbers"),
    ("bool column", dict(lon="flag"), TypeError, "column 'flag' must hold real numbers"),
    ("directory of no type", dict(directory=42), TypeError, "directory must be"),
    ("empty directory", dict(directory=""), ValueError, "must not be empty"),
    ("unknown interpolation", dict(interpolation="linear"), ValueError, "interpolation must be"),
]


@pytest.mark.parametrize("what, options, error, match", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_bad_calls_are_refused_at_once(tiles, what, options, error, match):
    frame = points_frame(10)
    frame["flag"] = True
    ddf = dd.from_pandas(frame, npartitions=1)
    options = {"directory": tiles, **options}
    directory = options.pop("directory")
    with pytest.raises(error, match=match):
        varnquery.dask.add_elevation(ddf, directory, **options)


def test_worker_reader_keeps_one_reader_per_directory_and_budget(tiles):
    first = varnquery.dask.worker_reader(tiles, 2 * TILE_BYTES)
    assert first.memory_bytes == 2 * TILE_BYTES
    assert varnquery.dask.worker_reader(pathlib.Path(tiles), 2 * TILE_BYTES) is first
    assert varnquery.dask.worker_reader(tiles) is not first
    assert varnquery.dask.worker_reader(tiles).memory_bytes == varnquery.DEFAULT_MEMORY_BYTES
