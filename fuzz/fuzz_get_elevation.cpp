// Fuzzes get_elevation over every bit pattern of two doubles (16 bytes of
// input: latitude then longitude, host order). A few tiles around the origin
// and the corners of the world are present; each answer must be -999 or a
// sample of the covering tile within half a sample of the point.

#include "FuzzTiles.h"
#include <varnquery/ElevationReader.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

namespace {

using namespace varnquery::test_support;

// South-west corners of the cells whose tiles exist, each with its own
// pattern (its number in this list), so an answer from the wrong tile shows.
const std::vector<std::pair<int, int>> present = {
    {0, 0}, {-1, -1}, {-1, 0}, {0, -1}, {45, 7}, {-90, -180}, {-90, 179}, {89, -180}, {89, 179},
};

// The pattern number of the cell's tile, or -1 when it has none.
int tile_number(int lat, int lon)
{
    for (std::size_t i = 0; i < present.size(); ++i) {
        if (present[i] == std::make_pair(lat, lon)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::unique_ptr<varnquery::fuzzing::FuzzTiles> tiles;
std::unique_ptr<varnquery::ElevationReader> reader;
std::ostringstream warnings;

std::string tile_name(int lat, int lon)
{
    char name[16];
    std::snprintf(name, sizeof name, "%c%02d%c%03d.hgt", lat >= 0 ? 'N' : 'S', std::abs(lat),
                  lon >= 0 ? 'E' : 'W', std::abs(lon));
    return name;
}

void require(bool condition, const char* what, double lat, double lon, double result)
{
    if (!condition) {
        std::fprintf(stderr, "violated: %s at %.17g, %.17g (got %.17g)\n", what, lat, lon, result);
        std::abort();
    }
}

// True when some sample within half a sample spacing of the point, measured
// from the cell's north-west corner, holds the value.
bool near_sample_holds(int tile, double rows_south, double cols_east, double value)
{
    for (double row : {std::floor(rows_south), std::ceil(rows_south)}) {
        for (double col : {std::floor(cols_east), std::ceil(cols_east)}) {
            if (row < 0 || row > 3600 || col < 0 || col > 3600) {
                continue;
            }
            const double slack = 0.5 + 1e-9;
            if (std::fabs(row - rows_south) <= slack && std::fabs(col - cols_east) <= slack &&
                pattern_sample(static_cast<int>(row), static_cast<int>(col), tile) == value) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tiles = std::make_unique<varnquery::fuzzing::FuzzTiles>([](const std::filesystem::path& dir) {
        for (const auto& [lat, lon] : present) {
            write_tile(dir / tile_name(lat, lon), pattern_tile(tile_number(lat, lon)));
        }
    });
    reader = std::make_unique<varnquery::ElevationReader>(tiles->str());
    std::cerr.rdbuf(warnings.rdbuf()); // missing tiles are the common case
    std::atexit([] {
        reader.reset();
        tiles.reset();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 * sizeof(double)) {
        return 0;
    }
    double lat = 0.0;
    double lon = 0.0;
    std::memcpy(&lat, data, sizeof lat);
    std::memcpy(&lon, data + sizeof lat, sizeof lon);
    warnings.str("");

    const double result = reader->get_elevation(lat, lon);
    const bool in_range = lat >= -90.0 && lat < 90.0 && lon >= -180.0 && lon < 180.0;
    if (!in_range) {
        require(result == -999.0 && warnings.str().empty(), "out of range is silent no data", lat,
                lon, result);
        return 0;
    }
    const double cell_lat = std::floor(lat);
    const double cell_lon = std::floor(lon);
    const int tile = tile_number(static_cast<int>(cell_lat), static_cast<int>(cell_lon));
    if (tile < 0) {
        require(result == -999.0 && !warnings.str().empty(), "missing tile warns", lat, lon,
                result);
        return 0;
    }
    require(warnings.str().empty(), "a present tile loads silently", lat, lon, result);
    require(
        near_sample_holds(tile, (cell_lat + 1.0 - lat) * 3600.0, (lon - cell_lon) * 3600.0, result),
        "the nearest sample of the covering tile", lat, lon, result);
    return 0;
}
