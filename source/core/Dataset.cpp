#include <varnquery/Dataset.h>

#include "TileFormat.h"
#include "TileNames.h"
#include "TileSource.h"

#ifdef VARNQUERY_HAVE_TIFF
#include "GeoTiffLibrary.h"
#include "TiffTile.h"
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace varnquery {

namespace {

namespace fs = std::filesystem;

// A tile file found: its path as given (UTF-8), kind and cell, and for an
// HGT tile the form it takes (set with the file the store reads).
struct Found {
    std::string path;
    TileKind kind;
    detail::Cell cell;
    detail::Container container = detail::Container::plain;
};

std::string utf8_name(const fs::path& path)
{
    const auto text = path.filename().u8string();
    return std::string(text.begin(), text.end());
}

// The names in `directory`, sorted, so that what is reported does not hang
// on the order the system lists them in; an unreadable directory has none,
// and `error`, when given, says why.
std::vector<std::pair<std::string, bool>> names_in(const std::string& directory,
                                                   std::string* error = nullptr)
{
    std::vector<std::pair<std::string, bool>> names; // name, is a directory
    std::error_code failure;
    fs::directory_iterator it(fs::u8path(directory), failure);
    for (; !failure && it != fs::directory_iterator(); it.increment(failure)) {
        std::error_code type_error;
        names.emplace_back(utf8_name(it->path()), it->is_directory(type_error));
    }
    if (failure && error != nullptr) {
        *error = "cannot list " + directory + ": " + failure.message();
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<Found> tile_files(const std::string& directory, std::string* error = nullptr)
{
    std::vector<Found> found;
    for (const auto& [name, is_directory] : names_in(directory, error)) {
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

// The one kind of `found`, refused as DatasetError where it is no dataset.
TileKind kind_of(const std::string& directory, const std::vector<Found>& found)
{
    if (found.empty()) {
        return TileKind::hgt;
    }
    const Found& first = found.front();
    for (const Found& other : found) {
        if (other.kind != first.kind) {
            throw DatasetError(directory + " mixes tiles of two kinds: " + first.path + " (" +
                               kind_name(first.kind) + ") and " + other.path + " (" +
                               kind_name(other.kind) + ")");
        }
    }
    if (is_tiff(first.kind) && !reads_geotiff()) {
        throw DatasetError(directory + " holds " + kind_name(first.kind) + " tiles (" + first.path +
                           "), which this build does not read: it reads HGT tiles only");
    }
#ifdef VARNQUERY_HAVE_TIFF
    std::string no_library;
    if (is_tiff(first.kind) && detail::geotiff_library(no_library) == nullptr) {
        throw DatasetError(directory + " holds " + kind_name(first.kind) + " tiles (" + first.path +
                           "), but " + no_library);
    }
#endif
    return first.kind;
}

// The spacing between rows that a tile file of `bytes` tells, in
// arc-seconds, from its size, its name, an archive's few bytes that tell
// its size, or a GeoTIFF's tags: 0 where it tells none (a broken tile).
double spacing_of(const Found& tile, std::uintmax_t bytes)
{
    switch (tile.kind) {
    case TileKind::copernicus_glo30:
        return 1.0;
    case TileKind::copernicus_glo90:
        return 3.0;
    case TileKind::hgt: {
        detail::Grid grid;
        const bool told = tile.container == detail::Container::plain
                              ? detail::grid_of_hgt_size(static_cast<std::int64_t>(bytes), grid)
                              : detail::archive_tile_grid(tile.path, tile.container,
                                                          detail::tile_basename(tile.cell), grid);
        return told ? 3600.0 / grid.rows.per_degree : 0.0;
    }
    case TileKind::geotiff:
        break;
    }
#ifdef VARNQUERY_HAVE_TIFF
    detail::TileLoad failure;
    const auto opened = detail::TiffTile::open(tile.path, failure);
    if (opened != nullptr) {
        // To a millionth of an arc-second: the tags hold decimal degrees.
        return std::round(opened->georeference().pixel_height * 3600.0 * 1e6) / 1e6;
    }
#endif
    return 0.0;
}

bool exists(const std::string& path)
{
    std::error_code error;
    return !path.empty() && fs::exists(fs::u8path(path), error);
}

// The file the store reads for a tile's cell, into `tile`: the first of its
// forms that exists, as the store looks for them, even where it is empty.
void take_file_read(const std::string& directory, Found& tile)
{
    if (tile.kind == TileKind::hgt) {
        for (const detail::TileCandidate& candidate :
             detail::tile_candidates(directory, detail::tile_basename(tile.cell))) {
            if (exists(candidate.path)) {
                tile.path = candidate.path;
                tile.container = candidate.container;
                return;
            }
        }
        tile.path.clear();
        return;
    }
    for (const std::string& path : detail::tiff_candidates(directory, tile.kind, tile.cell)) {
        if (exists(path)) {
            tile.path = path;
            return;
        }
    }
    tile.path.clear();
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

const char* kind_id(TileKind kind)
{
    switch (kind) {
    case TileKind::hgt:
        break;
    case TileKind::copernicus_glo30:
        return "copernicus_glo30";
    case TileKind::copernicus_glo90:
        return "copernicus_glo90";
    case TileKind::geotiff:
        return "geotiff";
    }
    return "hgt";
}

TileKind dataset_kind(const std::string& directory)
{
    return kind_of(directory, tile_files(directory));
}

DatasetDescription describe_dataset(const std::string& directory)
{
    DatasetDescription description;
    const std::vector<Found> found = tile_files(directory, &description.listing_error);
    description.kind = kind_of(directory, found);
    std::set<int> cells_seen;
    std::size_t tiles = 0;
    std::set<double> spacings;
    for (Found tile : found) {
        // Of a cell in several forms, only the one read tells, looked at once.
        if (!cells_seen.insert(detail::cell_number(tile.cell)).second) {
            continue;
        }
        take_file_read(directory, tile);
        // An empty file, which no download leaves as a tile, is none.
        std::error_code error;
        const std::uintmax_t bytes = fs::file_size(fs::u8path(tile.path), error);
        if (error || bytes == 0) {
            continue;
        }
        ++tiles;
        const double spacing = spacing_of(tile, bytes);
        if (spacing > 0) {
            spacings.insert(spacing);
        }
    }
    description.tile_count = tiles;
    description.spacing_arcsec = spacings.size() == 1 ? *spacings.begin() : 0.0;
    description.kind_name = kind_name(description.kind);
    description.vertical_datum = description.kind == TileKind::hgt       ? "EGM96"
                                 : description.kind == TileKind::geotiff ? ""
                                                                         : "EGM2008";
    return description;
}

} // namespace varnquery
