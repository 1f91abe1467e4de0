"""Elevations for a Dask DataFrame, on any scheduler (distributed included).

    >>> import varnquery.dask
    >>> with_elevation = varnquery.dask.add_elevation(ddf, "tiles")

Each worker process keeps one tile store per tile directory, made when its
first task needs it and reused by every later task; it is never part of the
task graph. Rows are grouped by tile first, so that all points of one tile
meet in one partition and each worker loads each tile a bounded number of
times, not once per partition.
"""

import threading

import numpy as np

from . import DEFAULT_MEMORY_BYTES, Reader

__all__ = ["add_elevation", "worker_reader"]

_TILE_KEY = "_varnquery_tile"
_readers = {}
_readers_lock = threading.Lock()


def worker_reader(directory, memory_bytes=DEFAULT_MEMORY_BYTES):
    """This process's Reader for the directory, made on first use."""
    key = (directory, memory_bytes)
    with _readers_lock:
        reader = _readers.get(key)
        if reader is None:
            reader = _readers[key] = Reader(directory, memory_bytes)
        return reader


def _tile_keys(partition, lat, lon):
    # Any number that is the same for the points of one cell: -1 collects
    # points without a cell (out of range, NaN), which the reader refuses.
    lats = partition[lat].to_numpy(dtype=np.float64)
    lons = partition[lon].to_numpy(dtype=np.float64)
    with np.errstate(invalid="ignore"):
        inside = (lats >= -90) & (lats < 90) & (lons >= -180) & (lons < 180)
        keys = (np.floor(lats) + 90) * 360 + (np.floor(lons) + 180)
    return partition.assign(**{_TILE_KEY: np.where(inside, keys, -1).astype(np.int64)})


def _annotate(partition, directory, memory_bytes, lat, lon, column):
    # Points of one tile together, so that the store meets each tile in one run.
    partition = partition.sort_values(_TILE_KEY, kind="stable")
    reader = worker_reader(directory, memory_bytes)
    elevations = reader.elevations(
        partition[lat].to_numpy(dtype=np.float64), partition[lon].to_numpy(dtype=np.float64)
    )
    return partition.drop(columns=[_TILE_KEY]).assign(**{column: elevations})


def add_elevation(
    ddf, directory, lat="lat", lon="lon", column="elevation", memory_bytes=DEFAULT_MEMORY_BYTES
):
    """``ddf`` with a float64 column of elevations (NaN where there is none).

    Every input row comes out once, with its index and columns; the row order
    may change, as after any shuffle. ``directory`` must name the same tiles
    on every worker.
    """
    if not isinstance(directory, str):
        raise TypeError(f"directory must be a str, not {type(directory).__name__}")
    for name in (lat, lon):
        if name not in ddf.columns:
            raise ValueError(f"the DataFrame has no column {name!r}")
    meta = ddf._meta.assign(**{column: np.array([], dtype=np.float64)})
    keyed = ddf.map_partitions(
        _tile_keys, lat, lon, meta=ddf._meta.assign(**{_TILE_KEY: np.array([], dtype=np.int64)})
    )
    grouped = keyed.shuffle(_TILE_KEY, npartitions=ddf.npartitions)
    return grouped.map_partitions(
        _annotate, directory, memory_bytes, lat, lon, column, meta=meta
    )
