/*
 * Inflates a gzip-compressed HGT tile into host-order samples, and tells a tile's grid from the
 * file's last four bytes alone. The load inflates into a buffer for the larger HGT spacing, then
 * keep_tile_samples cuts it to the grid that the inflated length gave.
 */
#include "ArchiveTile.h"
#include "Inflater.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace varnquery::detail {

TileLoad load_gzip_tile(TileFile& file, const std::string& path, TileSamples& samples)
{
    // Inflated apart from `samples`, so a failed load leaves the caller's samples untouched.
    TileSamples tile_data(samples_per_tile);
    // gzip only: its header, CRC and length are checked.
    TileLoad load = inflate_tile(16 + MAX_WBITS, file, -1, static_cast<std::uint64_t>(-1),
                                 reinterpret_cast<unsigned char*>(tile_data.data()), path);
    if (!load.loaded) {
        return load;
    }
    keep_tile_samples(tile_data, load.grid, samples);
    return load;
}

bool gzip_tile_grid(TileFile& file, Grid& grid)
{
    constexpr std::int64_t header_and_trailer = 10 + 8;
    const std::int64_t size = file.size();
    unsigned char trailer[4] = {};
    if (size < header_and_trailer || file.read_at(size - 4, reinterpret_cast<char*>(trailer),
                                                  sizeof trailer) != FileError::none) {
        return false;
    }
    // The trailer's length is little-endian: 1201 x 1201 samples of two bytes read as 2884802.
    const std::uint32_t isize = trailer[0] | (std::uint32_t{trailer[1]} << 8) |
                                (std::uint32_t{trailer[2]} << 16) |
                                (std::uint32_t{trailer[3]} << 24);
    return grid_of_hgt_size(isize, grid);
}

void keep_tile_samples(TileSamples& inflated, const Grid& grid, TileSamples& samples)
{
    // A 1201 x 1201 tile fills only the first 1442401 samples of the buffer; the copy frees the
    // rest.
    if (grid.samples() != inflated.size()) {
        TileSamples fitted(grid.samples());
        std::copy(inflated.begin(), inflated.begin() + static_cast<std::ptrdiff_t>(fitted.size()),
                  fitted.begin());
        inflated = TileSamples(); // one tile's memory at a time
        inflated = std::move(fitted);
    }
    to_host_order(inflated.data(), inflated.size());
    samples = std::move(inflated);
}

} // namespace varnquery::detail
