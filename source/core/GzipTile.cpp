#include "ArchiveTile.h"
#include "Inflater.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace varnquery::detail {

TileLoad load_gzip_tile(TileFile& file, const std::string& path, TileSamples& samples)
{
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

void keep_tile_samples(TileSamples& inflated, const Grid& grid, TileSamples& samples)
{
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
