#include <varnquery/TileStore.h>

#include "Interpolation.h"
#include "TileCache.h"

#include <varnquery/Dataset.h>

#ifdef VARNQUERY_HAVE_TIFF
#include "TiffBlocks.h"
#include "TiffLookup.h"
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnquery {

namespace {

using detail::Access;
using detail::Tile;
using detail::TileCache;

// Asks the processor for a sample some time before it is read: random points
// over a 26 MB tile would otherwise wait on memory one at a time.
inline void prefetch(const void* address)
{
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

// How many positional reads a point needs when its tile is not in memory:
// one per row of its window.
std::uint64_t reads_per_point(Interpolation interpolation)
{
    switch (interpolation) {
    case Interpolation::nearest:
        break;
    case Interpolation::bilinear:
        return 2;
    case Interpolation::cubic:
        return detail::largest_window;
    }
    return 1;
}

// One call of get_elevations: its points in blocks, each block's points
// grouped by tile, each tile's points answered together with their samples
// fetched ahead, and the problems the call met.
class Lookup {
public:
    Lookup(TileCache& store, const LookupOptions& options)
        : store_(store), options_(options),
          reads_per_point_(reads_per_point(options.interpolation)),
          base_(static_cast<int>(options.dataset) * detail::cell_count)
    {
    }
    ~Lookup()
    {
        if (sample_reads_ > 0) {
            store_.count_sample_reads(sample_reads_);
        }
    }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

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
    template <bool direct> void answer_from_file(int cell, Access& access, const Run& run);
    void answer_across_edges(std::uint32_t point);
    // Reads the window's samples that lie in one tile; false with the
    // problem noted when they cannot be had.
    bool read_from(int cell, const std::vector<std::pair<int, int>>& places, int rows_wanted,
                   std::int16_t* samples, const detail::Window& window, std::int32_t row_offset,
                   std::int32_t col_offset, std::size_t point);
    void note(int cell, const TileProblem& problem, std::size_t point);

    template <bool direct> std::uint32_t point_at(std::uint32_t k) const
    {
        return direct ? k : order_[k];
    }
    double latitude(std::uint32_t point) const { return latitudes_[point]; }
    double longitude(std::uint32_t point) const { return longitudes_[point]; }
    void put(std::uint32_t point, bool has_value, double value)
    {
        elevations_[point] = has_value ? value : options_.missing;
    }

    TileCache& store_;
    const LookupOptions& options_;
    const std::uint64_t reads_per_point_;
    const int base_; // the dataset's first key in the cache
    std::uint64_t sample_reads_ = 0;
    // The block at hand.
    const double* latitudes_ = nullptr;
    const double* longitudes_ = nullptr;
    double* elevations_ = nullptr;
    std::size_t block_start_ = 0;
    int cells_[block];
    std::uint32_t indices_[block]; // nearest samples, for nearest lookups
    std::uint16_t order_[block];
    std::uint8_t run_of_[block];
    std::vector<Run> runs_;
    std::vector<std::uint32_t> across_edges_;
    std::vector<Met> met_;
    // For calls of more than a block, the thread's own: points of each cell
    // in the window not yet answered (the touched ones listed), and the run
    // of each cell (and of points outside, first) in the block at hand.
    std::vector<std::uint32_t>* ahead_ = nullptr;
    std::vector<std::uint32_t>* ahead_storage_ = nullptr;
    std::vector<int> touched_;
    std::vector<std::uint8_t>* run_of_cell_ = nullptr;

    void forget_ahead()
    {
        for (const int cell : touched_) {
            (*ahead_)[static_cast<std::size_t>(cell)] = 0;
        }
        touched_.clear();
    }
};

void Lookup::run(const double* latitudes, const double* longitudes, double* elevations,
                 std::size_t count)
{
    // A tile's demand is what the call has in it, a window ahead, not only
    // what one block has: a call with many points in a tile loads it at
    // once instead of first reading a block's worth of them in place.
    if (count > block) {
        // Kept by the thread from call to call: fresh pages for them each
        // call would cost more than the lookups of a short call.
        static thread_local std::vector<std::uint32_t> thread_ahead(detail::cell_count, 0);
        static thread_local std::vector<std::uint8_t> thread_runs(detail::cell_count + 1, no_run);
        run_of_cell_ = &thread_runs;
        ahead_storage_ = &thread_ahead;
    }
    for (std::size_t start = 0; start < count; start += block) {
        // Only a store whose memory is full chooses by demand.
        if (count > block && start % lookahead == 0 && (ahead_ != nullptr || store_.full())) {
            ahead_ = ahead_storage_;
            forget_ahead();
            const std::size_t end = std::min(count, start + lookahead);
            for (std::size_t i = start; i < end; ++i) {
                const double lat = latitudes[i];
                const double lon = longitudes[i];
                if (detail::in_range(lat, lon)) {
                    const auto cell =
                        static_cast<std::size_t>(detail::cell_number(detail::cell_of(lat, lon)));
                    if ((*ahead_)[cell]++ == 0) {
                        touched_.push_back(static_cast<int>(cell));
                    }
                }
            }
        }
        const std::size_t size = count - start < block ? count - start : block;
        latitudes_ = latitudes + start;
        longitudes_ = longitudes + start;
        elevations_ = elevations + start;
        block_start_ = start;

        // Each point's cell and, for the nearest sample, its index: neither
        // needs the tile, and both come from the same floors.
        bool one_cell = true;
        const bool nearest = options_.interpolation == Interpolation::nearest;
        for (std::size_t i = 0; i < size; ++i) {
            const double lat = latitudes_[i];
            const double lon = longitudes_[i];
            if (detail::in_range(lat, lon)) {
                cells_[i] = detail::cell_number(detail::cell_of(lat, lon));
                if (nearest) {
                    indices_[i] = static_cast<std::uint32_t>(detail::sample_index(lat, lon));
                }
            } else {
                cells_[i] = outside;
            }
            one_cell = one_cell && cells_[i] == cells_[0];
        }
        if (one_cell) {
            answer<true>({cells_[0], 0, static_cast<std::uint32_t>(size)});
        } else {
            if (!group(size)) {
                for (const Run& run : runs_) {
                    answer<false>(run);
                }
            }
        }
        for (const std::uint32_t point : across_edges_) {
            answer_across_edges(point);
        }
        across_edges_.clear();
    }
    if (ahead_ != nullptr) {
        forget_ahead();
    }
    if (options_.problems != nullptr) {
        std::sort(met_.begin(), met_.end(),
                  [](const Met& a, const Met& b) { return a.met.point < b.met.point; });
        for (Met& met : met_) {
            options_.problems->push_back(std::move(met.met));
        }
    }
}

// The block's points in runs of one cell each (runs in the order their cells
// first come, points in their order within a run), through a small hash of
// the cells. Local arrays throughout: the compiler need not reload what a
// store to a byte array might have changed.
bool Lookup::group(std::size_t size)
{
    constexpr std::size_t table_size = 2 * most_runs;
    constexpr int empty = -2;
    int keys[table_size];
    std::uint8_t key_runs[table_size];
    int run_cells[most_runs];
    std::uint32_t next[most_runs] = {};
    std::fill(std::begin(keys), std::end(keys), empty);
    std::size_t runs = 0;
    const int* const cells = cells_;
    std::uint8_t* const run_of = run_of_;
    int last_cell = empty;
    std::uint8_t last_run = 0;
    if (run_of_cell_ != nullptr) {
        // A byte a cell, for long calls: no hashing, one load a point.
        std::uint8_t* const run_of_cell = run_of_cell_->data();
        for (std::size_t i = 0; i < size; ++i) {
            const auto key = static_cast<std::size_t>(cells[i] + 1); // outside is -1
            std::uint8_t run = run_of_cell[key];
            if (run == no_run) {
                if (runs == most_runs) {
                    for (std::size_t r = 0; r < runs; ++r) {
                        run_of_cell[static_cast<std::size_t>(run_cells[r] + 1)] = no_run;
                    }
                    group_by_sorting(size);
                    return false;
                }
                run = static_cast<std::uint8_t>(runs);
                run_of_cell[key] = run;
                run_cells[runs++] = cells[i];
            }
            run_of[i] = run;
            ++next[run]; // a count, for now
        }
        for (std::size_t r = 0; r < runs; ++r) {
            run_of_cell[static_cast<std::size_t>(run_cells[r] + 1)] = no_run;
        }
    } else {
        for (std::size_t i = 0; i < size; ++i) {
            const int cell = cells[i];
            if (cell != last_cell) {
                std::size_t h = (static_cast<std::uint32_t>(cell) * 2654435761u) >> 25;
                while (keys[h] != cell && keys[h] != empty) {
                    h = (h + 1) % table_size;
                }
                if (keys[h] == empty) {
                    if (runs == most_runs) {
                        group_by_sorting(size);
                        return false;
                    }
                    keys[h] = cell;
                    key_runs[h] = static_cast<std::uint8_t>(runs);
                    run_cells[runs++] = cell;
                }
                last_cell = cell;
                last_run = key_runs[h];
            }
            run_of[i] = last_run;
            ++next[last_run]; // a count, for now
        }
    }
    runs_.clear();
    std::uint32_t begin = 0;
    for (std::size_t r = 0; r < runs; ++r) {
        const std::uint32_t count = next[r];
        runs_.push_back({run_cells[r], begin, begin + count});
        next[r] = begin;
        begin += count;
    }
    // The nearest samples of a few tiles all in memory are read through a
    // table of them, as they come: no need to put the points in order.
    if (options_.interpolation == Interpolation::nearest && runs <= table_runs &&
        answer_from_resident_table(size)) {
        return true;
    }
    std::uint16_t* const order = order_;
    for (std::size_t i = 0; i < size; ++i) {
        order[next[run_of[i]]++] = static_cast<std::uint16_t>(i);
    }
    return false;
}

bool Lookup::answer_from_resident_table(std::size_t size)
{
    int cells[table_runs];
    std::size_t in_range = 0;
    std::size_t slot_of_run[table_runs];
    for (std::size_t r = 0; r < runs_.size(); ++r) {
        if (runs_[r].cell != outside) {
            slot_of_run[r] = in_range;
            cells[in_range++] = runs_[r].cell;
        }
    }
    detail::TileHandle tiles[table_runs];
    for (std::size_t i = 0; i < in_range; ++i) {
        cells[i] += base_;
    }
    if (!store_.acquire_resident(cells, in_range, tiles)) {
        return false;
    }
    const std::int16_t* data[table_runs]; // by run; null outside the range
    for (std::size_t r = 0; r < runs_.size(); ++r) {
        data[r] = runs_[r].cell == outside ? nullptr : tiles[slot_of_run[r]]->samples.data();
    }
    const std::uint8_t* const run_of = run_of_;
    const std::uint32_t* const indices = indices_;
    // Points outside the ranges read a void from here.
    static const std::int16_t nothing = detail::void_sample;
    const std::int16_t* address[ahead];
    for (std::size_t first = 0; first < size; first += ahead) {
        const std::size_t count = std::min(ahead, size - first);
        for (std::size_t j = 0; j < count; ++j) {
            const std::int16_t* tile = data[run_of[first + j]];
            address[j] = tile != nullptr ? tile + indices[first + j] : &nothing;
            prefetch(address[j]);
        }
        for (std::size_t j = 0; j < count; ++j) {
            const std::int16_t sample = *address[j];
            put(static_cast<std::uint32_t>(first + j), !detail::is_no_data_sample(sample), sample);
        }
    }
    return true;
}

// For blocks over more cells than the hash takes.
void Lookup::group_by_sorting(std::size_t size)
{
    std::vector<std::uint64_t> keys(size);
    for (std::size_t i = 0; i < size; ++i) {
        keys[i] = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cells_[i] + 1)) << 32) | i;
    }
    std::sort(keys.begin(), keys.end());
    runs_.clear();
    for (std::size_t k = 0; k < size; ++k) {
        const auto point = static_cast<std::uint32_t>(keys[k] & 0xFFFFFFFFu);
        order_[k] = static_cast<std::uint16_t>(point);
        if (runs_.empty() || runs_.back().cell != cells_[point]) {
            runs_.push_back({cells_[point], static_cast<std::uint32_t>(k), 0});
        }
        runs_.back().end = static_cast<std::uint32_t>(k + 1);
    }
}

