#pragma once

// Memory for tile samples. A tile is 25.9 MB that is written once by a bulk
// read and then only read, so the allocator (a) skips value-initialisation:
// zero-filling would touch every page once more just before the read
// overwrites it; and (b) on Linux, maps a 2 MiB-aligned block and asks for
// transparent huge pages on its whole 2 MiB parts, so the read faults in 12
// huge pages and the 4 KiB pages of the rest instead of about 6,300 small
// ones. Elsewhere it falls back to plain operator new.

#include <cstddef>
#include <new>
#include <utility>

namespace varnquery {

[[nodiscard]] void* allocate_tile_memory(std::size_t bytes); // throws std::bad_alloc
void release_tile_memory(void* memory, std::size_t bytes) noexcept;

template <typename T> class TileAllocator {
public:
    using value_type = T;

    TileAllocator() noexcept = default;
    template <typename U> explicit TileAllocator(const TileAllocator<U>&) noexcept {}

    [[nodiscard]] T* allocate(std::size_t count)
    {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(allocate_tile_memory(count * sizeof(T)));
    }
    void deallocate(T* memory, std::size_t count) noexcept
    {
        release_tile_memory(memory, count * sizeof(T));
    }

    // Default-initialises: `vector(n)` leaves samples unset for the read to fill.
    template <typename U> void construct(U* place) noexcept { ::new (static_cast<void*>(place)) U; }
    template <typename U, typename... Args> void construct(U* place, Args&&... args)
    {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }

    friend bool operator==(const TileAllocator&, const TileAllocator&) noexcept { return true; }
    friend bool operator!=(const TileAllocator&, const TileAllocator&) noexcept { return false; }
};

} // namespace varnquery
