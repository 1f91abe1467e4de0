#pragma once

// Where a tile's samples come from. A lookup reads a tile through one small
// interface, SampleSource: its grid, and the elevations of a few samples of
// a row, NaN where a sample gives none, so that int16 and float samples, and
// no data as a value or as NaN, all reach the sample rules alike. The sources
// today are an HGT tile in memory, loaded whole (TileInMemory), and a plain
// HGT file read in place (SampleFile). A tile whose samples come in blocks
// decoded one at a time (GeoTIFF) is read by the bulk lookup from the
// blocks themselves (TiffBlocks.h), a pointer a sample instead of a call a
// row, under the same grid and window rules. Loading and finding the files
// of a cell (the first of its candidates that exists: plain, then as
// distributed) are here too.

#include "Grid.h"
#include "TileFormat.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace varnquery::detail {

// HGT samples as elevations: NaN for a void or a stored -999.
inline void hgt_elevations(const std::int16_t* samples, int count, double* elevations)
{
    for (int i = 0; i < count; ++i) {
        elevations[i] = is_no_data_sample(samples[i]) ? std::numeric_limits<double>::quiet_NaN()
                                                      : static_cast<double>(samples[i]);
    }
}

// A tile's samples as a lookup reads them, wherever they are.
class SampleSource {
public:
    SampleSource() = default;
    SampleSource(const SampleSource&) = delete;
    SampleSource& operator=(const SampleSource&) = delete;
    virtual ~SampleSource() = default;

    [[nodiscard]] virtual const Grid& grid() const = 0;
    // The elevations of `count` samples of row `row` from column `col` on,
    // all within the tile: NaN where a sample gives none (for HGT a void or
    // a stored -999; for other kinds their own no-data value or NaN). False
    // when they cannot be had.
    [[nodiscard]] virtual bool read_elevations(std::int32_t row, std::int32_t col, int count,
                                               double* elevations) const = 0;
    // After a failed read: what went wrong (its `tile` left to the caller).
    [[nodiscard]] virtual TileProblem read_problem() const { return {}; }
    // Reads that went to a file, for the store's statistics.
    [[nodiscard]] virtual std::uint64_t reads() const { return 0; }
};

// A tile loaded whole. The lookups read its memory directly where they can.
struct TileInMemory final : SampleSource {
    Grid tile_grid = hgt_one_arc_second;
    TileSamples samples;

    [[nodiscard]] const Grid& grid() const override { return tile_grid; }
    [[nodiscard]] bool read_elevations(std::int32_t row, std::int32_t col, int count,
                                       double* elevations) const override
    {
        hgt_elevations(samples.data() + tile_grid.index(row, col), count, elevations);
        return true;
    }
};

// Loads the tile whole into `samples`, of the grid the load gives. `archive`
// tells whether the file found was compressed. Throws std::bad_alloc when
// there is no memory for it.
TileLoad load_tile_source(const std::string& directory, const std::string& basename,
                          TileSamples& samples, bool& archive);

// What can be told of the tile without reading it: `loaded` is true when
// its file is there and, for a plain tile, of a tile's size (and `grid` its
// grid; an archive's is taken to be the larger); else the problem a load
// would meet. For deciding whether to make room for it.
TileLoad probe_tile_source(const std::string& directory, const std::string& basename);

// The grid of the tile in the archive at `path` (a `container` of the cell
// `basename`), told from a few bytes of it without inflating (its gzip
// trailer, its zip directory). False where those tell no tile the archive
// could be loaded as, or the file cannot be opened.
bool archive_tile_grid(const std::string& path, Container container, const std::string& basename,
                       Grid& grid);

// A plain tile open for reading single samples where they lie, after the
// same open, regular-file and size checks as a whole load.
class SampleFile final : public SampleSource {
public:
    // Opens the tile. When its file is an archive, nothing is opened and
    // is_archive() says so: an archive can only be loaded whole.
    SampleFile(const std::string& directory, const std::string& basename);

    [[nodiscard]] bool is_open() const { return file_ != nullptr; }
    [[nodiscard]] bool is_archive() const { return archive_; }
    // When neither open nor an archive: what is wrong.
    [[nodiscard]] const TileLoad& failure() const { return failure_; }

    [[nodiscard]] const Grid& grid() const override { return grid_; }
    // `count` samples (at most largest_read) of row `row` from column `col`
    // on, in host order: one positional read.
    [[nodiscard]] bool read(std::int32_t row, std::int32_t col, int count,
                            std::int16_t* samples) const;
    static constexpr int largest_read = 4;
    [[nodiscard]] bool read_elevations(std::int32_t row, std::int32_t col, int count,
                                       double* elevations) const override
    {
        std::int16_t samples[largest_read];
        if (count > largest_read || !read(row, col, count, samples)) {
            return false;
        }
        hgt_elevations(samples, count, elevations);
        return true;
    }
    [[nodiscard]] TileProblem read_problem() const override;
    [[nodiscard]] std::uint64_t reads() const override { return reads_; }

private:
    std::string path_;
    std::unique_ptr<TileFile> file_;
    Grid grid_ = hgt_one_arc_second;
    bool archive_ = false;
    TileLoad failure_;
    // Counted by the reads, which leave the samples as they are.
    mutable FileError read_error_ = FileError::none;
    mutable std::uint64_t reads_ = 0;
};

// What the tile's candidate files are now, for telling that they changed.
using TileSignature = std::array<FileSignature, candidate_count>;
TileSignature tile_signature(const std::string& directory, const std::string& basename);

} // namespace varnquery::detail