template <bool direct> void Lookup::answer(const Run& run)
{
    if (run.cell == outside) {
        for (std::uint32_t k = run.begin; k < run.end; ++k) {
            put(point_at<direct>(k), false, 0.0);
        }
        return;
    }
    std::uint64_t points = run.end - run.begin;
    if (ahead_ != nullptr) {
        std::uint32_t& remaining = (*ahead_)[static_cast<std::size_t>(run.cell)];
        points = remaining;
        remaining -= run.end - run.begin;
    }
    Access access = store_.acquire(base_ + run.cell, points * reads_per_point_);
    switch (access.kind) {
    case Access::Kind::tile:
        switch (options_.interpolation) {
        case Interpolation::nearest:
            answer_nearest<direct>(*access.tile, run);
            break;
        case Interpolation::bilinear:
            answer_bilinear<direct>(*access.tile, run);
            break;
        case Interpolation::cubic:
            answer_window<direct>(*access.tile, run);
            break;
        }
        return;
    case Access::Kind::file:
        answer_from_file<direct>(run.cell, access, run);
        return;
    case Access::Kind::none:
        break;
    }
    note(run.cell, access.problem, block_start_ + point_at<direct>(run.begin));
    for (std::uint32_t k = run.begin; k < run.end; ++k) {
        put(point_at<direct>(k), false, 0.0);
    }
}

