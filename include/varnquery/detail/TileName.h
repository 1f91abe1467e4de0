#pragma once

// Implementation detail of the varnquery library, not part of its interface:
// which one-degree cell a point lies in and the name of its tile, defined
// here so that a query on a cached tile forms the name without a call.

#include <cstddef>
#include <cstdint>
#include <string>

namespace varnquery::detail {

constexpr std::size_t basename_length = 7;

// floor for what a query meets (finite, well within 32-bit integers): an
// integer conversion instead of a library call on the hot path, exact there.
inline double floor_in_range(double value)
{
    const double truncated = static_cast<double>(static_cast<std::int32_t>(value));
    return truncated > value ? truncated - 1.0 : truncated;
}

// The south-west corner of the cell of an in-range point.
struct Cell {
    std::int32_t lat;
    std::int32_t lon;
};

inline Cell cell_of(double latitude, double longitude)
{
    return {static_cast<std::int32_t>(floor_in_range(latitude)),
            static_cast<std::int32_t>(floor_in_range(longitude))};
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

// The cell's seven-character name, e.g. N45E007 or S01W001. Inline and
// filled in place, since every query on a cached tile forms one: seven
// characters fit std::string's inline buffer, so there is no allocation.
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

} // namespace varnquery::detail
