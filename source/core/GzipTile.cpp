#include "ArchiveTile.h"
#include "Inflater.h"

#include <utility>

namespace varnquery::detail {

TileLoad load_gzip_tile(TileFile& file, const std::string& path, TileSamples& samples)
{
    TileSamples tile_data(samples_per_tile);
    Inflater inflater(16 + MAX_WBITS); // gzip only: its header, CRC and length are checked
    bool trailing = false;
    const Inflater::Outcome outcome =
        inflater.run(file, -1, static_cast<std::uint64_t>(-1),
                     reinterpret_cast<unsigned char*>(tile_data.data()), tile_bytes, trailing);
    switch (outcome) {
    case Inflater::Outcome::too_long:
        return failed_load(TileProblem::Kind::wrong_size, path, -1);
    case Inflater::Outcome::corrupt:
        return failed_load(TileProblem::Kind::read_failed, path);
    case Inflater::Outcome::read_error:
        return failed_load(problem_kind(inflater.file_error()), path);
    case Inflater::Outcome::complete:
        break;
    }
    if (trailing) {
        return failed_load(TileProblem::Kind::read_failed, path); // a second member, or junk
    }
    if (inflater.produced() != tile_bytes) {
        return failed_load(TileProblem::Kind::wrong_size, path,
                           static_cast<std::int64_t>(inflater.produced()));
    }
    to_host_order(tile_data.data(), tile_data.size());
    samples = std::move(tile_data);
    TileLoad load;
    load.loaded = true;
    return load;
}

} // namespace varnquery::detail
