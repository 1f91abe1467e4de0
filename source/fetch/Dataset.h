#pragma once

// The datasets varnquery-fetch downloads: where each tile comes from (a URL
// template), the name it is saved under below DIR, and the names the readers
// take for it, so that a tile already there in any of them is left alone.
//
// srtm1 tiles are saved as DIR/N45/N45E007.hgt.gz, the terrain-tiles
// bucket's own layout; glo30 and glo90 tiles as the Copernicus buckets hold
// them, each file in a folder of its own name.

#include "TileGeometry.h"

#include <string>
#include <string_view>
#include <vector>

namespace varnquery::fetch {

enum class Dataset { srtm1, glo30, glo90 };

// "srtm1", "glo30" or "glo90"; false for any other name.
[[nodiscard]] bool dataset_named(std::string_view name, Dataset& dataset);
[[nodiscard]] std::string_view dataset_name(Dataset dataset);

// How a downloaded file of the dataset is checked.
enum class TileKind { hgt_gzip, geotiff };
[[nodiscard]] TileKind tile_kind(Dataset dataset);

[[nodiscard]] std::string default_url_template(Dataset dataset);

// The placeholders of a URL template: {name} N45E007, {lat} N45, {lon}
// E007, {lat_int} 45 and {lon_int} 7 (signed). An empty string when the
// template is good, else what is wrong with it.
[[nodiscard]] std::string url_template_error(std::string_view url_template);
[[nodiscard]] std::string tile_url(std::string_view url_template, detail::Cell cell);

// Where the fetcher saves the cell's tile, relative to DIR, with "/".
[[nodiscard]] std::string saved_path(Dataset dataset, detail::Cell cell);

// Every path below DIR under which a reader takes the cell's tile.
[[nodiscard]] std::vector<std::string> reader_paths(Dataset dataset, const std::string& directory,
                                                    detail::Cell cell);

} // namespace varnquery::fetch
