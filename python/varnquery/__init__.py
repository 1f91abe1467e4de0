"""Terrain elevation from SRTM 1-arc-second HGT tiles, for numpy and Dask.

    >>> import varnquery
    >>> reader = varnquery.Reader("tiles")
    >>> reader.elevation(45.07, 7.68)
    254.0
    >>> reader.elevations([45.07, 91.0], [7.68, 7.68])
    array([254.,  nan])

Every answer is the one the ``varnquery`` command gives: the nearest sample
of the tile that covers the point, or NaN where it has none.
"""

import numbers
import os
import threading
import warnings

import numpy as np

from . import _core

__all__ = ["Reader", "TileWarning", "DEFAULT_MEMORY_BYTES"]

#: The default tile memory of a Reader: 1 GiB, about 41 tiles.
DEFAULT_MEMORY_BYTES = _core.default_budget_bytes


class TileWarning(UserWarning):
    """A tile file that is missing or unusable; given once per Reader and tile.

    The message holds the texts the ``varnquery`` command prints for it, such
    as "Warning: Tile file for N45E007.hgt not found or is invalid.".
    """


def _directory_text(directory):
    if isinstance(directory, os.PathLike):
        directory = os.fspath(directory)
    if not isinstance(directory, str):
        raise TypeError(
            f"directory must be a str or os.PathLike of str, not {type(directory).__name__}"
        )
    return directory


def _coordinates(values, name):
    array = np.asarray(values)
    if array.dtype.kind not in "fiu":
        raise TypeError(f"{name} must be real numbers, not an array of dtype {array.dtype}")
    return array


class Reader:
    """Elevations in metres from a directory of SRTM 1-arc-second HGT tiles.

    Tiles are named after their cell's south-west corner (N45E007.hgt) and
    loaded when first needed. At most ``memory_bytes`` of tiles are kept
    (at least one); the least recently used go first. One Reader may be used
    from several threads at once: lookups run in C++ without the GIL, and
    each tile is loaded once.
    """

    def __init__(self, directory, memory_bytes=DEFAULT_MEMORY_BYTES):
        directory = _directory_text(directory)
        if isinstance(memory_bytes, bool) or not isinstance(memory_bytes, (int, np.integer)):
            raise TypeError(f"memory_bytes must be an int, not {type(memory_bytes).__name__}")
        if memory_bytes < 0:
            raise ValueError("memory_bytes must not be negative")
        self._directory = directory
        self._store = _core.Store(directory, int(memory_bytes))
        self._warn_lock = threading.Lock()

    @property
    def directory(self):
        """The tile directory, as given."""
        return self._directory

    @property
    def memory_bytes(self):
        """The tile memory budget in bytes."""
        return self._store.budget_bytes

    def elevation(self, lat, lon):
        """The elevation at one point as a float, NaN where there is none.

        No elevation: latitude outside [-90, 90) or longitude outside
        [-180, 180), NaN, a missing or unusable tile, a void sample, or a
        stored -999.
        """
        for name, value in (("lat", lat), ("lon", lon)):
            if isinstance(value, bool) or not isinstance(value, numbers.Real):
                raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
        result = self._store.elevation(float(lat), float(lon))
        self._issue_warnings()
        return result

    def elevations(self, lats, lons):
        """Elevations at many points, as a float64 ndarray with NaN for no data.

        ``lats`` and ``lons`` are arrays or array-likes of numbers, broadcast
        against each other as numpy does; the result has the broadcast shape.
        """
        lats = _coordinates(lats, "lats")
        lons = _coordinates(lons, "lons")
        try:
            lats, lons = np.broadcast_arrays(lats, lons)
        except ValueError:
            raise ValueError(
                f"lats of shape {lats.shape} and lons of shape {lons.shape} do not broadcast"
            ) from None
        shape = lats.shape
        flat_lats = np.ascontiguousarray(lats, dtype=np.float64).reshape(-1)
        flat_lons = np.ascontiguousarray(lons, dtype=np.float64).reshape(-1)
        result = self._store.elevations(flat_lats, flat_lons).reshape(shape)
        self._issue_warnings()
        return result

    def statistics(self):
        """Counts of the tile store: loads, evictions, failures, resident tiles and bytes."""
        return self._store.statistics()

    def _issue_warnings(self):
        with self._warn_lock:
            for lines in self._store.take_warnings():
                warnings.warn(lines.rstrip("\n"), TileWarning, stacklevel=3)

    def __repr__(self):
        return f"varnquery.Reader({self._directory!r}, memory_bytes={self.memory_bytes})"
