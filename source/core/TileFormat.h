#pragma once

// The HGT tile file: its name and path, and reading one into memory in host
// byte order, with the checks every reader of tiles applies.

#include "TileFile.h"
#include "TileGeometry.h"
#include "TileMemory.h"

#include <varnquery/TileNames.h>
#include <varnquery/TileProblem.h>

#include <array>
#include <string>

namespace varnquery::detail {

// The directory, a separator and a name below it. The separator is "/",
// which POSIX and Windows both take, except after a Windows "\\?\" prefix,
// which turns off the translation of "/" and takes "\" only; such a
// directory given with a trailing "\" is not given a second one, since a
// "\\?\" path does not collapse doubled separators either.
std::string join_path(const std::string& directory, const std::string& name);

// The plain tile file: DIR/N45E007.hgt.
std::string tile_file_path(const std::string& directory, const std::string& basename);

// The forms a tile file may take, in the order they are looked for: the
// one list that both the paths to look at and the names in a listing
// (varnquery::tile_of_file_name) come from.
enum class Container { plain, gzip, zip };
struct TileForm {
    bool in_latitude_folder; // DIR/N45/
    const char* suffix;      // after the cell's name
    Container container;
};
constexpr std::size_t candidate_count = 6;
constexpr TileForm tile_forms[candidate_count] = {
    {false, ".hgt", Container::plain},           {false, ".hgt.gz", Container::gzip},
    {true, ".hgt.gz", Container::gzip},          {false, ".hgt.zip", Container::zip},
    {false, ".SRTMGL1.hgt.zip", Container::zip}, {false, ".SRTMGL3.hgt.zip", Container::zip},
};
struct TileCandidate {
    std::string path;
    Container container;
};
// DIR/N45E007.hgt, DIR/N45E007.hgt.gz, DIR/N45/N45E007.hgt.gz,
// DIR/N45E007.hgt.zip, DIR/N45E007.SRTMGL1.hgt.zip, DIR/N45E007.SRTMGL3.hgt.zip.
std::array<TileCandidate, candidate_count> tile_candidates(const std::string& directory,
                                                           const std::string& basename);

// The problem kind an opening or reading error stands for.
TileProblem::Kind problem_kind(FileError error);

// The loader's own line for a problem the file is at fault for, without a
// line end: the size line or the read line; empty for the other kinds.
std::string loader_line(const TileProblem& problem);

// "Warning: Tile file for N45E007.hgt not found or is invalid."
std::string tile_warning(const std::string& basename);

struct TileLoad {
    bool loaded = false;
    TileProblem problem;            // when not loaded; its `tile` is left to the caller
    Grid grid = hgt_one_arc_second; // when loaded: the tile's, from its size
};

// The store's HGT tiles: 1 arc-second (25,934,402 bytes) or 3 arc-seconds
// (1201 x 1201 samples, 2,884,802 bytes); the size tells which. False for
// any other size. ElevationReader reads the first only.
bool grid_of_hgt_size(std::int64_t bytes, Grid& grid);

// Checks and reads an open plain tile file of either spacing into
// `samples` (host byte order), as the store reads tiles.
TileLoad load_hgt_tile(TileFile& file, const std::string& path, TileSamples& samples);

// Checks and reads an open plain tile file into `samples` (host byte order).
// Throws std::bad_alloc when the samples find no memory; `samples` is then
// untouched.
TileLoad load_plain_tile(TileFile& file, const std::string& path, TileSamples& samples);

// Opens, checks and reads one plain tile file. Only a regular file is read,
// and the open can never block: a FIFO or device at the path is refused like
// a missing file.
TileLoad load_tile_file(const std::string& path, TileSamples& samples);

// Big-endian file order to host order, in place.
void to_host_order(std::int16_t* samples, std::size_t count);

// A problem found while reading a tile of `size` bytes at `path`.
inline TileLoad failed_load(TileProblem::Kind kind, const std::string& path, std::int64_t size = 0)
{
    TileLoad load;
    load.problem.kind = kind;
    load.problem.path = path;
    load.problem.size = size;
    return load;
}

} // namespace varnquery::detail
