#include <varnquery/Dataset.h>

#include "TileFormat.h"
#include "TileNames.h"

#ifdef VARNQUERY_HAVE_TIFF
#include "TiffTile.h"
#endif

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace varnquery {

namespace {

namespace fs = std::filesystem;

// A tile file found: its path as given (UTF-8), kind and cell.
struct Found {
    std::string path;
    TileKind kind;
    detail::Cell cell;
};

std::string utf8_name(const fs::path& path)
{
    const auto text = path.filename().u8string();
    return std::string(text.begin(), text.end());
}

// The names in `directory`, sorted, so that what is reported does not hang
// on the order the system lists them in; an unreadable directory has none.
std::vector<std::pair<std::string, bool>> names_in(const std::string& directory)
{
    std::vector<std::pair<std::string, bool>> names; // name, is a directory
    std::error_code error;
    fs::directory_iterator it(fs::u8path(directory), error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code type_error;
        names.emplace_back(utf8_name(it->path()), it->is_directory(type_error));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<Found> tile_files(const std::string& directory)
{
    std::vector<Found> found;
    for (const auto& [name, is_directory] : names_in(directory)) {
        TileKind kind = TileKind::hgt;
        detail::Cell cell{};
        const std::string path = detail::join_path(directory, name);
        if (!is_directory) {
            if (detail::tile_of_name(name, kind, cell)) {
                found.push_back({path, kind, cell});
            }
            continue;
        }
        for (const auto& [inner, inner_is_directory] : names_in(path)) {
            if (!inner_is_directory && detail::tile_of_name_in_folder(name, inner, kind, cell)) {
                found.push_back({detail::join_path(path, inner), kind, cell});
            }
        }
    }
    return found;
}

bool is_tiff(TileKind kind)
{
    return kind != TileKind::hgt;
}

double spacing_of(const Found& first)
{
    switch (first.kind) {
    case TileKind::copernicus_glo30:
        return 1.0;
    case TileKind::copernicus_glo90:
        return 3.0;
    case TileKind::hgt: {
        // The size of a plain tile tells its spacing; an archive's takes reading it.
        std::error_code error;
        const auto size = fs::file_size(fs::u8path(first.path), error);
        return error                        ? 0.0
               : size == 3601u * 3601u * 2u ? 1.0
               : size == 1201u * 1201u * 2u ? 3.0
                                            : 0.0;
    }
    case TileKind::geotiff:
        break;
    }
#ifdef VARNQUERY_HAVE_TIFF
    detail::TileLoad failure;
    const auto tile = detail::TiffTile::open(first.path, failure);
    if (tile != nullptr) {
        // To a millionth of an arc-second: the tags hold decimal degrees.
        return std::round(tile->georeference().pixel_height * 3600.0 * 1e6) / 1e6;
    }
#endif
    return 0.0;
}

} // namespace

bool reads_geotiff()
{
#ifdef VARNQUERY_HAVE_TIFF
    return true;
#else
    return false;
#endif
}

const char* kind_name(TileKind kind)
{
    switch (kind) {
    case TileKind::hgt:
        break;
    case TileKind::copernicus_glo30:
        return "Copernicus GLO-30";
    case TileKind::copernicus_glo90:
        return "Copernicus GLO-90";
    case TileKind::geotiff:
        return "GeoTIFF";
    }
    return "SRTM HGT";
}

DatasetDescription describe_dataset(const std::string& directory)
{
    const std::vector<Found> found = tile_files(directory);
    DatasetDescription description;
    if (!found.empty()) {
        const Found& first = found.front();
        for (const Found& other : found) {
            if (other.kind != first.kind) {
                throw DatasetError(directory + " mixes tiles of two kinds: " + first.path + " (" +
                                   kind_name(first.kind) + ") and " + other.path + " (" +
                                   kind_name(other.kind) + ")");
            }
        }
        if (is_tiff(first.kind) && !reads_geotiff()) {
            throw DatasetError(directory + " holds " + kind_name(first.kind) + " tiles (" +
                               first.path +
                               "), which this build does not read: it reads HGT tiles only");
        }
        description.kind = first.kind;
        description.spacing_arcsec = spacing_of(first);
    }
    std::set<int> cells;
    for (const Found& tile : found) {
        cells.insert(detail::cell_number(tile.cell));
    }
    description.tile_count = cells.size();
    description.kind_name = kind_name(description.kind);
    description.vertical_datum = description.kind == TileKind::hgt       ? "EGM96"
                                 : description.kind == TileKind::geotiff ? ""
                                                                         : "EGM2008";
    return description;
}

} // namespace varnquery
