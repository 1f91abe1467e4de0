"""Elevations for a Dask DataFrame, on any scheduler (distributed included).

    >>> import varnquery.dask
    >>> with_elevation = varnquery.dask.add_elevation(ddf, "tiles")

Each worker process keeps one Reader per tile directory and memory budget,
made when its first task needs it and reused by every later task; it is
never part of the task graph. Each partition is answered where it is; where
the dataset has more tiles than the budget holds, its points are looked up
in tile order, so that each tile is met once. Dask's shuffle by tile is
there on request.
"""

import os
import threading

import numpy as np

from . import (
    DEFAULT_MEMORY_BYTES,
    _TILE_BYTES,
    Reader,
    _coordinates,
    _core,
    _directory_bytes,
    _geoid_bytes,
    _heights,
    _interpolation,
)

__all__ = ["add_elevation", "worker_reader"]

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


def _with_keys(partition, lat, lon, key):
    lats, _ = _coordinates(partition[lat], lat)
    lons, _ = _coordinates(partition[lon], lon)
    partition = partition.copy(deep=False)
    partition[key] = _core.tile_keys(lats, lons)
    return partition


def _tile_order(keys):
    """The points in a stable order by tile. Cell numbers fit 16 bits (-1
    becomes the largest), for which numpy's stable sort is a radix sort."""
    return np.argsort(keys.astype(np.uint16), kind="stable")


def _annotate(
    partition, directory, memory_bytes, lat, lon, column, interpolation, heights, geoid, key,
    in_tile_order,
):
    keys = partition[key].to_numpy() if key is not None else None
    if key is not None:
        partition = partition.drop(columns=[key])
    reader = worker_reader(directory, memory_bytes, geoid)
    lats, _ = _coordinates(partition[lat], lat)
    lons, _ = _coordinates(partition[lon], lon)
    if not in_tile_order:
        # The bulk lookup groups each block's points by tile itself.
        elevations = reader.elevations(lats, lons, interpolation=interpolation, heights=heights)
    else:
        # Each tile's points in one run, so that a partition over more tiles
        # than the budget holds meets each tile once; the rows stay in place.
        order = _tile_order(keys if keys is not None else _core.tile_keys(lats, lons))
        elevations = np.empty(len(order), dtype=np.float64)
        elevations[order] = reader.elevations(
            lats[order], lons[order], interpolation=interpolation, heights=heights
        )
    partition = partition.copy(deep=False)
    partition[column] = elevations
    return partition


def _all_tiles_fit(directory, memory_bytes):
    """Whether every tile of the dataset fits the budget at once: then no
    order of the points can make the store drop one. Counted for HGT tiles,
    none larger than a 1 arc-second one; a GeoTIFF or Copernicus tile may be
    larger, and a directory in which this process sees no tile may be one
    only the workers see: neither is taken to fit."""
    kind, tiles = _core.describe_dataset(_directory_bytes(directory))
    budget_tiles = max(1, int(memory_bytes) // _TILE_BYTES)
    return kind == "hgt" and 0 < tiles <= budget_tiles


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

    ``shuffle``: ``False`` answers each partition where it is, and so does
    ``"auto"`` (the default); ``True`` first shuffles the rows by tile, so
    that each tile's points meet in one partition and each tile is loaded
    once in the cluster. Neither reads the frame before it is computed.
    Where the dataset may not fit ``memory_bytes`` (more HGT tiles than it
    holds, 41 for 1 GiB, counted in ``directory`` as this process sees it;
    no tile seen here; GeoTIFF or Copernicus tiles), each partition's points
    are looked up in tile order. A tile with few points in a partition is
    then read in place rather than loaded, until its reads would have paid
    for a load; over 60 tiles that was faster than a shuffle, which costs
    more per row than a read in place. A directory that mixes kinds of tile
    raises ``varnquery.DatasetError`` here.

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

    # Looked up as they lie unless the tiles may not all fit.
    in_tile_order = not _all_tiles_fit(directory, memory_bytes)
    if shuffle is not True:
        return ddf.map_partitions(
            _annotate, directory, memory_bytes, lat, lon, column, interpolation, heights, geoid,
            None, in_tile_order, meta=meta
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
        in_tile_order, meta=meta
    )
