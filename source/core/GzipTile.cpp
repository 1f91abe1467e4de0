#include "ArchiveTile.h"
#include "Inflater.h"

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
    to_host_order(tile_data.data(), tile_data.size());
    samples = std::move(tile_data);
    return load;
}

} // namespace varnquery::detail
