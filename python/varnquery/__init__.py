"""Terrain elevation from SRTM 1-arc-second HGT tiles, for numpy and Dask.

    >>> import varnquery
    >>> reader = varnquery.Reader("tiles")
    >>> reader.elevation(45.07, 7.68)
    254.0
    >>> reader.elevations([45.07, 91.0], [7.68, 7.68])
    array([254.,  nan])

Every answer by default is the one the ``varnquery`` command gives: the
nearest sample of the tile that covers the point, or NaN where it has none.
``interpolation="bilinear"`` or ``"cubic"`` weighs the samples around the
point instead.

Heights are metres above the dataset's geoid, EGM96 for SRTM, by default
(``heights="geoid"``). ``heights="ellipsoid"`` gives metres above the WGS 84
ellipsoid instead, h = H + N, with N bilinear in a geoid grid: the Reader's
``geoid`` file, or for SRTM tiles Debian's proj-data EGM96 grid
(``/usr/share/proj/egm96_15.gtx``) when it is there.
"""

import numbers
import os
import threading
import warnings
import weakref
from typing import NamedTuple

import numpy as np

from . import _core

__all__ = [
    "Reader",
    "Statistics",
    "TileWarning",
    "GeoidError",
    "DEFAULT_MEMORY_BYTES",
    "INTERPOLATIONS",
    "HEIGHTS",
    "DatasetError",
]

__version__ = _core.version

#: The default tile memory of a Reader: 1 GiB, about 41 tiles.
DEFAULT_MEMORY_BYTES = _core.default_budget_bytes

#: The interpolation names ``Reader.elevation`` and ``Reader.elevations`` take.
INTERPOLATIONS = ("nearest", "bilinear", "cubic")

#: The ``heights`` names they take: above the dataset's geoid (the default),
#: or above the WGS 84 ellipsoid.
HEIGHTS = ("geoid", "ellipsoid")

GeoidError = _core.GeoidError
GeoidError.__module__ = __name__
GeoidError.__doc__ = """A geoid grid that cannot be used: missing, unreadable, short or corrupt,
or none for a dataset that needs one named. The message names the file and
says what is wrong. Raised where the grid is named (``Reader(...,
geoid=FILE)``) or first needed (``heights="ellipsoid"``); never are geoid
heights given instead."""

# Points per step of a bulk lookup: between steps the GIL is taken back for
# a moment, so that Ctrl-C and other threads get their turn.
_STEP = 1 << 16

_TILE_BYTES = 25_934_402


class TileWarning(UserWarning):
    """A tile file that is missing or unusable, given once per Reader, tile and problem.

    Attributes: ``tile`` (its name, such as ``"N45E007"``), ``path`` (the file
    at fault, or for a missing tile the plain ``.hgt`` path looked for) and
    ``kind``: ``"missing"``, ``"unreadable"``, ``"not_a_file"``,
    ``"wrong_size"``, ``"read_failed"``, ``"unavailable"`` (no resources
    to read it now; tried again later) or ``"invalid"`` (a GeoTIFF tile that
    cannot be used; the message says why).
    """

    def __init__(self, message, tile=None, path=None, kind=None):
        super().__init__(message)
        self.tile = tile
        self.path = path
        self.kind = kind


#: A directory that is not one dataset: it mixes kinds of tile, or holds
#: GeoTIFF tiles in a build that does not read them or where libgeotiff
#: cannot be loaded. A ValueError.
DatasetError = _core.DatasetError


def _describe(tile, path, kind, size, reason):
    if kind == "missing" and path.endswith(".tif"):
        return f"{tile}: no tile file ({path})"
    if kind == "missing":
        return f"{tile}: no tile file ({path} or a compressed form of it)"
    if kind == "invalid":
        return f"{tile}: {path} is not a usable tile: {reason}"
    if kind == "unreadable":
        return f"{tile}: cannot open {path}"
    if kind == "not_a_file":
        return f"{tile}: {path} is not a regular file"
    if kind == "wrong_size":
        found = f"more than {_TILE_BYTES}" if size < 0 else str(size)
        return f"{tile}: {path} holds {found} bytes of samples, not {_TILE_BYTES}"
    if kind == "read_failed":
        return f"{tile}: cannot read all data from {path}"
    return f"{tile}: no resources to read {path} now; it is tried again later"


class Statistics(NamedTuple):
    """Counts of a Reader's tile store."""

    #: Tiles read whole.
    loads: int
    #: Tiles dropped for the memory budget or for memory.
    evictions: int
    #: Tile files found missing or unusable.
    failures: int
    #: Positional reads of a few samples from a tile not kept in memory.
    sample_reads: int
    #: Tiles in memory now.
    resident_tiles: int
    #: Their bytes, and those of the GeoTIFF blocks kept.
    resident_bytes: int
    #: GeoTIFF blocks (internal tiles or strips) decoded.
    blocks_decoded: int
    #: GeoTIFF blocks in memory now.
    resident_blocks: int


