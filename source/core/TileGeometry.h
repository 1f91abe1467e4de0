#pragma once

// Where a point lies in the tiles, in one place for every reader of tiles
// (ElevationReader, TileStore and through them every front end), so that no
// two of them can answer a point differently.
//
// A cell is one degree, named after its south-west corner; its HGT tile of 1
// arc-second holds 3601 x 3601 samples, row 0 on the north edge, column 0 on
// the west edge, so edge rows and columns repeat in the neighbours. Where a
// point falls among the samples is the grid's rule (Grid.h); this is that
// rule for this one grid, as ElevationReader needs it.

#include "Grid.h"

#include <varnquery/ElevationReader.h>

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
constexpr int last_sample = samples_per_side - 1;
constexpr std::size_t samples_per_tile =
    static_cast<std::size_t>(samples_per_side) * samples_per_side;
constexpr std::int64_t tile_file_size = static_cast<std::int64_t>(samples_per_tile) * 2;
constexpr std::size_t tile_bytes = static_cast<std::size_t>(tile_file_size);
constexpr std::int16_t void_sample = -32768;
constexpr double no_data = ElevationReader::no_data;
constexpr std::size_t basename_length = 7;
// Cells of the world, numbered by cell_number.
constexpr int cell_count = 180 * 360;

// Latitude [-90, 90) and longitude [-180, 180); written so that NaN, for
// which every comparison is false, is refused too.
inline bool in_range(double latitude, double longitude)
{
    return latitude >= -90.0 && latitude < 90.0 && longitude >= -180.0 && longitude < 180.0;
}

// The south-west corner of a cell.
struct Cell {
    std::int32_t lat;
    std::int32_t lon;
};

inline Cell cell_of(double latitude, double longitude)
{
    return {static_cast<std::int32_t>(floor_in_range(latitude)),
            static_cast<std::int32_t>(floor_in_range(longitude))};
}

// The cell `north` cells north and `east` cells east of `home` (each -1, 0
// or +1), across the antimeridian; false past a pole, where there is none.
inline bool neighbour_cell(Cell home, int north, int east, Cell& neighbour)
{
    const std::int32_t lat = home.lat + north;
    if (lat < -90 || lat > 89) {
        return false;
    }
    neighbour = {lat, (home.lon + east + 540) % 360 - 180};
    return true;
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

// "00" to "99", two characters a number.
inline constexpr char digit_pairs[] = "0001020304050607080910111213141516171819"
                                      "2021222324252627282930313233343536373839"
                                      "4041424344454647484950515253545556575859"
                                      "6061626364656667686970717273747576777879"
                                      "8081828384858687888990919293949596979899";

inline std::uint32_t magnitude(std::int32_t value)
{
    return value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
}

// The cell's seven-character name, e.g. N45E007 or S01W001. Filled in place,
// since every query on a cached tile forms one: seven characters fit
// std::string's inline buffer, so there is no allocation.
inline std::string tile_basename(Cell cell)
{
    const std::uint32_t lat_abs = magnitude(cell.lat);
    const std::uint32_t lon_abs = magnitude(cell.lon);
    // In range the latitude has two digits and the longitude three.
    const char* const lat_digits = digit_pairs + 2 * (lat_abs % 100);
    const char* const lon_digits = digit_pairs + 2 * (lon_abs % 100);
    const char text[basename_length] = {
        cell.lat >= 0 ? 'N' : 'S',
        lat_digits[0],
        lat_digits[1],
        cell.lon >= 0 ? 'E' : 'W',
        static_cast<char>('0' + lon_abs / 100 % 10),
        lon_digits[0],
        lon_digits[1],
    };
    return std::string(text, basename_length);
}

static_assert(hgt_one_arc_second.rows.count == samples_per_side &&
                  hgt_one_arc_second.cols.count == samples_per_side,
              "the 1 arc-second grid is the tile format's");

// The point's position in its cell's 1 arc-second grid, in samples: rows
// from the north edge, columns from the west edge, each from 0 to 3600.
inline double grid_row(double latitude)
{
    return hgt_one_arc_second.row_position(latitude, floor_in_range(latitude));
}
inline double grid_col(double longitude)
{
    return hgt_one_arc_second.col_position(longitude, floor_in_range(longitude));
}

inline std::size_t index_of(std::int32_t row, std::int32_t col)
{
    return static_cast<std::size_t>(row) * samples_per_side + static_cast<std::size_t>(col);
}

// The index of the sample nearest to an in-range point in its cell's 1
// arc-second tile. Halfway cases go to the larger index: south for rows, east
// for columns.
inline std::size_t sample_index(double latitude, double longitude)
{
    return index_of(GridAxis::nearest_of_non_negative(grid_row(latitude)),
                    GridAxis::nearest_of_non_negative(grid_col(longitude)));
}

// A stored sample as an elevation: no_data for a void.
inline double sample_elevation(std::int16_t sample)
{
    return sample == void_sample ? no_data : static_cast<double>(sample);
}

// A sample that gives no elevation: a void, or a stored -999, which the
// no-data result cannot be told from.
inline bool is_no_data_sample(std::int16_t sample)
{
    return sample == void_sample || sample == -999;
}

} // namespace varnquery::detail
