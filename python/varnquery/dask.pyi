from typing import Any, Hashable, Literal, Union

from . import Reader, _Directory, _Interpolation

def worker_reader(directory: _Directory, memory_bytes: int = ...) -> Reader: ...
def add_elevation(
    ddf: Any,
    directory: _Directory,
    lat: Hashable = ...,
    lon: Hashable = ...,
    column: Hashable = ...,
    memory_bytes: int = ...,
    interpolation: _Interpolation = ...,
    shuffle: Union[bool, Literal["auto"]] = ...,
) -> Any: ...
