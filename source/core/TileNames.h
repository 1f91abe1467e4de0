#pragma once

// The names tile files take, kind by kind: what cell and kind a file name
// stands for, and where a cell's GeoTIFF tile may be. One place for the
// names, so that telling a dataset's kind and finding its tiles agree.

#include "TileGeometry.h"

#include <varnquery/Dataset.h>

#include <array>
#include <string>

namespace varnquery::detail {

// The kind and cell of a tile file named `name` (no directory), as found
// flat in a dataset's directory; false for any other name.
bool tile_of_name(const std::string& name, TileKind& kind, Cell& cell);

// The same for `name` inside the folder `folder` of the directory: a
// latitude folder (N45/N45E007.hgt.gz) or a Copernicus file's own folder.
bool tile_of_name_in_folder(const std::string& folder, const std::string& name, TileKind& kind,
                            Cell& cell);

// Copernicus_DSM_COG_10_N45_00_E007_00_DEM.tif (GLO-30; _30_ for GLO-90),
// N45E007.tif for a plain GeoTIFF.
std::string tiff_file_name(TileKind kind, Cell cell);

// Where a cell's GeoTIFF tile may be, in the order looked for: flat, then
// (Copernicus) in a folder of its own name. The second is empty for a
// plain GeoTIFF.
std::array<std::string, 2> tiff_candidates(const std::string& directory, TileKind kind, Cell cell);

} // namespace varnquery::detail
