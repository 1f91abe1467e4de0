#pragma once

// libgeotiff, which reads a GeoTIFF's georeference, brings PROJ and its
// dependencies with it: about thirty shared libraries, whose loading costs
// every process about 11 ms at start. Where the build knows its shared
// object, it is opened the first time a GeoTIFF is read, so that processes
// on HGT tiles never pay for it.

#include <geotiff.h>
#include <xtiffio.h>

#include <string>

namespace varnquery::detail {

// The libgeotiff calls the store makes.
struct GeoTiffLibrary {
    decltype(&XTIFFInitialize) initialize = nullptr;
    decltype(&XTIFFClose) close = nullptr;
    decltype(&GTIFNewEx) open_keys = nullptr;
    decltype(&GTIFGetUserData) user_data = nullptr;
    decltype(&GTIFKeyGetSHORT) key_short = nullptr;
    decltype(&GTIFFree) free_keys = nullptr;
};

// The library, opened on the first call; null where it cannot be, with why
// in `error`. Thread-safe.
const GeoTiffLibrary* geotiff_library(std::string& error);

// Opens the shared object `file` and finds the calls in it; false, with
// why in `error`, where either fails.
bool open_geotiff_library(const char* file, GeoTiffLibrary& library, std::string& error);

} // namespace varnquery::detail
