#pragma once

// Tiles as they are distributed, read into the same memory and checked by
// the same rules as a plain tile: the data must come to exactly the size of
// a tile of 1 or 3 arc-seconds (25,934,402 or 2,884,802 bytes), and
// decompression stops as soon as it would go past the larger, so a zip or
// gzip bomb costs at most one tile's memory. A short, corrupt or
// multi-member archive is a read failure; data of another size is a wrong
// size (-1 when it went on past the expected size). Which of the two sizes
// an archive holds can also be told from a few of its bytes, uninflated.

#include "TileFormat.h"

#include <string>

namespace varnquery::detail {

// One gzip member holding the tile (N45E007.hgt.gz).
TileLoad load_gzip_tile(TileFile& file, const std::string& path, TileSamples& samples);

// The grid of the tile a gzip archive holds, told by its trailer without
// inflating: ISIZE, the data's size mod 2^32, which both tile sizes are far
// below. False where it is neither tile's size, or the file is too short
// for a gzip header and trailer: no tile this loads. A file of several
// members (refused when loaded) is told by its last member's trailer.
bool gzip_tile_grid(TileFile& file, Grid& grid);

// The samples of a tile of `grid` inflated into the larger buffer of
// `inflated`, into memory of their own size.
void keep_tile_samples(TileSamples& inflated, const Grid& grid, TileSamples& samples);

// The one member of a zip archive whose name ends in ".hgt", stored or
// deflated (N45E007.hgt.zip, N45E007.SRTMGL1.hgt.zip). A member whose name,
// after any folder, starts with another cell's name (N00E000.hgt in the
// tile `basename` N45E007's archive) is corrupt.
TileLoad load_zip_tile(TileFile& file, const std::string& path, const std::string& basename,
                       TileSamples& samples);

// The grid of the tile a zip archive holds, from its directory and the
// member's local header, without inflating: the member is chosen and
// checked as load_zip_tile does before it reads the data. False where
// load_zip_tile would refuse it for what those tell.
bool zip_tile_grid(TileFile& file, const std::string& basename, Grid& grid);

} // namespace varnquery::detail