template <bool direct> void Lookup::answer_nearest(const Tile& tile, const Run& run)
{
    const std::int16_t* const data = tile.samples.data();
    const std::uint32_t* const indices = indices_;
    for (std::uint32_t first = run.begin; first < run.end; first += ahead) {
        const std::uint32_t size = std::min<std::uint32_t>(ahead, run.end - first);
        for (std::uint32_t j = 0; j < size; ++j) {
            prefetch(data + indices[point_at<direct>(first + j)]);
        }
        for (std::uint32_t j = 0; j < size; ++j) {
            const std::uint32_t point = point_at<direct>(first + j);
            const std::int16_t sample = data[indices[point]];
            put(point, !detail::is_no_data_sample(sample), sample);
        }
    }
}

// Bilinear on a tile in memory, written out for its 2 x 2 window: the same
// arithmetic as weigh() gives, where a row or column of weight zero (a point
// on a sample's row or column) is left out by taking a sample already read.
template <bool direct> void Lookup::answer_bilinear(const Tile& tile, const Run& run)
{
    const std::int16_t* const data = tile.samples.data();
    struct Place {
        std::uint32_t index;
        double row_t;
        double col_t;
    };
    Place places[ahead];
    for (std::uint32_t first = run.begin; first < run.end; first += ahead) {
        const std::uint32_t size = std::min<std::uint32_t>(ahead, run.end - first);
        for (std::uint32_t j = 0; j < size; ++j) {
            const std::uint32_t point = point_at<direct>(first + j);
            const double row = detail::grid_row(latitude(point));
            const double col = detail::grid_col(longitude(point));
            const auto row0 = static_cast<std::int32_t>(row);
            const auto col0 = static_cast<std::int32_t>(col);
            places[j] = {static_cast<std::uint32_t>(detail::index_of(row0, col0)), row - row0,
                         col - col0};
            prefetch(data + places[j].index);
            prefetch(data + places[j].index + detail::samples_per_side);
        }
        for (std::uint32_t j = 0; j < size; ++j) {
            const Place& place = places[j];
            const std::int16_t* const at = data + place.index;
            const bool two_rows = place.row_t != 0.0;
            const bool two_cols = place.col_t != 0.0;
            const std::int16_t s00 = at[0];
            const std::int16_t s01 = two_cols ? at[1] : s00;
            const std::int16_t s10 = two_rows ? at[detail::samples_per_side] : s00;
            const std::int16_t s11 =
                two_rows ? (two_cols ? at[detail::samples_per_side + 1] : s10) : s01;
            const bool no_data = detail::is_no_data_sample(s00) || detail::is_no_data_sample(s01) ||
                                 detail::is_no_data_sample(s10) || detail::is_no_data_sample(s11);
            const double tc = place.col_t;
            const double tr = place.row_t;
            const double top = (1.0 - tc) * s00 + tc * s01;
            const double bottom = (1.0 - tc) * s10 + tc * s11;
            put(point_at<direct>(first + j), !no_data, (1.0 - tr) * top + tr * bottom);
        }
    }
}

