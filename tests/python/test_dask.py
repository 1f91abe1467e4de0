import warnings

import numpy as np
import pandas as pd
import pytest

import varnquery
import varnquery.dask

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


def tile_loads_of_workers(client):
    def loads():
        return sum(r.statistics()["loads"] for r in varnquery.dask._readers.values())

    return client.run(loads)


def test_add_elevation_on_a_cluster_matches_one_process(tiles):
    frame = points_frame()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", varnquery.TileWarning)
        expected = varnquery.Reader(tiles).elevations(frame["lat"], frame["lon"])

    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as client:
        ddf = dd.from_pandas(frame, npartitions=12)
        result = varnquery.dask.add_elevation(ddf, tiles).compute()
        loads = tile_loads_of_workers(client)

    assert list(result.columns) == ["lat", "lon", "name", "elevation"]
    assert result["elevation"].dtype == np.float64
    result = result.sort_index()
    pd.testing.assert_frame_equal(result[["lat", "lon", "name"]], frame)
    np.testing.assert_array_equal(result["elevation"].to_numpy(), expected)
    # The points of each tile meet in one partition: four tiles exist, and
    # across both workers each was read once, however many partitions there were.
    assert sum(loads.values()) == 4, loads


def test_add_elevation_names_its_columns(tiles):
    frame = points_frame(500).rename(columns={"lat": "y", "lon": "x"})
    ddf = dd.from_pandas(frame, npartitions=3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", varnquery.TileWarning)
        result = varnquery.dask.add_elevation(ddf, tiles, lat="y", lon="x", column="z")
        computed = result.compute(scheduler="threads").sort_index()
        expected = varnquery.Reader(tiles).elevations(frame["y"], frame["x"])
    assert result.dtypes["z"] == np.float64
    np.testing.assert_array_equal(computed["z"].to_numpy(), expected)
    with pytest.raises(ValueError, match="no column 'lat'"):
        varnquery.dask.add_elevation(ddf, tiles)
    with pytest.raises(TypeError):
        varnquery.dask.add_elevation(ddf, 42, lat="y", lon="x")
