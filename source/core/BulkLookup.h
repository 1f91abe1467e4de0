#pragma once

// The bulk lookup engine: one call of TileStore::get_elevations. Its points
// go in blocks; each block's points are grouped by tile, and each tile's
// points answered together, reading the tile's memory directly with the
// samples fetched ahead, or its file in place, as the cache gives it; a
// window past a tile's edge is finished once that tile is let go. Problems
// met are gathered in point order. One object serves one call on one thread.
//
// A GeoTIFF dataset's tiles come in blocks (TiffBlocks.h), grouped and read
// the same way: a point whose window lies in one block kept in memory is
// read from it directly, its samples fetched ahead. The others (a block to
// decode, a window across blocks or tiles, a tile reopened meanwhile) are
// answered once the call's last block is done, sorted by where they lie, so
// that each block a call needs is decoded about once, through the rules of
// TiffLookup.h.

#include "Interpolation.h"
#include "TileCache.h"

#include <varnquery/TileStore.h>

#ifdef VARNQUERY_HAVE_TIFF
#include "TiffBlocks.h"

#include <memory>
#endif

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace varnquery::detail {

// How many positional reads a point needs when its tile is not in memory:
// one per row of its window.
inline std::uint64_t reads_per_point(Interpolation interpolation)
{
    switch (interpolation) {
    case Interpolation::nearest:
        break;
    case Interpolation::bilinear:
        return 2;
    case Interpolation::cubic:
        return largest_window;
    }
    return 1;
}

// Work on a lookup's points done beside it, block by block, in the time the
// block's samples take to come from memory (N of ellipsoidal heights).
class BesideLookup {
public:
    virtual ~BesideLookup() = default;
    // The points [start, start + size) of the call are being looked up.
    virtual void begin(std::size_t start, std::size_t size) = 0;
    // The work of about `points` points: called after the samples of that
    // many are asked for.
    virtual void step(std::size_t points) = 0;
    // The block's answers are written: the rest of the work, and its end.
    virtual void end() = 0;
};

class BulkLookup {
public:
    struct CallTables; // tables a call of many points uses (below)

    BulkLookup(TileCache& store, const LookupOptions& options, BesideLookup* beside = nullptr)
        : store_(store), options_(options),
          reads_per_point_(reads_per_point(options.interpolation)),
          base_(static_cast<int>(options.dataset) * cell_count), beside_(beside)
    {
    }
    ~BulkLookup()
    {
        if (sample_reads_ > 0) {
            store_.count_sample_reads(sample_reads_);
        }
        give_back(tables_);
    }
#ifdef VARNQUERY_HAVE_TIFF
    // For a GeoTIFF dataset: its blocks, and where its problems are reported.
    BulkLookup(TileCache& store, const LookupOptions& options, TiffBlocks& tiff,
               const TileStore::WarningHandler& on_warning);
#endif
    BulkLookup(const BulkLookup&) = delete;
    BulkLookup& operator=(const BulkLookup&) = delete;

    void run(const double* latitudes, const double* longitudes, double* elevations,
             std::size_t count);

private:
    static constexpr std::size_t block = 4096;
    static constexpr std::size_t lookahead = 64 * block; // looked at ahead for each tile's demand
    static constexpr std::size_t ahead = 64;             // samples fetched ahead of their reads
    static constexpr int outside = -1;
    static constexpr std::size_t most_runs = 64;  // beyond: sorted instead of hashed
    static constexpr std::size_t table_runs = 16; // read through a table of tiles, at most
    static constexpr std::uint8_t no_run = 0xFF;

    struct Run {
        int cell;
        std::uint32_t begin;
        std::uint32_t end;
    };
    struct Met {
        int cell;
        MetProblem met;
    };

    // Groups the block's points into runs_, one per cell; true when it
    // answered them all from tiles in memory instead.
    bool group(std::size_t size);
    bool answer_from_resident_table(std::size_t size);
    void group_by_sorting(std::size_t size);
    template <bool direct> void answer(const Run& run);
    template <bool direct> void answer_nearest(const Tile& tile, const Run& run);
    template <bool direct> void answer_bilinear(const Tile& tile, const Run& run);
    template <bool direct> void answer_window(const Tile& tile, const Run& run);
    template <bool direct>
    void answer_from_source(int cell, const SampleSource& source, const Run& run);
    void answer_across_edges(std::uint32_t point, const Grid& home);
    // Reads the window's samples that lie in one tile; false with the
    // problem noted when they cannot be had.
    bool read_from(int cell, const std::vector<std::pair<int, int>>& places, int rows_wanted,
                   double* samples, const Window& window, const Grid& home, std::int32_t row_offset,
                   std::int32_t col_offset, std::size_t point);
    void note(int cell, const TileProblem& problem, std::size_t point);

    template <bool direct> std::uint32_t point_at(std::uint32_t k) const
    {
        return direct ? k : order_[k];
    }
    double latitude(std::uint32_t point) const
    {
        return latitudes_[point];
    }
    double longitude(std::uint32_t point) const
    {
        return longitudes_[point];
    }
    void put(std::uint32_t point, bool has_value, double value)
    {
        elevations_[point] = has_value ? value : options_.missing;
    }

    TileCache& store_;
    const LookupOptions& options_;
    const std::uint64_t reads_per_point_;
    const int base_; // the dataset's first key in the cache
    BesideLookup* const beside_;
    void step_beside(std::size_t points)
    {
        if (beside_ != nullptr) {
            beside_->step(points);
        }
    }
    std::uint64_t sample_reads_ = 0;
    // The block at hand.
    const double* latitudes_ = nullptr;
    const double* longitudes_ = nullptr;
    double* elevations_ = nullptr;
    std::size_t block_start_ = 0;
    double* call_elevations_ = nullptr;
    int cells_[block];
    std::uint32_t indices_[block]; // nearest samples, for nearest lookups
    std::uint16_t order_[block];
    std::uint8_t run_of_[block];
    std::vector<Run> runs_;
    struct AcrossEdges {
        std::uint32_t point;
        Grid home; // the grid of the point's own tile
    };
    std::vector<AcrossEdges> across_edges_;
    std::vector<Met> met_;
    // For calls of more than a block, tables taken from a pool for the call:
    // points of each cell in the window not yet answered (the touched ones
    // listed), and the run of each cell (and of points outside, first) in
    // the block at hand. Each call leaves them as it found them.
    static CallTables* take_tables();
    static void give_back(CallTables* tables);
    CallTables* tables_ = nullptr;
    std::vector<std::uint32_t>* ahead_ = nullptr; // counted for the window at hand
    std::vector<std::uint32_t>* ahead_storage_ = nullptr;
    const double* call_latitudes_ = nullptr;
    const double* call_longitudes_ = nullptr;
    std::size_t window_end_ = 0;
    void count_ahead();
    std::vector<int> touched_;
    std::vector<std::uint8_t>* run_of_cell_ = nullptr;

#ifdef VARNQUERY_HAVE_TIFF
    template <bool direct> void answer_tiff(const Run& run);
    template <bool direct, typename Sample>
    void nearest_from_blocks(const Run& run, Cell cell, const TiffBlocks::Layout& layout);
    template <bool direct, typename Sample>
    void answer_from_blocks(const Run& run, Cell cell, const TiffBlocks::Layout& layout);
    // The data of a block of the run's tile, held till the run ends; null
    // when it is not in memory (or the tile was reopened), or when the run
    // holds as many blocks as it may.
    const void* block_data(Cell cell, const TiffBlocks::Layout& layout, std::size_t number)
    {
        const void* data = block_data_[number];
        if (data == nullptr) {
            data = ask_for_block(cell, layout, number);
        }
        return data == &unavailable_ ? nullptr : data;
    }
    const void* ask_for_block(Cell cell, const TiffBlocks::Layout& layout, std::size_t number);
    static inline const char unavailable_ = 0; // a block asked for and not had
    void let_blocks_go();
    void answer_later();
    void later(std::size_t point); // in the call

    // Tiles of more blocks (strips of a row or two) are read through the rules' path alone.
    static constexpr std::size_t most_blocks = 1 << 16;
    TiffBlocks* tiff_ = nullptr;
    std::unique_ptr<TiffBlockReader> reader_;
    std::size_t tiff_point_ = 0; // the call's point whose problems the reader meets
    std::vector<std::pair<std::int64_t, std::size_t>> later_; // where, and the point
    std::vector<const void*> block_data_; // by block of the run's tile; null: not asked yet
    std::vector<std::size_t> blocks_asked_;
    std::vector<TiffBlocks::Block> held_;
    std::size_t most_held_ = 1;
#endif

    // Whether the dataset's tiles are GeoTIFF tiles, read in blocks.
    [[nodiscard]] bool reads_blocks() const
    {
#ifdef VARNQUERY_HAVE_TIFF
        return tiff_ != nullptr;
#else
        return false;
#endif
    }

    void forget_ahead()
    {
        for (const int cell : touched_) {
            (*ahead_)[static_cast<std::size_t>(cell)] = 0;
        }
        touched_.clear();
    }
};

} // namespace varnquery::detail