template <bool direct> void Lookup::answer_window(const Tile& tile, const Run& run)
{
    const std::int16_t* const data = tile.samples.data();
    detail::Window windows[ahead];
    std::int16_t samples[detail::largest_window * detail::largest_window];
    for (std::uint32_t first = run.begin; first < run.end; first += ahead) {
        const std::uint32_t size = std::min<std::uint32_t>(ahead, run.end - first);
        for (std::uint32_t j = 0; j < size; ++j) {
            const std::uint32_t point = point_at<direct>(first + j);
            detail::Window& window = windows[j];
            window = detail::window_of(latitude(point), longitude(point), options_.interpolation);
            if (detail::window_is_inside(window)) {
                for (int r = 0; r < window.rows; ++r) {
                    prefetch(data + detail::index_of(window.row + r, window.col));
                }
            }
        }
        for (std::uint32_t j = 0; j < size; ++j) {
            const std::uint32_t point = point_at<direct>(first + j);
            const detail::Window& window = windows[j];
            if (!detail::window_is_inside(window)) {
                across_edges_.push_back(point); // after this tile is let go
                continue;
            }
            for (int r = 0; r < window.rows; ++r) {
                const std::int16_t* row = data + detail::index_of(window.row + r, window.col);
                for (int c = 0; c < window.cols; ++c) {
                    samples[r * detail::largest_window + c] = row[c];
                }
            }
            double value = 0.0;
            const bool has_value = detail::weigh(window, samples, value);
            put(point, has_value, value);
        }
    }
}

