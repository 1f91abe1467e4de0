#pragma once

// Synthetic geoid grids in PROJ's .gtx format, written by the tests that
// read them: big-endian header (south, west, latitude step, longitude step;
// rows, columns), then the values, southern row first.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace varnquery::test_support {

struct GtxHeader {
    double south = 0.0;
    double west = 0.0;
    double latitude_step = 1.0;
    double longitude_step = 1.0;
    std::int32_t rows = 0;
    std::int32_t cols = 0;
};

// The file's bytes; `values` may hold any number of them (a short or long
// grid), row-major from the southern row.
[[nodiscard]] std::vector<char> gtx_bytes(const GtxHeader& header,
                                          const std::vector<float>& values);
void write_gtx(const std::filesystem::path& file, const GtxHeader& header,
               const std::vector<float>& values);

// A grid over latitudes 40 to 50 and longitudes 0 to 10, one degree apart,
// whose N is 20 + latitude / 4 - longitude / 8 (exact in float): bilinear
// interpolation gives that plane everywhere in it.
[[nodiscard]] GtxHeader plane_grid_header();
[[nodiscard]] std::vector<float> plane_grid_values();
[[nodiscard]] constexpr double plane_undulation(double latitude, double longitude)
{
    return 20.0 + latitude / 4.0 - longitude / 8.0;
}

} // namespace varnquery::test_support
