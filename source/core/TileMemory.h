#pragma once

// Memory for tile samples. A tile is 25.9 MB that is written once by a bulk
// read and then only read, so the allocator (a) skips value-initialisation:
// zero-filling would touch every page once more just before the read
// overwrites it; and (b) on Linux, maps a 2 MiB-aligned block and asks for
// transparent huge pages on its whole 2 MiB parts, so the read faults in 12
// huge pages and the 4 KiB pages of the rest instead of about 6,300 small
// ones. Elsewhere it falls back to plain operator new.

#include <varnquery/ElevationReader.h>

#include <cstddef>

namespace varnquery::detail {

[[nodiscard]] void* allocate_tile_memory(std::size_t bytes); // throws std::bad_alloc
void release_tile_memory(void* memory, std::size_t bytes) noexcept;

} // namespace varnquery::detail
