#pragma once

// The names of tile files, as the readers of tiles look for them, for a
// front end that lists a tile directory.

#include <string>
#include <string_view>

namespace varnquery {

// The cell ("N45E007") that a file in a tile directory stands for, by the
// names the readers look for: N45E007.hgt, N45E007.hgt.gz,
// N45/N45E007.hgt.gz (the folder joined with '/'), N45E007.hgt.zip and
// N45E007.SRTMGL1.hgt.zip. Empty for any other name, and for a name of no
// cell of the world (N99E999, S00E000): the name must be the one the
// readers form for a cell from S90 to N89 and from W180 to E179.
[[nodiscard]] std::string tile_of_file_name(std::string_view name);

} // namespace varnquery