template <bool direct> void Lookup::answer_from_file(int cell, Access& access, const Run& run)
{
    detail::SampleFile& file = *access.file;
    std::int16_t samples[detail::largest_window * detail::largest_window];
    bool failed = false;
    for (std::uint32_t k = run.begin; k < run.end; ++k) {
        const std::uint32_t point = point_at<direct>(k);
        if (failed) {
            put(point, false, 0.0);
            continue;
        }
        const detail::Window window =
            detail::window_of(latitude(point), longitude(point), options_.interpolation);
        if (!detail::window_is_inside(window)) {
            across_edges_.push_back(point);
            continue;
        }
        for (int r = 0; r < window.rows && !failed; ++r) {
            failed = !file.read(window.row + r, window.col, window.cols,
                                samples + r * detail::largest_window);
        }
        if (failed) {
            TileProblem problem = file.read_failure().problem;
            store_.read_failed(base_ + cell, problem);
            problem.tile = detail::tile_basename(detail::cell_from_number(cell));
            note(cell, problem, block_start_ + point);
            put(point, false, 0.0);
            continue;
        }
        double value = 0.0;
        const bool has_value = detail::weigh(window, samples, value);
        put(point, has_value, value);
    }
    sample_reads_ += file.reads();
}

// A cubic window past its tile's edge: each part of it read from the tile
// it lies in, one tile at a time, so that no two are held at once.
void Lookup::answer_across_edges(std::uint32_t point)
{
    const double lat = latitude(point);
    const double lon = longitude(point);
    const detail::Window window = detail::window_of(lat, lon, options_.interpolation);
    const detail::Cell home = detail::cell_of(lat, lon);
    std::int16_t samples[detail::largest_window * detail::largest_window];
    // Neighbours by offset: -1, 0 or +1 tile north (rows) and east (columns).
    for (int north = 1; north >= -1; --north) {
        for (int east = -1; east <= 1; ++east) {
            // Which window rows and columns fall in this neighbour.
            std::vector<std::pair<int, int>> places;
            for (int r = 0; r < window.rows; ++r) {
                const std::int32_t row = window.row + r;
                const int row_tile = row < 0 ? 1 : row > detail::last_sample ? -1 : 0;
                if (row_tile != north) {
                    continue;
                }
                for (int c = 0; c < window.cols; ++c) {
                    const std::int32_t col = window.col + c;
                    const int col_tile = col < 0 ? -1 : col > detail::last_sample ? 1 : 0;
                    if (col_tile == east) {
                        places.emplace_back(r, c);
                    }
                }
            }
            if (places.empty()) {
                continue;
            }
            // One row or column past an edge is the neighbour's 1 or 3599.
            const std::int32_t row_offset = north == 1    ? detail::last_sample
                                            : north == -1 ? -detail::last_sample
                                                          : 0;
            const std::int32_t col_offset = east == -1  ? detail::last_sample
                                            : east == 1 ? -detail::last_sample
                                                        : 0;
            const std::int32_t lat_cell = home.lat + north;
            const std::int32_t lon_cell =
                (home.lon + east + 540) % 360 - 180; // across the antimeridian
            if (lat_cell < -90 || lat_cell > 89) {
                put(point, false, 0.0); // past a pole: there is no such tile
                return;
            }
            const int cell = detail::cell_number({lat_cell, lon_cell});
            int rows_wanted = 0;
            for (int r = 0, last = -1; r < static_cast<int>(places.size()); ++r) {
                if (places[static_cast<std::size_t>(r)].first != last) {
                    last = places[static_cast<std::size_t>(r)].first;
                    ++rows_wanted;
                }
            }
            if (!read_from(cell, places, rows_wanted, samples, window, row_offset, col_offset,
                           block_start_ + point)) {
                put(point, false, 0.0);
                return;
            }
        }
    }
    double value = 0.0;
    const bool has_value = detail::weigh(window, samples, value);
    put(point, has_value, value);
}

