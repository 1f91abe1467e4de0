#include "ElevationReader.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>

namespace varnquery {

namespace {

constexpr int samples_per_side = 3601;
constexpr std::size_t samples_per_tile =
    static_cast<std::size_t>(samples_per_side) * samples_per_side;
constexpr std::streamoff tile_file_size =
    static_cast<std::streamoff>(samples_per_tile * sizeof(std::int16_t));
constexpr std::int16_t void_sample = -32768;
constexpr std::size_t basename_length = 7;

// Opening a FIFO blocks until a writer appears, and a directory or device is
// no tile either, so only regular files (symlinks followed) are opened.
// Windows has no such files under a tile's name that opening would hang on.
bool names_regular_file(const std::string& path)
{
#ifdef _WIN32
    (void)path;
    return true;
#else
    std::error_code error;
    return std::filesystem::is_regular_file(std::filesystem::status(path, error));
#endif
}

// On Windows the path is UTF-8 and is opened through its UTF-16 form, so that
// names outside the ANSI code page work; elsewhere the bytes are the name.
bool open_for_reading(const std::string& path, std::ifstream& file)
{
#ifdef _WIN32
    try {
        file.open(std::filesystem::u8path(path), std::ios::binary);
    } catch (const std::system_error&) {
        return false; // not valid UTF-8: no such file can exist
    }
#else
    file.open(path, std::ios::binary);
#endif
    return file.is_open();
}

// floor and round for what a query meets (finite, well within 32-bit
// integers): integer conversion instead of library calls on the hot path.
// Both are exact there: the conversions and the subtraction lose nothing.
double floor_in_range(double value)
{
    const double truncated = static_cast<double>(static_cast<std::int32_t>(value));
    return truncated > value ? truncated - 1.0 : truncated;
}

// Rounds a value >= 0 to the nearest integer, halfway cases upward (away from zero).
std::int32_t round_non_negative(double value)
{
    const auto whole = static_cast<std::int32_t>(value);
    return value - whole >= 0.5 ? whole + 1 : whole;
}

// "00" to "99", two characters a number.
constexpr char digit_pairs[] = "0001020304050607080910111213141516171819"
                               "2021222324252627282930313233343536373839"
                               "4041424344454647484950515253545556575859"
                               "6061626364656667686970717273747576777879"
                               "8081828384858687888990919293949596979899";

std::uint32_t magnitude(std::int32_t value)
{
    return value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
}

} // namespace

ElevationReader::ElevationReader(const std::string& hgt_directory) : hgt_dir_path_(hgt_directory) {}

inline std::string ElevationReader::get_tile_basename(double latitude, double longitude) const
{
    const auto lat_int = static_cast<std::int32_t>(floor_in_range(latitude));
    const auto lon_int = static_cast<std::int32_t>(floor_in_range(longitude));
    const std::uint32_t lat_abs = magnitude(lat_int);
    const std::uint32_t lon_abs = magnitude(lon_int);
    const char* const lat_digits = digit_pairs + 2 * lat_abs;
    const char* const lon_digits = digit_pairs + 2 * (lon_abs % 100);

    // Seven characters, filled in place: they fit std::string's inline
    // buffer, so no allocation. Callers pass range-checked coordinates, so
    // the latitude has two digits and the longitude three.
    const char text[basename_length] = {
        lat_int >= 0 ? 'N' : 'S',
        lat_digits[0],
        lat_digits[1],
        lon_int >= 0 ? 'E' : 'W',
        static_cast<char>('0' + lon_abs / 100),
        lon_digits[0],
        lon_digits[1],
    };
    return std::string(text, basename_length);
}

inline bool ElevationReader::ensure_tile_is_loaded(const std::string& tile_basename)
{
    if (tile_cache_.count(tile_basename) != 0) {
        return true;
    }
    return load_tile(tile_basename);
}

double ElevationReader::get_elevation(double latitude, double longitude)
{
    // Written so that NaN, for which every comparison is false, is refused too.
    if (!(latitude >= -90.0 && latitude < 90.0)) {
        return no_data;
    }
    if (!(longitude >= -180.0 && longitude < 180.0)) {
        return no_data;
    }

    const std::string basename = get_tile_basename(latitude, longitude);
    if (!ensure_tile_is_loaded(basename)) {
        std::cerr << "Warning: Tile file for " << basename << ".hgt not found or is invalid."
                  << std::endl;
        return no_data;
    }
    const auto& data = tile_cache_.find(basename)->second;

    const double lat_fractional = latitude - floor_in_range(latitude);
    const double lon_fractional = longitude - floor_in_range(longitude);
    // Halfway cases go to the larger index: south for rows, east for columns.
    const std::int32_t row = round_non_negative((1.0 - lat_fractional) * 3600.0);
    const std::int32_t col = round_non_negative(lon_fractional * 3600.0);

    const auto index =
        static_cast<std::size_t>(row) * samples_per_side + static_cast<std::size_t>(col);
    if (index >= data.size()) {
        return no_data;
    }
    const std::int16_t elevation = data[index];
    if (elevation == void_sample) {
        return no_data;
    }
    return static_cast<double>(elevation);
}

bool ElevationReader::load_tile(const std::string& tile_basename)
{
    const std::string file_path = hgt_dir_path_ + "/" + tile_basename + ".hgt";
    if (!names_regular_file(file_path)) {
        return false;
    }
    std::ifstream file;
    if (!open_for_reading(file_path, file)) {
        return false;
    }

    file.seekg(0, std::ios::end);
    const std::streamoff file_size = file.tellg();
    file.seekg(0, std::ios::beg);
    if (file_size < 0 || !file) {
        return false;
    }
    if (file_size != tile_file_size) {
        std::cerr << "Warning: Invalid file size for " << file_path << ". Expected "
                  << tile_file_size << " bytes, but got " << file_size << " bytes." << std::endl;
        return false;
    }

    TileSamples tile_data(samples_per_tile);
    file.read(reinterpret_cast<char*>(tile_data.data()), tile_file_size);
    if (!file) {
        std::cerr << "Error: Failed to read all data from " << file_path << std::endl;
        return false;
    }

    // Samples are stored big-endian; the cache holds them in host order. The
    // fixed-length inner loop lets compilers vectorise the pass even at -O2.
#if !(defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
    constexpr std::size_t block = 16;
    std::int16_t* samples = tile_data.data();
    std::size_t i = 0;
    for (; i + block <= samples_per_tile; i += block) {
        for (std::size_t j = 0; j < block; ++j) {
            samples[i + j] = byteswap(samples[i + j]);
        }
    }
    for (; i < samples_per_tile; ++i) {
        samples[i] = byteswap(samples[i]);
    }
#endif

    tile_cache_.emplace(tile_basename, std::move(tile_data));
    return true;
}

std::int16_t ElevationReader::byteswap(std::int16_t value) const
{
    const auto u_value = static_cast<std::uint16_t>(value);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((u_value >> 8) | (u_value << 8)));
}

} // namespace varnquery
