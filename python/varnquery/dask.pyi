from typing import Any, Hashable, Literal, Optional, Union

from . import Reader, _Directory, _Heights, _Interpolation

def worker_reader(
    directory: _Directory, memory_bytes: int = ..., geoid: Optional[_Directory] = ...
) -> Reader: ...
def add_elevation(
    ddf: Any,
    directory: _Directory,
    lat: Hashable = ...,
    lon: Hashable = ...,
    column: Hashable = ...,
    memory_bytes: int = ...,
    interpolation: _Interpolation = ...,
    shuffle: Union[bool, Literal["auto"]] = ...,
    heights: _Heights = ...,
    geoid: Optional[_Directory] = ...,
) -> Any: ...