bool Lookup::read_from(int cell, const std::vector<std::pair<int, int>>& places, int rows_wanted,
                       std::int16_t* samples, const detail::Window& window, std::int32_t row_offset,
                       std::int32_t col_offset, std::size_t point)
{
    Access access = store_.acquire(base_ + cell, static_cast<std::uint64_t>(rows_wanted));
    switch (access.kind) {
    case Access::Kind::tile:
        for (const auto& [r, c] : places) {
            samples[r * detail::largest_window + c] = access.tile->samples[detail::index_of(
                window.row + r + row_offset, window.col + c + col_offset)];
        }
        return true;
    case Access::Kind::file:
        for (const auto& [r, c] : places) {
            if (!access.file->read(window.row + r + row_offset, window.col + c + col_offset, 1,
                                   samples + r * detail::largest_window + c)) {
                TileProblem problem = access.file->read_failure().problem;
                sample_reads_ += access.file->reads();
                store_.read_failed(base_ + cell, problem);
                problem.tile = detail::tile_basename(detail::cell_from_number(cell));
                note(cell, problem, point);
                return false;
            }
        }
        sample_reads_ += access.file->reads();
        return true;
    case Access::Kind::none:
        break;
    }
    note(cell, access.problem, point);
    return false;
}

void Lookup::note(int cell, const TileProblem& problem, std::size_t point)
{
    if (options_.problems == nullptr) {
        return;
    }
    for (Met& met : met_) {
        if (met.cell == cell && met.met.problem == problem) {
            met.met.point = std::min(met.met.point, point);
            return;
        }
    }
    met_.push_back({cell, {point, problem}});
}

} // namespace

