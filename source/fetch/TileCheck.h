#pragma once

// The check a downloaded file passes before it is renamed into place, so
// that no reader ever takes a tile that is short, corrupt or another cell's.

#include "Dataset.h"

#include <string>

namespace varnquery::fetch {

// An empty string when the file at `path` is a whole tile of that kind for
// `cell`; else why it is not.
//
// hgt_gzip: one gzip member that inflates, through the library's own
// inflater, to exactly one tile of 1 or 3 arc-seconds (25,934,402 or
// 2,884,802 bytes); an HGT file says nothing of its cell.
// geotiff: a TIFF, every block of which decodes, with one band and a
// geographic georeference whose grid covers `cell` to within a sample.
// This is checked with libtiff and libgeotiff here; once the store reads
// GeoTIFF tiles, the check is to be its reader's.
// Safe to call from several threads at once.
[[nodiscard]] std::string check_downloaded_tile(TileKind kind, const std::string& path,
                                                detail::Cell cell);

// An empty string when files of that kind can be checked here; else why not
// (the GeoTIFF check needs libgeotiff, which the store opens on demand), so
// that nothing is fetched only to be thrown away.
[[nodiscard]] std::string check_unavailable(TileKind kind);

} // namespace varnquery::fetch
