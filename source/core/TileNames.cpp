/*
 * Parses tile file names into a kind and a cell, and forms the names under which a cell's GeoTIFF
 * tile is looked for. The parsers check lengths and fixed parts first and leave the cell to
 * cell_at. GeoTIFF names, Copernicus or plain, must also equal what tile_basename forms from the
 * parsed cell, so a name accepted as one is a name that tiff_file_name gives back. Results go out
 * through references, and cell may already be overwritten when a parser returns false.
 */
#include "TileNames.h"

#include "TileFormat.h"

#include <varnquery/TileNames.h>

#include <cstring>

namespace varnquery::detail {

namespace {

// Takes exactly `count` decimal digits, so "007" gives 7 and a sign or space is refused. On false,
// value may hold a partly read number.
bool digits(const std::string& text, std::size_t at, std::size_t count, int& value)
{
    if (at + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// "N45" at `lat_at` and "E007" at `lon_at` (or "S01", "W180"): a cell of
// the world.
bool cell_at(const std::string& text, std::size_t lat_at, std::size_t lon_at, Cell& cell)
{
    int lat = 0;
    int lon = 0;
    if (lat_at + 3 > text.size() || lon_at + 4 > text.size() ||
        (text[lat_at] != 'N' && text[lat_at] != 'S') ||
        (text[lon_at] != 'E' && text[lon_at] != 'W') || !digits(text, lat_at + 1, 2, lat) ||
        !digits(text, lon_at + 1, 3, lon)) {
        return false;
    }
    // S00 and W000 come out as 0, like N00 and E000, which is why the GeoTIFF forms compare the
    // name again. The range is half open: S90 and W180 are cells, N90 and E180 are not.
    cell.lat = text[lat_at] == 'N' ? lat : -lat;
    cell.lon = text[lon_at] == 'E' ? lon : -lon;
    return cell.lat >= -90 && cell.lat < 90 && cell.lon >= -180 && cell.lon < 180;
}

bool ends_with(const std::string& text, const char* end)
{
    const std::size_t length = std::strlen(end);
    return text.size() >= length && text.compare(text.size() - length, length, end) == 0;
}

constexpr const char* copernicus_prefix = "Copernicus_DSM_COG_";
constexpr std::size_t copernicus_length = 44; // Copernicus_DSM_COG_10_N45_00_E007_00_DEM.tif

bool copernicus_of_name(const std::string& name, TileKind& kind, Cell& cell)
{
    // The length test comes first and keeps the fixed offsets inside the name: resolution at 19,
    // latitude at 22, longitude at 29.
    if (name.size() != copernicus_length || name.compare(0, 19, copernicus_prefix) != 0 ||
        name.compare(21, 1, "_") != 0 || name.compare(25, 4, "_00_") != 0 ||
        name.compare(33, 11, "_00_DEM.tif") != 0 || !cell_at(name, 22, 29, cell) ||
        tile_basename(cell) != name.substr(22, 3) + name.substr(29, 4)) {
        return false; // the cell's name as formed again: no S00 or W000
    }
    if (name.compare(19, 2, "10") == 0) {
        kind = TileKind::copernicus_glo30;
        return true;
    }
    if (name.compare(19, 2, "30") == 0) {
        kind = TileKind::copernicus_glo90;
        return true;
    }
    return false;
}

// An HGT tile's name as listed ("N45E007.hgt.gz", "N45/N45E007.hgt.gz"),
// by the one list of forms that the store looks for.
bool hgt_of_name(const std::string& listed, TileKind& kind, Cell& cell)
{
    const std::string basename = varnquery::tile_of_file_name(listed);
    if (basename.empty() || !cell_at(basename, 0, 3, cell)) {
        return false;
    }
    kind = TileKind::hgt;
    return true;
}

} // namespace

bool tile_of_name(const std::string& name, TileKind& kind, Cell& cell)
{
    if (copernicus_of_name(name, kind, cell) || hgt_of_name(name, kind, cell)) {
        return true;
    }
    // N45E007.tif, the cell's name as formed again (no S00 or W000).
    if (name.size() == basename_length + 4 && ends_with(name, ".tif") &&
        cell_at(name, 0, 3, cell) && tile_basename(cell) == name.substr(0, basename_length)) {
        kind = TileKind::geotiff;
        return true;
    }
    return false;
}

// A three-character folder can only be a latitude folder, since a Copernicus folder is the
// 44-character file name less ".tif", so 40 characters.
bool tile_of_name_in_folder(const std::string& folder, const std::string& name, TileKind& kind,
                            Cell& cell)
{
    if (folder.size() == 3) {
        return hgt_of_name(folder + "/" + name, kind, cell);
    }
    return name.size() == copernicus_length && folder + ".tif" == name &&
           copernicus_of_name(name, kind, cell);
}

std::string tiff_file_name(TileKind kind, Cell cell)
{
    const std::string basename = tile_basename(cell);
    if (kind != TileKind::copernicus_glo30 && kind != TileKind::copernicus_glo90) {
        return basename + ".tif";
    }
    // N45E007 -> N45_00_E007_00
    return std::string(copernicus_prefix) + (kind == TileKind::copernicus_glo30 ? "10_" : "30_") +
           basename.substr(0, 3) + "_00_" + basename.substr(3) + "_00_DEM.tif";
}

std::array<std::string, 2> tiff_candidates(const std::string& directory, TileKind kind, Cell cell)
{
    const std::string name = tiff_file_name(kind, cell);
    if (kind != TileKind::copernicus_glo30 && kind != TileKind::copernicus_glo90) {
        return {join_path(directory, name), std::string()};
    }
    // Dropping the four characters of ".tif" gives the folder, so the second path is
    // directory/X/X.tif.
    return {join_path(directory, name),
            join_path(join_path(directory, name.substr(0, name.size() - 4)), name)};
}

} // namespace varnquery::detail