class TileStore::Impl {
public:
    Impl(std::vector<std::string> directories, Settings settings)
        : datasets(directories.size()), kinds(kinds_of(directories)),
          core(directories, shared_settings(settings, kinds))
    {
#ifdef VARNQUERY_HAVE_TIFF
        std::vector<detail::TiffBlocks::Dataset> tiff_datasets;
        for (std::size_t i = 0; i < directories.size(); ++i) {
            tiff_datasets.push_back({directories[i], kinds[i]});
        }
        if (has_tiff(kinds)) {
            tiff = std::make_unique<detail::TiffBlocks>(std::move(tiff_datasets),
                                                        tiff_budget(settings.budget_bytes, kinds),
                                                        settings.recheck_interval);
        }
        on_warning = shared_handler;
#endif
        budget = settings.budget_bytes;
    }

    const std::size_t datasets;
    const std::vector<TileKind> kinds;
    WarningHandler shared_handler; // set while core is made
    TileCache core;
    std::size_t budget = 0;
#ifdef VARNQUERY_HAVE_TIFF
    std::unique_ptr<detail::TiffBlocks> tiff;
    WarningHandler on_warning;

    // The points of one call on a GeoTIFF dataset, one by one.
    void look_up_tiff(const double* latitudes, const double* longitudes, double* elevations,
                      std::size_t count, const LookupOptions& options)
    {
        std::size_t point = 0;
        std::vector<MetProblem>* const met = options.problems;
        detail::TiffBlockReader reader(
            *tiff, options.dataset, [&](const TileProblem& problem, bool is_new) {
                if (is_new) {
                    on_warning(problem);
                }
                if (met != nullptr &&
                    std::none_of(met->begin(), met->end(),
                                 [&](const MetProblem& m) { return m.problem == problem; })) {
                    met->push_back({point, problem});
                }
            });
        for (; point < count; ++point) {
            const double latitude = latitudes[point];
            const double longitude = longitudes[point];
            double value = std::numeric_limits<double>::quiet_NaN();
            if (detail::in_range(latitude, longitude)) {
                value = detail::tiff_elevation(reader, latitude, longitude, options.interpolation);
            }
            elevations[point] = std::isnan(value) ? options.missing : value;
        }
    }
#endif

private:
    static std::vector<TileKind> kinds_of(const std::vector<std::string>& directories)
    {
        std::vector<TileKind> found;
        for (const std::string& directory : directories) {
            found.push_back(describe_dataset(directory).kind);
        }
        return found;
    }
    static bool has_tiff(const std::vector<TileKind>& of)
    {
        return std::any_of(of.begin(), of.end(), [](TileKind k) { return k != TileKind::hgt; });
    }
    static bool has_hgt(const std::vector<TileKind>& of)
    {
        return std::any_of(of.begin(), of.end(), [](TileKind k) { return k == TileKind::hgt; });
    }
    // HGT tiles and GeoTIFF blocks share the budget: half each when a store
    // holds datasets of both.
    static std::size_t tiff_budget(std::size_t whole, const std::vector<TileKind>& of)
    {
        return has_hgt(of) ? whole / 2 : whole;
    }
    // One handler for both, its calls never overlapping.
    Settings shared_settings(Settings settings, const std::vector<TileKind>& of)
    {
        if (!settings.on_warning) {
            settings.on_warning = [](const TileProblem& problem) {
                std::cerr << warning_lines(problem) << std::flush;
            };
        }
        auto serial = std::make_shared<std::mutex>();
        shared_handler = [handler = settings.on_warning, serial](const TileProblem& problem) {
            const std::lock_guard<std::mutex> lock(*serial);
            handler(problem);
        };
        settings.on_warning = shared_handler;
        if (has_tiff(of) && has_hgt(of)) {
            settings.budget_bytes -= tiff_budget(settings.budget_bytes, of);
        }
        return settings;
    }
};

