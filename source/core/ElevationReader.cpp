#include <varnquery/ElevationReader.h>

#include "TileFormat.h"

#include <iostream>
#include <string>
#include <utility>

namespace varnquery {

ElevationReader::ElevationReader(const std::string& hgt_directory) : hgt_dir_path_(hgt_directory) {}

double ElevationReader::get_elevation(double latitude, double longitude)
{
    if (!detail::in_range(latitude, longitude)) {
        return no_data;
    }

    const std::string basename = get_tile_basename(latitude, longitude);
    if (!ensure_tile_is_loaded(basename)) {
        std::cerr << detail::tile_warning(basename) << std::endl;
        return no_data;
    }
    const auto& data = tile_cache_.find(basename)->second;

    const std::size_t index = detail::sample_index(latitude, longitude);
    if (index >= data.size()) {
        return no_data;
    }
    return detail::sample_elevation(data[index]);
}

bool ElevationReader::load_tile(const std::string& tile_basename)
{
    detail::TileSamples tile_data;
    const detail::TileLoad load =
        detail::load_tile_file(detail::tile_file_path(hgt_dir_path_, tile_basename), tile_data);
    if (!load.loaded) {
        if (!load.message.empty()) {
            std::cerr << load.message << std::endl;
        }
        return false;
    }
    tile_cache_.emplace(tile_basename, std::move(tile_data));
    return true;
}

} // namespace varnquery
