#pragma once

// Implementation detail of the varnquery library, not part of its interface:
// the memory a tile's samples live in and the order of cached tile names.
//
// Memory for tile samples. A tile is 25.9 MB that is written once by a bulk
// read and then only read, so the allocator (a) skips value-initialisation:
// zero-filling would touch every page once more just before the read
// overwrites it; and (b) on Linux, maps a 2 MiB-aligned block and asks for
// transparent huge pages on its whole 2 MiB parts, so the read faults in 12
// huge pages and the 4 KiB pages of the rest instead of about 6,300 small
// ones. Elsewhere it falls back to plain operator new.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace varnquery::detail {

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

// One tile's samples in host byte order, file order (row 0 = north edge).
using TileSamples = std::vector<std::int16_t, TileAllocator<std::int16_t>>;

// Byte-by-byte lexicographic order, as std::string's own, without a library
// call for the seven-character names a cache holds: such a name and its
// terminating NUL are compared as one 8-byte number.
struct TileNameLess {
    bool operator()(const std::string& left, const std::string& right) const noexcept
    {
        if (left.size() != 7 || right.size() != 7) {
            return left < right;
        }
        return big_endian_word(left.c_str()) < big_endian_word(right.c_str());
    }
    // Eight characters as a number, the first most significant: compilers
    // make this one load and one byte swap.
    static std::uint64_t big_endian_word(const char* text) noexcept
    {
        unsigned char b[8];
        std::memcpy(b, text, 8);
        return (std::uint64_t{b[0]} << 56) | (std::uint64_t{b[1]} << 48) |
               (std::uint64_t{b[2]} << 40) | (std::uint64_t{b[3]} << 32) |
               (std::uint64_t{b[4]} << 24) | (std::uint64_t{b[5]} << 16) |
               (std::uint64_t{b[6]} << 8) | std::uint64_t{b[7]};
    }
};

} // namespace varnquery::detail