def _directory_bytes(directory):
    if not isinstance(directory, (str, bytes, os.PathLike)):
        raise TypeError(
            f"directory must be a str, bytes or os.PathLike, not {type(directory).__name__}"
        )
    encoded = os.fsencode(directory)
    if not encoded:
        raise ValueError("directory must not be empty")
    return encoded


def _coordinates(values, name):
    """A float64 array of the values (the input itself where it is one), and
    the mask of a masked array or None."""
    mask = None
    if isinstance(values, np.ma.MaskedArray):
        mask = np.ma.getmaskarray(values)
        values = values.data
    dtype = getattr(values, "dtype", None)
    if dtype is not None and not isinstance(dtype, np.dtype):
        # A pandas extension type (Int64, Float64, ...): NA counts as NaN.
        if getattr(dtype, "kind", "O") not in "iuf":
            raise TypeError(f"{name} must be real numbers, not {dtype}")
        values = values.to_numpy(dtype=np.float64, na_value=np.nan)
    array = np.asarray(values)
    if array.dtype.kind not in "fiu":
        raise TypeError(f"{name} must be real numbers, not an array of dtype {array.dtype}")
    return array.astype(np.float64, copy=False), mask


def _heights(heights):
    if heights not in HEIGHTS:
        raise ValueError(f"heights must be one of {', '.join(map(repr, HEIGHTS))}, not {heights!r}")
    return heights


def _geoid_bytes(geoid):
    if geoid is None:
        return b""
    if not isinstance(geoid, (str, bytes, os.PathLike)):
        raise TypeError(f"geoid must be a str, bytes or os.PathLike, not {type(geoid).__name__}")
    encoded = os.fsencode(geoid)
    if not encoded:
        raise ValueError("geoid must not be empty")
    return encoded


def _interpolation(interpolation):
    if interpolation not in INTERPOLATIONS:
        raise ValueError(
            f"interpolation must be one of {', '.join(map(repr, INTERPOLATIONS))}, "
            f"not {interpolation!r}"
        )
    return interpolation


# Every Reader alive, so that a child made by fork starts with fresh stores.
_readers = weakref.WeakSet()
_abandoned = []


def _after_fork_in_child():
    for reader in list(_readers):
        reader._start_afresh()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


