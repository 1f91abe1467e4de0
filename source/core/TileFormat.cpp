/*
 * Maps cell names to file paths and back, loads uncompressed HGT samples in host byte order, and
 * words the warnings for tiles that fail. tile_candidates and tile_of_file_name both walk
 * tile_forms, so an entry there affects the paths tried and the names recognised alike. A load
 * settles the grid from the file size first, then read_hgt_samples reads and swaps the samples and
 * hands them over only on success. A failure travels as the TileProblem in a TileLoad, which
 * loader_line and warning_lines can turn into text.
 */
#include "TileFormat.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace varnquery::detail {

namespace {

// The work is done unsigned so that the right shift brings in no sign bits. For 0x12F0 the halves
// combine to 0x12F012, and the cast to 16 bits keeps 0xF012.
std::int16_t byteswap(std::int16_t value)
{
    const auto u_value = static_cast<std::uint16_t>(value);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((u_value >> 8) | (u_value << 8)));
}

bool has_long_path_prefix(const std::string& directory)
{
#ifdef _WIN32
    return directory.compare(0, 4, "\\\\?\\") == 0;
#else
    (void)directory;
    return false;
#endif
}

} // namespace

// The swap is its own inverse, so running it twice over the same samples restores file order. A
// compiler that does not define __BYTE_ORDER__ is taken to be little-endian.
void to_host_order(std::int16_t* data, std::size_t count)
{
#if !(defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
    // The fixed-length inner loop lets compilers vectorise the pass even at
    // -O2 (SSE2 on i686 too).
    constexpr std::size_t block = 16;
    std::size_t i = 0;
    for (; i + block <= count; i += block) {
        for (std::size_t j = 0; j < block; ++j) {
            data[i + j] = byteswap(data[i + j]);
        }
    }
    // What does not fill a block is done singly: of 40 samples, the blocks cover 32 and this loop
    // the last 8.
    for (; i < count; ++i) {
        data[i] = byteswap(data[i]);
    }
#else
    (void)data;
    (void)count;
#endif
}

std::string join_path(const std::string& directory, const std::string& name)
{
    if (has_long_path_prefix(directory)) {
        return !directory.empty() && directory.back() == '\\' ? directory + name
                                                              : directory + "\\" + name;
    }
    return directory + "/" + name;
}

std::string tile_file_path(const std::string& directory, const std::string& basename)
{
    return join_path(directory, basename + ".hgt");
}

std::array<TileCandidate, candidate_count> tile_candidates(const std::string& directory,
                                                           const std::string& basename)
{
    // The first three characters name the folder: N45E007 lies in N45. The folder's closing
    // separator must follow the same rule as join_path, since a prefixed Windows path does not
    // accept "/".
    const std::string latitude_folder = join_path(directory, basename.substr(0, 3)) +
                                        (has_long_path_prefix(directory) ? "\\" : "/");
    std::array<TileCandidate, candidate_count> candidates;
    for (std::size_t i = 0; i < candidate_count; ++i) {
        const TileForm& form = tile_forms[i];
        candidates[i] = {form.in_latitude_folder ? latitude_folder + basename + form.suffix
                                                 : join_path(directory, basename + form.suffix),
                         form.container};
    }
    return candidates;
}

// `none` is no problem at all, yet it shares the result of `missing`, so callers test for an error
// before converting it. Without a default label, compilers can warn when a new FileError is not
// handled.
TileProblem::Kind problem_kind(FileError error)
{
    switch (error) {
    case FileError::none:
    case FileError::missing:
        break;
    case FileError::unreadable:
        return TileProblem::Kind::unreadable;
    case FileError::not_a_file:
        return TileProblem::Kind::not_a_file;
    case FileError::unavailable:
        return TileProblem::Kind::unavailable;
    case FileError::failed:
        return TileProblem::Kind::read_failed;
    }
    return TileProblem::Kind::missing;
}

std::string loader_line(const TileProblem& problem)
{
    switch (problem.kind) {
    // A negative size stands for a length known only to exceed the expected one, so the text says
    // "more than" instead of printing the number.
    case TileProblem::Kind::wrong_size:
        return "Warning: Invalid file size for " + problem.path + ". Expected " +
               std::to_string(tile_file_size) + " bytes, but got " +
               (problem.size < 0 ? "more than " + std::to_string(tile_file_size)
                                 : std::to_string(problem.size)) +
               " bytes.";
    case TileProblem::Kind::read_failed:
        return "Error: Failed to read all data from " + problem.path;
    case TileProblem::Kind::invalid:
        return "Warning: " + problem.path + " is not a usable tile: " + problem.reason + ".";
    case TileProblem::Kind::missing:
    case TileProblem::Kind::unreadable:
    case TileProblem::Kind::not_a_file:
    case TileProblem::Kind::unavailable:
        break;
    }
    return {};
}

std::string tile_warning(const std::string& basename)
{
    return "Warning: Tile file for " + basename + ".hgt not found or is invalid.";
}

