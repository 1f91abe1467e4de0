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
// Not thread-safe: get_elevation may load a tile into the cache.

#include "TileMemory.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace varnquery {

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
    // The two steps of every query, inline so that a query on a cached tile
    // runs as one straight piece of code; defined in ElevationReader.cpp,
    // the only place that calls them.

    // Seven-character cell name, e.g. N45E007 or S01W001, for range-checked
    // coordinates.
    [[nodiscard]] inline std::string get_tile_basename(double latitude, double longitude) const;

    // True when the tile is in the cache on return, loading it if needed.
    inline bool ensure_tile_is_loaded(const std::string& tile_basename);

    // Reads the tile file into the cache; false (with a warning where the
    // file is at fault) when it cannot.
    bool load_tile(const std::string& tile_basename);

    [[nodiscard]] std::int16_t byteswap(std::int16_t value) const;

    // Byte-by-byte lexicographic order, as std::string's own, without a
    // library call for the seven-character names the cache holds: such a
    // name and its terminating NUL are compared as one 8-byte number.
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
    using TileSamples = std::vector<std::int16_t, TileAllocator<std::int16_t>>;

    std::string hgt_dir_path_;
    // Tile base name -> its samples in host byte order, file order.
    std::map<std::string, TileSamples, TileNameLess> tile_cache_;
};

} // namespace varnquery
