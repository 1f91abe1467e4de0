#include "TileCheck.h"

#include "Inflater.h"

#include <geotiff.h>
#include <geovalues.h>
#include <tiffio.h>
#include <xtiffio.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <sstream>
#include <vector>

namespace varnquery::fetch {
namespace {

// A 3-arc-second tile: 1201 x 1201 samples. The store's own constant, once
// it reads such tiles, is to replace this one.
constexpr std::uint64_t coarse_tile_bytes = 1201u * 1201u * 2u;

std::string check_hgt_gzip(const std::string& path)
{
    detail::TileFile file(path);
    if (file.open_error() != detail::FileError::none) {
        return "it cannot be opened";
    }
    std::vector<unsigned char> out(detail::tile_bytes);
    detail::Inflater inflater(16 + MAX_WBITS); // gzip only
    bool trailing = false;
    switch (
        inflater.run(file, -1, static_cast<std::uint64_t>(-1), out.data(), out.size(), trailing)) {
    case detail::Inflater::Outcome::too_long:
        return "it inflates to more than 25934402 bytes";
    case detail::Inflater::Outcome::corrupt:
        return "it is not a whole gzip file";
    case detail::Inflater::Outcome::read_error:
        return "it cannot be read";
    case detail::Inflater::Outcome::complete:
        break;
    }
    if (trailing) {
        return "it holds more than one gzip member";
    }
    if (inflater.produced() != detail::tile_bytes && inflater.produced() != coarse_tile_bytes) {
        return "it inflates to " + std::to_string(inflater.produced()) +
               " bytes, not 25934402 or 2884802";
    }
    return {};
}

// libtiff's last error, instead of its printing to standard error.
thread_local std::string tiff_error;

__attribute__((format(printf, 2, 0))) void record_tiff_error(const char*, const char* format,
                                                             va_list arguments)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    tiff_error = text;
}

struct TiffCloser {
    void operator()(TIFF* tiff) const { XTIFFClose(tiff); }
};
struct GtifCloser {
    void operator()(GTIF* gtif) const { GTIFFree(gtif); }
};

// Every block of the image, decoded: a truncated or corrupt body fails here.
bool every_block_decodes(TIFF* tiff)
{
    const bool tiled = TIFFIsTiled(tiff) != 0;
    const tmsize_t block_size = tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff);
    const uint32_t blocks = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    if (block_size <= 0 || block_size > (tmsize_t{1} << 28)) {
        return false;
    }
    std::vector<unsigned char> buffer(static_cast<std::size_t>(block_size));
    for (uint32_t block = 0; block < blocks; ++block) {
        const tmsize_t got = tiled ? TIFFReadEncodedTile(tiff, block, buffer.data(), block_size)
                                   : TIFFReadEncodedStrip(tiff, block, buffer.data(), block_size);
        if (got < 0) {
            return false;
        }
    }
    return true;
}

std::string check_geotiff(const std::string& path, detail::Cell cell)
{
    // The same handlers every time: setting them again from another
    // check's thread changes nothing.
    static const bool handlers_set = [] {
        TIFFSetErrorHandler(record_tiff_error);
        TIFFSetWarningHandler(nullptr);
        return true;
    }();
    (void)handlers_set;
    tiff_error.clear();
    const std::unique_ptr<TIFF, TiffCloser> tiff(XTIFFOpen(path.c_str(), "r"));
    if (!tiff) {
        return "it is not a TIFF file (" + tiff_error + ")";
    }
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bands = 1;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &bands);
    if (bands != 1) {
        return "it has " + std::to_string(bands) + " bands, not one";
    }
    if (width == 0 || height == 0) {
        return "it has no samples";
    }
    const std::unique_ptr<GTIF, GtifCloser> gtif(GTIFNew(tiff.get()));
    unsigned short model = 0;
    if (!gtif || GTIFKeyGetSHORT(gtif.get(), GTModelTypeGeoKey, &model, 0, 1) != 1 ||
        model != ModelTypeGeographic) {
        return "it is not a geographic raster";
    }
    unsigned short raster_type = RasterPixelIsArea;
    (void)GTIFKeyGetSHORT(gtif.get(), GTRasterTypeGeoKey, &raster_type, 0, 1);
    uint16_t count = 0;
    double* scale = nullptr;
    double* tie = nullptr;
    if (TIFFGetField(tiff.get(), TIFFTAG_GEOPIXELSCALE, &count, &scale) != 1 || count < 2 ||
        !(scale[0] > 0.0) || !(scale[1] > 0.0)) {
        return "it has no pixel scale";
    }
    const double step_x = scale[0];
    const double step_y = scale[1];
    if (TIFFGetField(tiff.get(), TIFFTAG_GEOTIEPOINTS, &count, &tie) != 1 || count < 6) {
        return "it has no tie point";
    }
    // The outer edges of the samples' areas.
    double west = tie[3] - tie[0] * step_x;
    double north = tie[4] + tie[1] * step_y;
    if (raster_type == RasterPixelIsPoint) {
        west -= step_x / 2;
        north += step_y / 2;
    }
    const double east = west + width * step_x;
    const double south = north - height * step_y;
    const bool holds_cell =
        std::fabs(west - cell.lon) <= step_x && std::fabs(east - (cell.lon + 1)) <= step_x &&
        std::fabs(north - (cell.lat + 1)) <= step_y && std::fabs(south - cell.lat) <= step_y;
    if (!holds_cell) {
        std::ostringstream text;
        text << "it covers longitudes " << west << " to " << east << " and latitudes " << south
             << " to " << north << ", not the cell " << detail::tile_basename(cell);
        return text.str();
    }
    if (!every_block_decodes(tiff.get())) {
        return "its samples cannot be read (" + tiff_error + ")";
    }
    return {};
}

} // namespace

std::string check_downloaded_tile(TileKind kind, const std::string& path, detail::Cell cell)
{
    return kind == TileKind::hgt_gzip ? check_hgt_gzip(path) : check_geotiff(path, cell);
}

} // namespace varnquery::fetch
