#pragma once

// The HGT tile format and the nearest-sample rule, in one place for every
// reader of tiles (ElevationReader, TileStore and through them every front
// end), so that no two of them can answer a point differently.
//
// A cell is one degree, named after its south-west corner; its tile holds
// 3601 x 3601 big-endian int16 samples, row 0 on the north edge, column 0 on
// the west edge, one arc-second apart; -32768 is a void.

#include <varnquery/detail/TileMemory.h>
#include <varnquery/detail/TileName.h>

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <string>

// Halfway cases decide between two samples, so every product below must be
// rounded to a 64-bit double before it is compared; x87 arithmetic keeps 80
// bits and picks the wrong sample (the i686 build uses SSE2 for this).
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "the nearest-sample rule needs 64-bit double arithmetic (on i686: -msse2 -mfpmath=sse)"
#endif

namespace varnquery::detail {

constexpr int samples_per_side = 3601;
constexpr std::size_t samples_per_tile =
    static_cast<std::size_t>(samples_per_side) * samples_per_side;
constexpr std::int64_t tile_file_size = static_cast<std::int64_t>(samples_per_tile) * 2;
constexpr std::int16_t void_sample = -32768;
constexpr double no_data = -999.0;
// Cells of the world, numbered by cell_number.
constexpr int cell_count = 180 * 360;

// Latitude [-90, 90) and longitude [-180, 180); written so that NaN, for
// which every comparison is false, is refused too.
inline bool in_range(double latitude, double longitude)
{
    return latitude >= -90.0 && latitude < 90.0 && longitude >= -180.0 && longitude < 180.0;
}

// Rounds a value >= 0 to the nearest integer, halfway cases upward (away from zero).
inline std::int32_t round_non_negative(double value)
{
    const auto whole = static_cast<std::int32_t>(value);
    return value - whole >= 0.5 ? whole + 1 : whole;
}

// 0 to cell_count - 1, row by row from the south-west corner of the world.
inline int cell_number(Cell cell)
{
    return (cell.lat + 90) * 360 + (cell.lon + 180);
}

inline Cell cell_from_number(int number)
{
    return {number / 360 - 90, number % 360 - 180};
}

// The index of the sample nearest to an in-range point in its cell's tile.
// Halfway cases go to the larger index: south for rows, east for columns.
inline std::size_t sample_index(double latitude, double longitude)
{
    const double lat_fractional = latitude - floor_in_range(latitude);
    const double lon_fractional = longitude - floor_in_range(longitude);
    const std::int32_t row = round_non_negative((1.0 - lat_fractional) * 3600.0);
    const std::int32_t col = round_non_negative(lon_fractional * 3600.0);
    return static_cast<std::size_t>(row) * samples_per_side + static_cast<std::size_t>(col);
}

// A stored sample as an elevation: no_data for a void.
inline double sample_elevation(std::int16_t sample)
{
    return sample == void_sample ? no_data : static_cast<double>(sample);
}

// The directory, a separator and the tile's file name. The separator is "/",
// which POSIX and Windows both take, except after a Windows "\\?\" prefix,
// which turns off the translation of "/" and takes "\" only.
std::string tile_file_path(const std::string& directory, const std::string& basename);

// "Warning: Tile file for N45E007.hgt not found or is invalid."
std::string tile_warning(const std::string& basename);

struct TileLoad {
    bool loaded = false;
    // The loader's own line when the file is at fault (wrong size, short
    // read), without a line end; empty when it is merely absent.
    std::string message;
};

// Opens, checks and reads one tile file into `samples` (host byte order).
// Only a regular file is read, and the open can never block: a FIFO or
// device at the path is refused like a missing file. Throws std::bad_alloc
// when the samples find no memory; `samples` is then untouched.
TileLoad load_tile_file(const std::string& file_path, TileSamples& samples);

} // namespace varnquery::detail
