"""Elevations for a Dask DataFrame, on any scheduler (distributed included).

    >>> import varnquery.dask
    >>> with_elevation = varnquery.dask.add_elevation(ddf, "tiles")

Each worker process keeps one Reader per tile directory and memory budget,
made when its first task needs it and reused by every later task; it is
never part of the task graph. Within each partition the points are looked
up in tile order, so that each tile's points are looked up together. Where the
tiles of a partition do not fit a worker's memory, the rows are first
shuffled by tile, so that each tile's points meet in one partition.
"""

import os
import threading

import numpy as np
import pandas as pd

from . import (
    DEFAULT_MEMORY_BYTES,
    Reader,
    _coordinates,
    _core,
    _directory_bytes,
    _geoid_bytes,
    _heights,
    _interpolation,
)

__all__ = ["add_elevation", "worker_reader"]

_TILE_BYTES = 25_934_402
_readers = {}
_readers_lock = threading.Lock()


def worker_reader(directory, memory_bytes=DEFAULT_MEMORY_BYTES, geoid=None):
    """This process's Reader for the directory, memory budget and geoid grid, made on first use."""
    key = (_directory_bytes(directory), int(memory_bytes), _geoid_bytes(geoid))
    with _readers_lock:
        reader = _readers.get(key)
        if reader is None:
            reader = _readers[key] = Reader(directory, memory_bytes, geoid)
        return reader


def _forget_readers_in_child():
    global _readers_lock
    _readers.clear()
    _readers_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_readers_in_child)


def _keys(partition, lat, lon):
    lats, _ = _coordinates(partition[lat], lat)
    lons, _ = _coordinates(partition[lon], lon)
    return _core.tile_keys(lats, lons)


def _with_keys(partition, lat, lon, key):
    partition = partition.copy(deep=False)
    partition[key] = _keys(partition, lat, lon)
    return partition


def _distinct_tiles(partition, lat, lon):
    keys = _keys(partition, lat, lon)
    # Keys are cell numbers from 0; -1 (no tile) is not one.
    return pd.Series([np.count_nonzero(np.bincount(keys[keys >= 0]))], dtype=np.int64)


def _annotate(
    partition, directory, memory_bytes, lat, lon, column, interpolation, heights, geoid, key
):
    if key is not None:
        partition = partition.drop(columns=[key])
    reader = worker_reader(directory, memory_bytes, geoid)
    lats, _ = _coordinates(partition[lat], lat)
    lons, _ = _coordinates(partition[lon], lon)
    # In the rows' own order: the bulk lookup groups each block's points by
    # tile itself, and looks ahead at each tile's demand.
    elevations = reader.elevations(lats, lons, interpolation=interpolation, heights=heights)
    partition = partition.copy(deep=False)
    partition[column] = elevations
    return partition


def _threads_per_worker():
    """How many partitions one worker process may answer at once."""
    try:
        from distributed import get_client

        return max(get_client().nthreads().values())
    except (ImportError, ValueError):
        return _core.usable_cpus()


def _needs_shuffle(ddf, directory, lat, lon, memory_bytes):
    """Whether the tiles that one worker's partitions touch at once, which
    share its Reader, may not fit its budget."""
    budget_tiles = max(1, int(memory_bytes) // _TILE_BYTES)
    # However the rows lie, the worker meets no more tiles than the dataset
    # has; zero here may be a directory this process does not see.
    dataset_tiles = _core.dataset_tile_count(_directory_bytes(directory))
    if 0 < dataset_tiles <= budget_tiles:
        return False
    at_once = min(_threads_per_worker(), ddf.npartitions)
    # Only the two columns: a source that stores columns apart reads no others.
    coordinates = ddf[[lat, lon]] if lat != lon else ddf[[lat]]
    most = coordinates.map_partitions(
        _distinct_tiles, lat, lon, meta=pd.Series([], dtype=np.int64)
    ).max()
    return int(most.compute()) * at_once > budget_tiles


def add_elevation(
    ddf,
    directory,
    lat="lat",
    lon="lon",
    column="elevation",
    memory_bytes=DEFAULT_MEMORY_BYTES,
    interpolation="nearest",
    shuffle="auto",
    heights="geoid",
    geoid=None,
):
    """``ddf`` with a float64 column of elevations (NaN where there is none).

    Every input row comes out once, with its index and columns; the row
    order may change. ``directory`` (str, bytes or os.PathLike) must name the
    same tiles on every worker. ``lat`` and ``lon`` name real-number columns
    (pandas nullable ones too, NA counting as NaN).

    ``shuffle``: ``False`` answers each partition where it is; ``True``
    first shuffles the rows by tile, so that each tile's points meet in one
    partition; ``"auto"`` (the default) reads the frame once more to count
    the tiles of each partition, and shuffles only when the most any
    partition touches, times the partitions a worker answers at once (its
    threads, at most the number of partitions), exceeds the tiles
    ``memory_bytes`` holds (41 for 1 GiB).

    ``heights`` and ``geoid`` are as ``Reader`` takes them: ``"ellipsoid"``
    for heights above the WGS 84 ellipsoid, from the ``geoid`` grid file
    (which must name the same file on every worker) or the dataset's default.
    """
    _directory_bytes(directory)
    _geoid_bytes(geoid)
    interpolation = _interpolation(interpolation)
    heights = _heights(heights)
    if shuffle not in (True, False, "auto"):
        raise ValueError(f"shuffle must be True, False or 'auto', not {shuffle!r}")
    for name in (lat, lon):
        if name not in ddf.columns:
            raise ValueError(f"the DataFrame has no column {name!r}")
        dtype = ddf._meta[name].dtype
        if getattr(dtype, "kind", "O") not in "iuf":
            raise TypeError(f"column {name!r} must hold real numbers, not {dtype}")
    meta = ddf._meta.copy(deep=False)
    meta[column] = np.array([], dtype=np.float64)

    if shuffle == "auto":
        shuffle = _needs_shuffle(ddf, directory, lat, lon, memory_bytes)
    if not shuffle:
        return ddf.map_partitions(
            _annotate, directory, memory_bytes, lat, lon, column, interpolation, heights, geoid,
            None, meta=meta
        )

    # A key column of a name no user column has.
    key = "_varnquery_tile"
    while key in ddf.columns:
        key += "_"
    keyed_meta = ddf._meta.copy(deep=False)
    keyed_meta[key] = np.array([], dtype=np.int64)
    keyed = ddf.map_partitions(_with_keys, lat, lon, key, meta=keyed_meta)
    grouped = keyed.shuffle(key, npartitions=ddf.npartitions)
    return grouped.map_partitions(
        _annotate, directory, memory_bytes, lat, lon, column, interpolation, heights, geoid, key,
        meta=meta
    )