namespace {

TileStore::Settings settings_of(std::size_t budget_bytes, TileStore::WarningHandler on_warning)
{
    TileStore::Settings settings;
    settings.budget_bytes = budget_bytes;
    settings.on_warning = std::move(on_warning);
    return settings;
}

} // namespace

bool interpolation_named(std::string_view name, Interpolation& interpolation)
{
    if (name == "nearest") {
        interpolation = Interpolation::nearest;
    } else if (name == "bilinear") {
        interpolation = Interpolation::bilinear;
    } else if (name == "cubic") {
        interpolation = Interpolation::cubic;
    } else {
        return false;
    }
    return true;
}

int tile_key(double latitude, double longitude)
{
    return detail::in_range(latitude, longitude)
               ? detail::cell_number(detail::cell_of(latitude, longitude))
               : -1;
}

TileStore::TileStore(const std::string& hgt_directory, Settings settings)
    : TileStore(std::vector<std::string>{hgt_directory}, std::move(settings))
{
}

TileStore::TileStore(std::vector<std::string> hgt_directories, Settings settings)
{
    if (hgt_directories.empty() || hgt_directories.size() > max_datasets) {
        throw std::invalid_argument("a tile store takes 1 to " + std::to_string(max_datasets) +
                                    " directories");
    }
    impl_ = std::make_unique<Impl>(std::move(hgt_directories), std::move(settings));
}

TileStore::TileStore(const std::string& hgt_directory, std::size_t budget_bytes,
                     WarningHandler on_warning)
    : TileStore(hgt_directory, settings_of(budget_bytes, std::move(on_warning)))
{
}

TileStore::~TileStore() = default;

double TileStore::get_elevation(double latitude, double longitude, Interpolation interpolation)
{
    double elevation = no_data;
    LookupOptions options;
    options.interpolation = interpolation;
    get_elevations(&latitude, &longitude, &elevation, 1, options);
    return elevation;
}

void TileStore::get_elevations(const double* latitudes, const double* longitudes,
                               double* elevations, std::size_t count, const LookupOptions& options)
{
    if (options.dataset >= impl_->datasets) {
        throw std::out_of_range("no dataset " + std::to_string(options.dataset) + " in this store");
    }
#ifdef VARNQUERY_HAVE_TIFF
    if (impl_->kinds[options.dataset] != TileKind::hgt) {
        impl_->look_up_tiff(latitudes, longitudes, elevations, count, options);
        return;
    }
#endif
    Lookup lookup(impl_->core, options);
    lookup.run(latitudes, longitudes, elevations, count);
}

TileStore::Statistics TileStore::statistics() const
{
    Statistics counts = impl_->core.statistics();
#ifdef VARNQUERY_HAVE_TIFF
    if (impl_->tiff != nullptr) {
        const detail::TiffBlocks::Statistics blocks = impl_->tiff->statistics();
        counts.blocks_decoded = blocks.blocks_decoded;
        counts.resident_blocks = blocks.resident_blocks;
        counts.evictions += blocks.evictions;
        counts.failures += blocks.failures;
        counts.resident_bytes += blocks.resident_bytes;
    }
#endif
    return counts;
}

std::size_t TileStore::budget_bytes() const
{
    return impl_->budget;
}

TileKind TileStore::kind(std::size_t dataset) const
{
    return impl_->kinds.at(dataset);
}

} // namespace varnquery
