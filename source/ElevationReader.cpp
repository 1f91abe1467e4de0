#include "ElevationReader.h"

#include <cmath>
#include <cstddef>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <utility>

#include <filesystem>
#include <system_error>

namespace varnquery {

namespace {

constexpr int samples_per_side = 3601;
constexpr std::size_t samples_per_tile =
    static_cast<std::size_t>(samples_per_side) * samples_per_side;
constexpr std::streamoff tile_file_size =
    static_cast<std::streamoff>(samples_per_tile * sizeof(std::int16_t));
constexpr std::int16_t void_sample = -32768;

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

} // namespace

ElevationReader::ElevationReader(const std::string& hgt_directory) : hgt_dir_path_(hgt_directory) {}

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
    const std::vector<std::int16_t>& data = tile_cache_.find(basename)->second;

    const double lat_fractional = latitude - std::floor(latitude);
    const double lon_fractional = longitude - std::floor(longitude);
    // std::round takes halfway cases away from zero: south for rows, east for columns.
    const auto row = static_cast<std::int32_t>(std::round((1.0 - lat_fractional) * 3600.0));
    const auto col = static_cast<std::int32_t>(std::round(lon_fractional * 3600.0));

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

std::string ElevationReader::get_tile_basename(double latitude, double longitude) const
{
    const auto lat_int = static_cast<std::int32_t>(std::floor(latitude));
    const auto lon_int = static_cast<std::int32_t>(std::floor(longitude));
    const char lat_char = lat_int >= 0 ? 'N' : 'S';
    const char lon_char = lon_int >= 0 ? 'E' : 'W';

    std::ostringstream name;
    name << lat_char << std::setfill('0') << std::setw(2) << std::abs(lat_int) << lon_char
         << std::setw(3) << std::abs(lon_int);
    return name.str();
}

bool ElevationReader::ensure_tile_is_loaded(const std::string& tile_basename)
{
    if (tile_cache_.count(tile_basename) != 0) {
        return true;
    }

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

    std::vector<std::int16_t> tile_data(samples_per_tile);
    file.read(reinterpret_cast<char*>(tile_data.data()), tile_file_size);
    if (!file) {
        std::cerr << "Error: Failed to read all data from " << file_path << std::endl;
        return false;
    }

    // Samples are stored big-endian; the cache holds them in host order.
#if !(defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
    for (std::int16_t& sample : tile_data) {
        sample = byteswap(sample);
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
