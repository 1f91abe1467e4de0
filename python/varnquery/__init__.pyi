import os
from typing import Any, Literal, NamedTuple, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str
DEFAULT_MEMORY_BYTES: int
INTERPOLATIONS: Tuple[str, str, str]
HEIGHTS: Tuple[str, str]

_Interpolation = Literal["nearest", "bilinear", "cubic"]
_Heights = Literal["geoid", "ellipsoid"]
_Directory = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

class TileWarning(UserWarning):
    tile: Optional[str]
    path: Optional[str]
    kind: Optional[str]
    def __init__(
        self,
        message: str,
        tile: Optional[str] = ...,
        path: Optional[str] = ...,
        kind: Optional[str] = ...,
    ) -> None: ...

class GeoidError(OSError): ...

class Statistics(NamedTuple):
    loads: int
    evictions: int
    failures: int
    sample_reads: int
    resident_tiles: int
    resident_bytes: int
    blocks_decoded: int
    resident_blocks: int

class DatasetError(ValueError): ...

class Reader:
    def __init__(
        self, directory: _Directory, memory_bytes: int = ..., geoid: Optional[_Directory] = ...
    ) -> None: ...
    @property
    def directory(self) -> _Directory: ...
    @property
    def geoid(self) -> Optional[_Directory]: ...
    @property
    def memory_bytes(self) -> int: ...
    def elevation(
        self, lat: float, lon: float, interpolation: _Interpolation = ..., heights: _Heights = ...
    ) -> float: ...
    def elevations(
        self,
        lats: npt.ArrayLike,
        lons: npt.ArrayLike,
        interpolation: _Interpolation = ...,
        heights: _Heights = ...,
    ) -> npt.NDArray[np.float64]: ...
    def statistics(self) -> Statistics: ...
