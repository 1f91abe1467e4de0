/*
 * Checks a downloaded tile by reading it in full and returns either an empty string or the words
 * that complete a sentence about what is wrong. A gzip file is inflated into memory and judged by
 * its length, while a GeoTIFF is opened for its cell and decoded block by block. Nothing is shared
 * between calls, as buffers and readers are locals.
 */
#include "TileCheck.h"

#include "Inflater.h"

#include "GeoTiffLibrary.h"
#include "TiffTile.h"

#include <memory>
#include <vector>

namespace varnquery::fetch {
namespace {

std::string check_hgt_gzip(const std::string& path)
{
    detail::TileFile file(path);
    if (file.open_error() != detail::FileError::none) {
        return "it cannot be opened";
    }
    std::vector<unsigned char> out(detail::tile_bytes);
    detail::Inflater inflater(16 + MAX_WBITS); // gzip only
    bool trailing = false;
    switch (
        inflater.run(file, -1, static_cast<std::uint64_t>(-1), out.data(), out.size(), trailing)) {
    case detail::Inflater::Outcome::too_long:
        return "it inflates to more than 25934402 bytes";
    case detail::Inflater::Outcome::corrupt:
        return "it is not a whole gzip file";
    case detail::Inflater::Outcome::read_error:
        return "it cannot be read";
    case detail::Inflater::Outcome::complete:
        break;
    }
    if (trailing) {
        return "it holds more than one gzip member";
    }
    detail::Grid grid;
    // Both lengths are square grids of two-byte samples: 3601 x 3601 x 2 = 25934402 and 1201 x
    // 1201 x 2 = 2884802. A shorter file that inflates without error is caught here.
    if (!detail::grid_of_hgt_size(static_cast<std::int64_t>(inflater.produced()), grid)) {
        return "it inflates to " + std::to_string(inflater.produced()) +
               " bytes, not 25934402 or 2884802";
    }
    return {};
}

// Through the store's own GeoTIFF reader: the file opens, holds the cell of
// its name, and every block decodes.
std::string check_geotiff(const std::string& path, detail::Cell cell)
{
    detail::TileLoad failure;
    const std::unique_ptr<detail::TiffTile> tile = detail::open_cell_tile(path, cell, failure);
    bool whole = tile != nullptr;
    detail::TiffBlock block;
    // `whole` is tested first, so a null tile is not dereferenced, and the loop ends at the first
    // block that fails, leaving that block's problem in `failure`.
    for (std::size_t i = 0; whole && i < tile->block_count(); ++i) {
        whole = tile->read_block(i, block, failure);
    }
    if (whole) {
        return {};
    }
    const TileProblem& problem = failure.problem;
    return problem.kind == TileProblem::Kind::invalid ? "it is not a usable tile: " + problem.reason
                                                      : "it cannot be read";
}

} // namespace

std::string check_downloaded_tile(TileKind kind, const std::string& path, detail::Cell cell)
{
    return kind == TileKind::hgt_gzip ? check_hgt_gzip(path) : check_geotiff(path, cell);
}

std::string check_unavailable(TileKind kind)
{
    std::string why;
    // Only GeoTIFF depends on a library opened at run time, which fills `why` when it returns
    // null.
    if (kind == TileKind::geotiff && detail::geotiff_library(why) == nullptr) {
        return why;
    }
    return {};
}

} // namespace varnquery::fetch