namespace {

// The whole file, of the size `grid` holds, read at once into host order.
TileLoad read_hgt_samples(TileFile& file, const std::string& path, const Grid& grid,
                          TileSamples& samples)
{
    // Reading goes into a local buffer, so a failed allocation or a short read leaves the caller's
    // samples as they were. Each sample takes 2 bytes, hence the doubled count.
    TileSamples tile_data(grid.samples());
    const FileError error =
        file.read_exactly(reinterpret_cast<char*>(tile_data.data()), tile_data.size() * 2);
    if (error != FileError::none) {
        return failed_load(problem_kind(error), path);
    }
    to_host_order(tile_data.data(), tile_data.size());
    samples = std::move(tile_data);
    TileLoad load;
    load.loaded = true;
    load.grid = grid;
    return load;
}

} // namespace

TileLoad load_plain_tile(TileFile& file, const std::string& path, TileSamples& samples)
{
    const std::int64_t file_size = file.size();
    if (file_size < 0) {
        return failed_load(TileProblem::Kind::unreadable, path);
    }
    // Only the 1 arc-second size passes, which is why the grid below can be fixed. A file that
    // shrinks after this check is still caught, as read_exactly then comes up short.
    if (file_size != tile_file_size) {
        return failed_load(TileProblem::Kind::wrong_size, path, file_size);
    }
    return read_hgt_samples(file, path, hgt_one_arc_second, samples);
}

bool grid_of_hgt_size(std::int64_t bytes, Grid& grid)
{
    // Two bytes per sample and no header make the size decisive: 1201 x 1201 x 2 is 2,884,802. For
    // any other size `grid` is left unchanged.
    for (const Grid& candidate : {hgt_one_arc_second, hgt_three_arc_seconds}) {
        if (bytes == static_cast<std::int64_t>(candidate.samples() * 2)) {
            grid = candidate;
            return true;
        }
    }
    return false;
}

TileLoad load_hgt_tile(TileFile& file, const std::string& path, TileSamples& samples)
{
    const std::int64_t file_size = file.size();
    Grid grid;
    // A negative size means that the size could not be told, not that it is wrong, so it is kept
    // out of this test and reported as unreadable below.
    if (file_size >= 0 && !grid_of_hgt_size(file_size, grid)) {
        return failed_load(TileProblem::Kind::wrong_size, path, file_size);
    }
    if (file_size < 0) {
        return failed_load(TileProblem::Kind::unreadable, path);
    }
    return read_hgt_samples(file, path, grid, samples);
}

TileLoad load_tile_file(const std::string& path, TileSamples& samples)
{
    TileFile file(path);
    if (file.open_error() != FileError::none) {
        return failed_load(problem_kind(file.open_error()), path);
    }
    return load_plain_tile(file, path, samples);
}

} // namespace varnquery::detail

namespace varnquery {

std::string tile_of_file_name(std::string_view name)
{
    using namespace detail;
    for (const TileForm& form : tile_forms) {
        const std::string_view suffix = form.suffix;
        const std::size_t folder = form.in_latitude_folder ? 4 : 0; // "N45/"
        // The exact length is compared first, which keeps the substr calls in range and the forms
        // apart: a .SRTMGL1.hgt.zip name also ends in .hgt.zip but is too long for that form.
        if (name.size() != folder + basename_length + suffix.size() ||
            name.substr(folder + basename_length) != suffix) {
            continue;
        }
        const std::string_view basename = name.substr(folder, basename_length);
        // The folder must agree with the tile inside it: N45/N45E007.hgt.gz passes,
        // N46/N45E007.hgt.gz does not.
        if (folder != 0 && (name.substr(0, 3) != basename.substr(0, 3) || name[3] != '/')) {
            continue;
        }
        // The name read as a cell, then formed again: only a cell of the
        // world gives back the same name.
        const auto digits = [&basename](std::size_t from, std::size_t count) {
            int value = 0;
            for (std::size_t i = from; i < from + count; ++i) {
                if (basename[i] < '0' || basename[i] > '9') {
                    return -1;
                }
                value = value * 10 + (basename[i] - '0');
            }
            return value;
        };
        const int latitude = digits(1, 2);
        const int longitude = digits(4, 3);
        if (latitude < 0 || longitude < 0) {
            continue;
        }
        // Any letter other than S or W counts as positive here, and S00 gives the same latitude as
        // N00. Comparing with the name formed again settles both, as one cell has one name. The
        // range takes latitudes from S90 to N89 and longitudes from W180 to E179.
        const Cell cell{basename[0] == 'S' ? -latitude : latitude,
                        basename[3] == 'W' ? -longitude : longitude};
        if (cell.lat >= -90 && cell.lat < 90 && cell.lon >= -180 && cell.lon < 180 &&
            tile_basename(cell) == basename) {
            return std::string(basename);
        }
    }
    return {};
}

std::string warning_lines(const TileProblem& problem)
{
    // Empty for kinds such as missing, in which case the result is a single line; otherwise the
    // loader's line comes first and the general one second.
    const std::string own = detail::loader_line(problem);
    // A GeoTIFF tile is named by its file; an HGT tile by the plain file's name.
    const std::string& path = problem.path;
    const bool tiff = path.size() > 4 && path.compare(path.size() - 4, 4, ".tif") == 0;
    // Only the part after the last separator is shown. With no separator, find_last_of gives npos,
    // and adding 1 wraps to 0, so the whole path is used.
    const std::string line = tiff ? "Warning: Tile file for " +
                                        path.substr(path.find_last_of("/\\") + 1) +
                                        " not found or is invalid."
                                  : detail::tile_warning(problem.tile);
    return (own.empty() ? own : own + "\n") + line + "\n";
}

} // namespace varnquery
