#pragma once

// A dataset is a directory of one kind of tile, told from the names of its
// files:
//
//   SRTM HGT            N45E007.hgt and the forms it is distributed in
//                       (.hgt.gz, N45/N45E007.hgt.gz, .hgt.zip, .SRTMGL1.hgt.zip);
//   Copernicus GLO-30   Copernicus_DSM_COG_10_N45_00_E007_00_DEM.tif,
//   Copernicus GLO-90   Copernicus_DSM_COG_30_N45_00_E007_00_DEM.tif, each flat
//                       in the directory or in a folder of its own name;
//   GeoTIFF             N45E007.tif: any WGS 84 geographic grid over the cell.
//
// Heights are metres above the dataset's geoid: EGM96 for SRTM, EGM2008
// for Copernicus; a GeoTIFF dataset's datum is whatever its maker used.

#include <cstddef>
#include <stdexcept>
#include <string>

namespace varnquery {

enum class TileKind { hgt, copernicus_glo30, copernicus_glo90, geotiff };

// What a dataset is, for a front end to show.
struct DatasetDescription {
    TileKind kind = TileKind::hgt;
    std::string kind_name; // "SRTM HGT", "Copernicus GLO-30", "Copernicus GLO-90", "GeoTIFF"
    // Between rows, the one every tile has: told by a plain HGT tile's size,
    // an archive's gzip trailer or zip directory (not inflated), a Copernicus
    // tile's name and a GeoTIFF tile's tags. 0 where two tiles differ (1 and
    // 3 arc-second HGT in one directory) or where no tile tells one (a file
    // or archive of neither HGT size tells none).
    double spacing_arcsec = 0;
    std::string vertical_datum; // "EGM96", "EGM2008", or "" where the files do not say
    // Cells whose tile file is not empty; of a cell's forms, the one the
    // store reads (the first that exists) alone tells, here and for the spacing.
    std::size_t tile_count = 0;
    // Empty, or why the directory could not be listed ("cannot list DIR:
    // reason"): the rest then tells of no file.
    std::string listing_error;
};

// A directory that is not one dataset: it mixes kinds, or holds GeoTIFF
// tiles in a build that does not read them. what() says so, naming files.
class DatasetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether this build reads GeoTIFF tiles (libtiff; not in the Windows build).
[[nodiscard]] bool reads_geotiff();

// The kind of tile in `directory`, from the names there (and in its tile
// folders) alone. A directory with no tile, or none at all, is an SRTM HGT
// dataset of no tiles, whose every point gives a missing-tile warning.
// Throws DatasetError.
[[nodiscard]] TileKind dataset_kind(const std::string& directory);

// The same kind, and what the files tell besides: their size (one look at
// each), an HGT archive's few bytes that tell its data's size (its gzip
// trailer, or its zip directory), and for GeoTIFF tiles named by their cell
// the tags of each (one opening). Throws DatasetError.
[[nodiscard]] DatasetDescription describe_dataset(const std::string& directory);

[[nodiscard]] const char* kind_name(TileKind kind);
// The kind as a token for a program to read: "hgt", "copernicus_glo30",
// "copernicus_glo90" or "geotiff".
[[nodiscard]] const char* kind_id(TileKind kind);

} // namespace varnquery
