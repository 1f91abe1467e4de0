#pragma once

// Terrain elevation from a directory of SRTM 1-arc-second HGT tiles.
//
// Coordinates are decimal degrees, north and east positive; elevations are
// metres. A tile covers one degree cell, is named after its south-west corner
// (N45E007.hgt) and holds 3601 x 3601 big-endian int16 samples, north row
// first. The reader picks the nearest sample; there is no interpolation.
//
// Ownership: the reader owns a copy of the directory path and every tile it
// has loaded (about 25.9 MB each); tiles stay cached until it is destroyed.
// For a memory bound, several threads or compressed tiles, use
// varnquery::TileStore instead.
// Not thread-safe: get_elevation may load a tile into the cache.

#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace varnquery {

namespace detail {

// Memory for one tile's samples, defined in the library: it leaves samples
// unset for the bulk read that fills them.
template <typename T> class TileAllocator {
public:
    using value_type = T;

    TileAllocator() noexcept = default;
    template <typename U> explicit TileAllocator(const TileAllocator<U>&) noexcept {}

    [[nodiscard]] T* allocate(std::size_t count);
    void deallocate(T* memory, std::size_t count) noexcept;

    template <typename U> void construct(U* place) noexcept { ::new (static_cast<void*>(place)) U; }
    template <typename U, typename... Args> void construct(U* place, Args&&... args)
    {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }

    friend bool operator==(const TileAllocator&, const TileAllocator&) noexcept { return true; }
    friend bool operator!=(const TileAllocator&, const TileAllocator&) noexcept { return false; }
};
extern template class TileAllocator<std::int16_t>;

// One tile's samples in host byte order, file order (row 0 = north edge).
using TileSamples = std::vector<std::int16_t, TileAllocator<std::int16_t>>;

// Byte-by-byte lexicographic order of tile names, defined in the library.
struct TileNameLess {
    bool operator()(const std::string& left, const std::string& right) const noexcept;
};

} // namespace detail

class ElevationReader {
public:
    // Returned by get_elevation when no elevation can be given.
    static constexpr double no_data = -999.0;

    // Touches no file; a wrong directory shows only when a query needs a tile.
    // Paths are used as given; on Windows they are read as UTF-8.
    explicit ElevationReader(const std::string& hgt_directory);

    // The elevation of the sample nearest to the point, or no_data when the
    // point is out of range (latitude [-90, 90), longitude [-180, 180), NaN
    // never), its tile is missing or malformed, or the sample is void.
    // Warnings about unusable tile files go to standard error. Throws only
    // when memory runs out while a tile is loaded; the cache is then unchanged.
    [[nodiscard]] double get_elevation(double latitude, double longitude);

private:
    // Seven-character cell name, e.g. N45E007 or S01W001, for range-checked
    // coordinates.
    [[nodiscard]] std::string get_tile_basename(double latitude, double longitude) const;
    // True when the tile is in the cache on return, loading it if needed.
    bool ensure_tile_is_loaded(const std::string& tile_basename);
    // Reads the tile file into the cache; false (with a warning where the
    // file is at fault) when it cannot.
    bool load_tile(const std::string& tile_basename);

    std::string hgt_dir_path_;
    // Tile base name -> its samples in host byte order, file order.
    std::map<std::string, detail::TileSamples, detail::TileNameLess> tile_cache_;
};

} // namespace varnquery
