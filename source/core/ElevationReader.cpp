#include <varnquery/ElevationReader.h>

#include "TileFormat.h"

#include <cstring>
#include <iostream>
#include <string>
#include <utility>

// A query on a cached tile runs as one straight piece of code: its steps are
// compiled into it, not called.
#if defined(__GNUC__) || defined(__clang__)
#define VARNQUERY_ONE_PIECE __attribute__((flatten))
#else
#define VARNQUERY_ONE_PIECE
#endif

namespace varnquery {

namespace detail {

namespace {

// Eight characters as a number, the first most significant: compilers make
// this one load and one byte swap.
std::uint64_t big_endian_word(const char* text) noexcept
{
    unsigned char b[8];
    std::memcpy(b, text, 8);
    return (std::uint64_t{b[0]} << 56) | (std::uint64_t{b[1]} << 48) | (std::uint64_t{b[2]} << 40) |
           (std::uint64_t{b[3]} << 32) | (std::uint64_t{b[4]} << 24) | (std::uint64_t{b[5]} << 16) |
           (std::uint64_t{b[6]} << 8) | std::uint64_t{b[7]};
}

} // namespace

// Byte-by-byte lexicographic order, as std::string's own, without a library
// call for the seven-character names a cache holds: such a name and its
// terminating NUL are compared as one 8-byte number. Defined here, beside the
// only code that looks names up, so that the lookups inline it.
bool TileNameLess::operator()(const std::string& left, const std::string& right) const noexcept
{
    if (left.size() != basename_length || right.size() != basename_length) {
        return left < right;
    }
    return big_endian_word(left.c_str()) < big_endian_word(right.c_str());
}

} // namespace detail

ElevationReader::ElevationReader(const std::string& hgt_directory) : hgt_dir_path_(hgt_directory) {}

std::string ElevationReader::get_tile_basename(double latitude, double longitude) const
{
    return detail::tile_basename(detail::cell_of(latitude, longitude));
}

bool ElevationReader::ensure_tile_is_loaded(const std::string& tile_basename)
{
    return tile_cache_.count(tile_basename) != 0 || load_tile(tile_basename);
}

VARNQUERY_ONE_PIECE double ElevationReader::get_elevation(double latitude, double longitude)
{
    if (!detail::in_range(latitude, longitude)) {
        return no_data;
    }

    const std::string basename = get_tile_basename(latitude, longitude);
    if (!ensure_tile_is_loaded(basename)) {
        std::cerr << detail::tile_warning(basename) << std::endl;
        return no_data;
    }
    const auto& data = tile_cache_.find(basename)->second;

    const std::size_t index = detail::sample_index(latitude, longitude);
    if (index >= data.size()) {
        return no_data;
    }
    return detail::sample_elevation(data[index]);
}

bool ElevationReader::load_tile(const std::string& tile_basename)
{
    detail::TileSamples tile_data;
    const detail::TileLoad load =
        detail::load_tile_file(detail::tile_file_path(hgt_dir_path_, tile_basename), tile_data);
    if (!load.loaded) {
        // The loader's own line, where the file is at fault; the query adds
        // the tile warning.
        const std::string line = detail::loader_line(load.problem);
        if (!line.empty()) {
            std::cerr << line << std::endl;
        }
        return false;
    }
    tile_cache_.emplace(tile_basename, std::move(tile_data));
    return true;
}

} // namespace varnquery