class Reader:
    """Elevations in metres from a directory of SRTM HGT tiles of 1 or 3 arc-seconds.

    ``directory`` is a str, bytes or os.PathLike (any name the file system
    takes). Tiles are named after their cell's south-west corner
    (N45E007.hgt) and also read as distributed; the forms are looked for in
    this order, and the first that exists is the tile, even when it is
    broken (an empty N45E007.hgt hides a good archive after it, and its
    TileWarning names the file): N45E007.hgt, N45E007.hgt.gz,
    N45/N45E007.hgt.gz, N45E007.hgt.zip, N45E007.SRTMGL1.hgt.zip,
    N45E007.SRTMGL3.hgt.zip; each tile's size tells its spacing. A tile is
    loaded when first needed. At most ``memory_bytes`` of tiles are kept (at
    least one); the least recently used go first, and a tile with few points
    is read in place, until its reads would have paid for loading it. One Reader may be used from
    several threads at once: lookups run in C++ without the GIL, and each
    tile is loaded once. A child process made by fork starts with an empty
    store of its own.

    Heights are metres above the dataset's geoid: EGM96 for SRTM, EGM2008
    for Copernicus. For heights above the WGS 84 ellipsoid
    (``heights="ellipsoid"``), ``geoid`` names a geoid grid in PROJ's .gtx
    format; it is read and checked here, and GeoidError raised if it cannot
    be used. Without it, SRTM tiles take Debian's proj-data EGM96 grid
    (``/usr/share/proj/egm96_15.gtx``), read when first needed; Copernicus
    and GeoTIFF tiles have no default grid, and asking for ellipsoidal
    heights raises GeoidError.
    """

    def __init__(self, directory, memory_bytes=DEFAULT_MEMORY_BYTES, geoid=None):
        encoded = _directory_bytes(directory)
        geoid_encoded = _geoid_bytes(geoid)
        if isinstance(memory_bytes, (bool, np.bool_)) or not isinstance(
            memory_bytes, (int, np.integer)
        ):
            raise TypeError(f"memory_bytes must be an int, not {type(memory_bytes).__name__}")
        if memory_bytes < 0:
            raise ValueError("memory_bytes must not be negative")
        self._directory = directory
        self._encoded = encoded
        self._memory_bytes = int(memory_bytes)
        self._geoid = geoid
        self._geoid_encoded = geoid_encoded
        self._start_afresh()
        _readers.add(self)

    def _start_afresh(self):
        # After a fork, the old store may be locked by a thread that no longer
        # exists: it is left alone, never used or destroyed.
        if hasattr(self, "_store"):
            _abandoned.append(self._store)
        self._store = _core.Store(self._encoded, self._memory_bytes, self._geoid_encoded)
        self._lock = threading.Lock()
        self._warned = set()
        self._pending = threading.local()

    @property
    def directory(self):
        """The tile directory, as given."""
        return self._directory

    @property
    def geoid(self):
        """The geoid grid file, as given, or None for the dataset's default."""
        return self._geoid

    @property
    def memory_bytes(self):
        """The tile memory budget in bytes."""
        return self._store.budget_bytes

    def elevation(self, lat, lon, interpolation="nearest", heights="geoid"):
        """The elevation at one point as a float, NaN where there is none.

        No elevation: latitude outside [-90, 90) or longitude outside
        [-180, 180), NaN, a missing or unusable tile, or a void or a stored
        -999 among the samples used (for cubic near a tile's edge, the
        neighbouring tile is needed too); for ``heights="ellipsoid"``, also
        a point the geoid grid has no value for.
        """
        for name, value in (("lat", lat), ("lon", lon)):
            if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
                raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
        result, problems = self._store.elevation(
            float(lat), float(lon), _interpolation(interpolation), _heights(heights)
        )
        self._warn(problems)
        return result

    def elevations(self, lats, lons, interpolation="nearest", heights="geoid"):
        """Elevations at many points, as a float64 ndarray with NaN for no data.

        ``heights``: ``"geoid"`` (the default) for metres above the dataset's
        geoid, ``"ellipsoid"`` for metres above the WGS 84 ellipsoid.

        ``lats`` and ``lons`` are arrays or array-likes of numbers (pandas
        nullable columns too, NA counting as NaN), broadcast against each
        other as numpy does, without copies: the result has the broadcast
        shape and is the only large allocation. Where either input is a
        masked array, the result is masked (and NaN) where either is.
        """
        interpolation = _interpolation(interpolation)
        heights = _heights(heights)
        lats, lat_mask = _coordinates(lats, "lats")
        lons, lon_mask = _coordinates(lons, "lons")
        try:
            shape = np.broadcast_shapes(lats.shape, lons.shape)
        except ValueError:
            raise ValueError(
                f"lats of shape {lats.shape} and lons of shape {lons.shape} do not broadcast"
            ) from None
        mask = None
        if lat_mask is not None or lon_mask is not None:
            mask = np.zeros(shape, dtype=bool)
            for part in (lat_mask, lon_mask):
                if part is not None:
                    mask |= part
            # Masked points are not looked up: their values may be anything.
            if lat_mask is not None:
                lats = np.where(lat_mask, np.nan, lats)
            if lon_mask is not None:
                lons = np.where(lon_mask, np.nan, lons)

        result = np.empty(shape, dtype=np.float64)
        iterator = np.nditer(
            [lats, lons, result],
            flags=["external_loop", "buffered", "zerosize_ok", "refs_ok"],
            op_flags=[["readonly"], ["readonly"], ["writeonly"]],
            buffersize=_STEP,
            order="C",
        )
        problems = []
        done = 0
        with iterator:
            for lat_step, lon_step, out_step in iterator:
                for point, *problem in self._store.fill(
                    lat_step, lon_step, out_step, interpolation, heights
                ):
                    problems.append((done + point, *problem))
                done += len(lat_step)
        self._warn([problem[1:] for problem in sorted(problems, key=lambda p: p[0])])
        if mask is not None:
            result[mask] = np.nan
            return np.ma.masked_array(result, mask=mask)
        return result

    def statistics(self):
        """The counts of the tile store, as a Statistics named tuple."""
        return Statistics(*self._store.statistics())

    def _warn(self, problems):
        """Warns of the problems a call met that this Reader has not warned of.

        Should a warning raise (a filter that turns it into an error), the
        ones after it wait for this thread's next call.
        """
        pending = getattr(self._pending, "problems", [])
        self._pending.problems = []
        todo = pending + [tuple(p) for p in problems]
        for index, (tile, path, kind, size, reason) in enumerate(todo):
            key = (tile, path, kind, size, reason)
            with self._lock:
                if key in self._warned:
                    continue
                self._warned.add(key)
            path = os.fsdecode(path)
            try:
                warnings.warn(
                    TileWarning(_describe(tile, path, kind, size, reason), tile, path, kind),
                    stacklevel=3,
                )
            except BaseException:
                self._pending.problems = todo[index + 1 :]
                raise

    def __repr__(self):
        geoid = "" if self._geoid is None else f", geoid={self._geoid!r}"
        return f"varnquery.Reader({self._directory!r}, memory_bytes={self.memory_bytes}{geoid})"
