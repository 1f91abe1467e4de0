#include "BulkLookup.h"

#include "Prefetch.h"

#ifdef VARNQUERY_HAVE_TIFF
#include "TiffLookup.h"
#endif

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

namespace varnquery::detail {

namespace {

// The no-data mark of elevations read through a SampleSource.
inline bool is_nan(double elevation)
{
    return elevation != elevation;
}

} // namespace

struct BulkLookup::CallTables {
    std::vector<std::uint32_t> ahead = std::vector<std::uint32_t>(cell_count, 0);
    std::vector<std::uint8_t> runs = std::vector<std::uint8_t>(cell_count + 1, no_run);
};

namespace {

// The tables of calls done, for the next: fresh pages for them each call
// would cost more than the lookups of a short call. A pool rather than
// thread_local objects: MinGW's runtime frees a thread's thread_local
// storage before their destructors run, which crashed threads at exit.
struct TablePool {
    std::mutex mutex;
    std::vector<std::unique_ptr<BulkLookup::CallTables>> free;
};

TablePool& table_pool()
{
    static TablePool* const pool = new TablePool; // never destroyed: threads may outlive exit()
    return *pool;
}

} // namespace

BulkLookup::CallTables* BulkLookup::take_tables()
{
    TablePool& pool = table_pool();
    {
        const std::lock_guard<std::mutex> lock(pool.mutex);
        if (!pool.free.empty()) {
            CallTables* const tables = pool.free.back().release();
            pool.free.pop_back();
            return tables;
        }
    }
    return new CallTables;
}

void BulkLookup::give_back(CallTables* tables)
{
    if (tables == nullptr) {
        return;
    }
    std::unique_ptr<CallTables> owned(tables);
    TablePool& pool = table_pool();
    const std::lock_guard<std::mutex> lock(pool.mutex);
    pool.free.push_back(std::move(owned));
}

#ifdef VARNQUERY_HAVE_TIFF
BulkLookup::BulkLookup(TileCache& store, const LookupOptions& options, TiffBlocks& tiff,
                       const TileStore::WarningHandler& on_warning)
    : BulkLookup(store, options)
{
    tiff_ = &tiff;
    reader_ = std::make_unique<TiffBlockReader>(
        tiff, options.dataset, [this, &on_warning](const TileProblem& problem, bool is_new) {
            if (is_new) {
                on_warning(problem);
            }
            note(outside, problem, tiff_point_); // by the problem alone, whichever cell met it
        });
}
#endif

void BulkLookup::run(const double* latitudes, const double* longitudes, double* elevations,
                     std::size_t count)
{
    // A tile's demand is what the call has in it, a window ahead, not only
    // what one block has: a call with many points in a tile loads it at
    // once instead of first reading a block's worth of them in place.
    if (count > block && tables_ == nullptr) {
        tables_ = take_tables();
        run_of_cell_ = &tables_->runs;
        ahead_storage_ = &tables_->ahead;
    }
    call_latitudes_ = latitudes;
    call_longitudes_ = longitudes;
    call_elevations_ = elevations;
    // The nearest samples' indices, for 1 arc-second HGT tiles.
    const bool nearest = options_.interpolation == Interpolation::nearest && !reads_blocks();
    for (std::size_t start = 0; start < count; start += block) {
        if (count > block && start % lookahead == 0) {
            // Counted only once a tile not kept needs it: a call over kept
            // tiles does not pay for the count.
            if (ahead_ != nullptr) {
                forget_ahead();
                ahead_ = nullptr;
            }
            window_end_ = std::min(count, start + lookahead);
        }
        const std::size_t size = count - start < block ? count - start : block;
        latitudes_ = latitudes + start;
        longitudes_ = longitudes + start;
        elevations_ = elevations + start;
        block_start_ = start;
        if (beside_ != nullptr) {
            beside_->begin(start, size);
        }

        // Each point's cell and, for the nearest sample, its index: neither
        // needs the tile, and both come from the same floors.
        bool one_cell = true;
        for (std::size_t i = 0; i < size; ++i) {
            const double lat = latitudes_[i];
            const double lon = longitudes_[i];
            if (in_range(lat, lon)) {
                cells_[i] = cell_number(cell_of(lat, lon));
                if (nearest) {
                    indices_[i] = static_cast<std::uint32_t>(sample_index(lat, lon));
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
        for (const AcrossEdges& across : across_edges_) {
            answer_across_edges(across.point, across.home);
        }
        across_edges_.clear();
        if (beside_ != nullptr) {
            beside_->end();
        }
    }
    if (ahead_ != nullptr) {
        forget_ahead();
    }
#ifdef VARNQUERY_HAVE_TIFF
    if (tiff_ != nullptr) {
        answer_later();
    }
#endif
    if (options_.problems != nullptr) {
        std::sort(met_.begin(), met_.end(),
                  [](const Met& a, const Met& b) { return a.met.point < b.met.point; });
        for (Met& met : met_) {
            options_.problems->push_back(std::move(met.met));
        }
    }
}

// Each cell's points from the block at hand to the window's end. Points of
// the block's runs already answered are counted too: their cells' demand is
// only overstated, by less than a block.
void BulkLookup::count_ahead()
{
    ahead_ = ahead_storage_;
    for (std::size_t i = block_start_; i < window_end_; ++i) {
        const double lat = call_latitudes_[i];
        const double lon = call_longitudes_[i];
        if (in_range(lat, lon)) {
            const auto cell = static_cast<std::size_t>(cell_number(cell_of(lat, lon)));
            if ((*ahead_)[cell]++ == 0) {
                touched_.push_back(static_cast<int>(cell));
            }
        }
    }
}

// The block's points in runs of one cell each (runs in the order their cells
// first come, points in their order within a run), through a small hash of
// the cells. Local arrays throughout: the compiler need not reload what a
// store to a byte array might have changed.
bool BulkLookup::group(std::size_t size)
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
    if (options_.interpolation == Interpolation::nearest && runs <= table_runs && !reads_blocks() &&
        answer_from_resident_table(size)) {
        return true;
    }
    std::uint16_t* const order = order_;
    for (std::size_t i = 0; i < size; ++i) {
        order[next[run_of[i]]++] = static_cast<std::uint16_t>(i);
    }
    return false;
}

bool BulkLookup::answer_from_resident_table(std::size_t size)
{
    int cells[table_runs];
    std::size_t in_range = 0;
    std::size_t slot_of_run[table_runs] = {}; // set for every run in range
    for (std::size_t r = 0; r < runs_.size(); ++r) {
        if (runs_[r].cell != outside) {
            slot_of_run[r] = in_range;
            cells[in_range++] = runs_[r].cell;
        }
    }
    TileHandle tiles[table_runs];
    for (std::size_t i = 0; i < in_range; ++i) {
        cells[i] += base_;
    }
    if (!store_.acquire_resident(cells, in_range, tiles)) {
        return false;
    }
    // The nearest indices were worked out on the 1 arc-second grid.
    for (std::size_t i = 0; i < in_range; ++i) {
        if (tiles[i]->grid() != hgt_one_arc_second) {
            return false;
        }
    }
    const std::int16_t* data[table_runs]; // by run; null outside the range
    for (std::size_t r = 0; r < runs_.size(); ++r) {
        data[r] = runs_[r].cell == outside ? nullptr : tiles[slot_of_run[r]]->samples.data();
    }
    const std::uint8_t* const run_of = run_of_;
    const std::uint32_t* const indices = indices_;
    // Points outside the ranges read a void from here.
    static const std::int16_t nothing = void_sample;
    const std::int16_t* address[ahead];
    for (std::size_t first = 0; first < size; first += ahead) {
        const std::size_t count = std::min(ahead, size - first);
        for (std::size_t j = 0; j < count; ++j) {
            const std::int16_t* tile = data[run_of[first + j]];
            address[j] = tile != nullptr ? tile + indices[first + j] : &nothing;
            prefetch(address[j]);
        }
        step_beside(count);
        for (std::size_t j = 0; j < count; ++j) {
            const std::int16_t sample = *address[j];
            put(static_cast<std::uint32_t>(first + j), !is_no_data_sample(sample), sample);
        }
    }
    return true;
}

// For blocks over more cells than the hash takes.
void BulkLookup::group_by_sorting(std::size_t size)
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

template <bool direct> void BulkLookup::answer(const Run& run)
{
    if (run.cell == outside) {
        for (std::uint32_t k = run.begin; k < run.end; ++k) {
            put(point_at<direct>(k), false, 0.0);
        }
        return;
    }
#ifdef VARNQUERY_HAVE_TIFF
    if (tiff_ != nullptr) {
        answer_tiff<direct>(run);
        return;
    }
#endif
    std::uint64_t points = run.end - run.begin;
    if (ahead_storage_ != nullptr && ahead_ == nullptr && !store_.is_kept(base_ + run.cell)) {
        count_ahead();
    }
    if (ahead_ != nullptr) {
        std::uint32_t& remaining = (*ahead_)[static_cast<std::size_t>(run.cell)];
        points = remaining;
        remaining -= run.end - run.begin;
    }
    Access access = store_.acquire(base_ + run.cell, points * reads_per_point_);
    switch (access.kind) {
    case Access::Kind::tile:
        if (access.tile->grid() != hgt_one_arc_second) {
            answer_window<direct>(*access.tile, run); // every rule, on any grid
            return;
        }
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
        answer_from_source<direct>(run.cell, *access.file, run);
        return;
    case Access::Kind::none:
        break;
    }
    note(run.cell, access.problem, block_start_ + point_at<direct>(run.begin));
    for (std::uint32_t k = run.begin; k < run.end; ++k) {
        put(point_at<direct>(k), false, 0.0);
    }
}

template <bool direct> void BulkLookup::answer_nearest(const Tile& tile, const Run& run)
{
    const std::int16_t* const data = tile.samples.data();
    const std::uint32_t* const indices = indices_;
    for (std::uint32_t first = run.begin; first < run.end; first += ahead) {
        const std::uint32_t size = std::min<std::uint32_t>(ahead, run.end - first);
        for (std::uint32_t j = 0; j < size; ++j) {
            prefetch(data + indices[point_at<direct>(first + j)]);
        }
        step_beside(size);
        for (std::uint32_t j = 0; j < size; ++j) {
            const std::uint32_t point = point_at<direct>(first + j);
            const std::int16_t sample = data[indices[point]];
            put(point, !is_no_data_sample(sample), sample);
        }
    }
}

// Bilinear on a tile in memory, written out for its 2 x 2 window: the same
// arithmetic as weigh() gives, where a row or column of weight zero (a point
// on a sample's row or column) is left out by taking a sample already read.
template <bool direct> void BulkLookup::answer_bilinear(const Tile& tile, const Run& run)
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
            const double row = grid_row(latitude(point));
            const double col = grid_col(longitude(point));
            const auto row0 = static_cast<std::int32_t>(row);
            const auto col0 = static_cast<std::int32_t>(col);
            places[j] = {static_cast<std::uint32_t>(index_of(row0, col0)), row - row0, col - col0};
            prefetch(data + places[j].index);
            prefetch(data + places[j].index + samples_per_side);
        }
        step_beside(size);
        for (std::uint32_t j = 0; j < size; ++j) {
            const Place& place = places[j];
            const std::int16_t* const at = data + place.index;
            const bool two_rows = place.row_t != 0.0;
            const bool two_cols = place.col_t != 0.0;
            const std::int16_t s00 = at[0];
            const std::int16_t s01 = two_cols ? at[1] : s00;
            const std::int16_t s10 = two_rows ? at[samples_per_side] : s00;
            const std::int16_t s11 = two_rows ? (two_cols ? at[samples_per_side + 1] : s10) : s01;
            const bool void_met = is_no_data_sample(s00) || is_no_data_sample(s01) ||
                                  is_no_data_sample(s10) || is_no_data_sample(s11);
            const double tc = place.col_t;
            const double tr = place.row_t;
            const double top = (1.0 - tc) * s00 + tc * s01;
            const double bottom = (1.0 - tc) * s10 + tc * s11;
            put(point_at<direct>(first + j), !void_met, (1.0 - tr) * top + tr * bottom);
        }
    }
}

template <bool direct> void BulkLookup::answer_window(const Tile& tile, const Run& run)
{
    const std::int16_t* const data = tile.samples.data();
    const Grid& grid = tile.grid();
    Window windows[ahead];
    std::int16_t samples[largest_window * largest_window];
    for (std::uint32_t first = run.begin; first < run.end; first += ahead) {
        const std::uint32_t size = std::min<std::uint32_t>(ahead, run.end - first);
        for (std::uint32_t j = 0; j < size; ++j) {
            const std::uint32_t point = point_at<direct>(first + j);
            Window& window = windows[j];
            window = window_of(grid, latitude(point), longitude(point), options_.interpolation);
            if (window_is_inside(grid, window)) {
                for (int r = 0; r < window.rows; ++r) {
                    prefetch(data + grid.index(window.row + r, window.col));
                }
            }
        }
        step_beside(size);
        for (std::uint32_t j = 0; j < size; ++j) {
            const std::uint32_t point = point_at<direct>(first + j);
            const Window& window = windows[j];
            if (!window_is_inside(grid, window)) {
                across_edges_.push_back({point, grid}); // after this tile is let go
                continue;
            }
            for (int r = 0; r < window.rows; ++r) {
                const std::int16_t* row = data + grid.index(window.row + r, window.col);
                for (int c = 0; c < window.cols; ++c) {
                    samples[r * largest_window + c] = row[c];
                }
            }
            double value = 0.0;
            const bool has_value = weigh(window, samples, value);
            put(point, has_value, value);
        }
    }
}

// Through the tile's source, a row of a window a read: for a file read in place.
template <bool direct>
void BulkLookup::answer_from_source(int cell, const SampleSource& file, const Run& run)
{
    double samples[largest_window * largest_window];
    bool failed = false;
    for (std::uint32_t k = run.begin; k < run.end; ++k) {
        const std::uint32_t point = point_at<direct>(k);
        if (failed) {
            put(point, false, 0.0);
            continue;
        }
        const Window window =
            window_of(file.grid(), latitude(point), longitude(point), options_.interpolation);
        if (!window_is_inside(file.grid(), window)) {
            across_edges_.push_back({point, file.grid()});
            continue;
        }
        for (int r = 0; r < window.rows && !failed; ++r) {
            failed = !file.read_elevations(window.row + r, window.col, window.cols,
                                           samples + r * largest_window);
        }
        if (failed) {
            TileProblem problem = file.read_problem();
            store_.read_failed(base_ + cell, problem);
            problem.tile = tile_basename(cell_from_number(cell));
            note(cell, problem, block_start_ + point);
            put(point, false, 0.0);
            continue;
        }
        double value = 0.0;
        const bool has_value = weigh(window, samples, is_nan, value);
        put(point, has_value, value);
    }
    sample_reads_ += file.reads();
}

// A window past its tile's edge: each part of it read from the tile it lies
// in, one tile at a time, so that no two are held at once. A neighbour on
// another grid has no samples where the window needs them: no data.
void BulkLookup::answer_across_edges(std::uint32_t point, const Grid& home)
{
    const double lat = latitude(point);
    const double lon = longitude(point);
    const Window window = window_of(home, lat, lon, options_.interpolation);
    const Cell cell_of_point = cell_of(lat, lon);
    double samples[largest_window * largest_window];
    // Neighbours by offset: -1, 0 or +1 tile north (rows) and east (columns).
    for (int north = 1; north >= -1; --north) {
        for (int east = -1; east <= 1; ++east) {
            // Which window rows and columns fall in this neighbour.
            std::vector<std::pair<int, int>> places;
            for (int r = 0; r < window.rows; ++r) {
                const std::int32_t row = window.row + r;
                const int row_tile = row < 0 ? 1 : row >= home.rows.count ? -1 : 0;
                if (row_tile != north) {
                    continue;
                }
                for (int c = 0; c < window.cols; ++c) {
                    const std::int32_t col = window.col + c;
                    const int col_tile = col < 0 ? -1 : col >= home.cols.count ? 1 : 0;
                    if (col_tile == east) {
                        places.emplace_back(r, c);
                    }
                }
            }
            if (places.empty()) {
                continue;
            }
            // Past an edge the rows and columns go on in the neighbour, a
            // degree's spacings on.
            const std::int32_t row_offset = north * home.rows.per_degree;
            const std::int32_t col_offset = -east * home.cols.per_degree;
            const std::int32_t lat_cell = cell_of_point.lat + north;
            const std::int32_t lon_cell =
                (cell_of_point.lon + east + 540) % 360 - 180; // across the antimeridian
            if (lat_cell < -90 || lat_cell > 89) {
                put(point, false, 0.0); // past a pole: there is no such tile
                return;
            }
            const int cell = cell_number({lat_cell, lon_cell});
            int rows_wanted = 0;
            for (int r = 0, last = -1; r < static_cast<int>(places.size()); ++r) {
                if (places[static_cast<std::size_t>(r)].first != last) {
                    last = places[static_cast<std::size_t>(r)].first;
                    ++rows_wanted;
                }
            }
            if (!read_from(cell, places, rows_wanted, samples, window, home, row_offset, col_offset,
                           block_start_ + point)) {
                put(point, false, 0.0);
                return;
            }
        }
    }
    double value = 0.0;
    const bool has_value = weigh(window, samples, is_nan, value);
    put(point, has_value, value);
}

bool BulkLookup::read_from(int cell, const std::vector<std::pair<int, int>>& places,
                           int rows_wanted, double* samples, const Window& window, const Grid& home,
                           std::int32_t row_offset, std::int32_t col_offset, std::size_t point)
{
    Access access = store_.acquire(base_ + cell, static_cast<std::uint64_t>(rows_wanted));
    const SampleSource* const source = access.source();
    if (source == nullptr) {
        note(cell, access.problem, point);
        return false;
    }
    if (source->grid() != home) {
        return false;
    }
    bool read = true;
    for (const auto& [r, c] : places) {
        if (!source->read_elevations(window.row + r + row_offset, window.col + c + col_offset, 1,
                                     samples + r * largest_window + c)) {
            read = false;
            break;
        }
    }
    sample_reads_ += source->reads();
    if (!read) {
        TileProblem problem = source->read_problem();
        store_.read_failed(base_ + cell, problem);
        problem.tile = tile_basename(cell_from_number(cell));
        note(cell, problem, point);
    }
    return read;
}

#ifdef VARNQUERY_HAVE_TIFF
template <bool direct> void BulkLookup::answer_tiff(const Run& run)
{
    const Cell cell = cell_from_number(run.cell);
    tiff_point_ = block_start_ + point_at<direct>(run.begin);
    const std::shared_ptr<const TiffBlocks::Layout> layout = reader_->layout(cell);
    if (layout == nullptr) {
        for (std::uint32_t k = run.begin; k < run.end; ++k) {
            put(point_at<direct>(k), false, 0.0);
        }
        return;
    }
    // Each block held keeps its bytes alive: no more than the budget holds.
    most_held_ = std::max<std::size_t>(
        1, std::min<std::size_t>(TiffBlockReader::largest_capacity,
                                 tiff_->budget_bytes() / layout->block_bytes));
    const std::size_t blocks =
        static_cast<std::size_t>(layout->blocks_across) * layout->blocks_down;
    if (blocks > most_blocks) {
        // A table of them would cost more than it saves: through the rules' path.
        for (std::uint32_t k = run.begin; k < run.end; ++k) {
            later(block_start_ + point_at<direct>(k));
        }
        return;
    }
    if (block_data_.size() < blocks) {
        block_data_.resize(blocks, nullptr);
    }
    const bool nearest = options_.interpolation == Interpolation::nearest;
    if (layout->narrow) {
        nearest ? nearest_from_blocks<direct, float>(run, cell, *layout)
                : answer_from_blocks<direct, float>(run, cell, *layout);
    } else {
        nearest ? nearest_from_blocks<direct, double>(run, cell, *layout)
                : answer_from_blocks<direct, double>(run, cell, *layout);
    }
    let_blocks_go();
}

// The nearest samples of the run's points, where they lie in the tile in a
// block in memory, fetched ahead of their reads; the others later.
template <bool direct, typename Sample>
void BulkLookup::nearest_from_blocks(const Run& run, Cell cell, const TiffBlocks::Layout& layout)
{
    const Grid& grid = layout.grid;
    struct Place {
        std::uint32_t point;
        const Sample* at;
    };
    Place places[ahead];
    for (std::uint32_t first = run.begin; first < run.end; first += ahead) {
        const std::uint32_t size = std::min<std::uint32_t>(ahead, run.end - first);
        std::uint32_t ready = 0;
        for (std::uint32_t j = 0; j < size; ++j) {
            const std::uint32_t point = point_at<direct>(first + j);
            const std::int32_t row =
                GridAxis::nearest(grid.row_position(latitude(point), cell.lat));
            const std::int32_t col =
                GridAxis::nearest(grid.col_position(longitude(point), cell.lon));
            if (!grid.holds(row, col)) {
                later(block_start_ + point); // the neighbour's pixel
                continue;
            }
            const auto r = static_cast<std::uint32_t>(row);
            const auto c = static_cast<std::uint32_t>(col);
            const void* data = block_data(cell, layout, layout.block_of(r, c));
            if (data == nullptr) {
                later(block_start_ + point);
                continue;
            }
            const Sample* at = static_cast<const Sample*>(data) + layout.index_of(r, c);
            prefetch(at);
            places[ready++] = {point, at};
        }
        for (std::uint32_t j = 0; j < ready; ++j) {
            const auto value = static_cast<double>(*places[j].at);
            put(places[j].point, !is_nan(value), value);
        }
    }
}

// The run's points whose windows lie in one block in memory, by the rules
// every grid shares (Interpolation.h), their samples fetched ahead; the
// others later.
template <bool direct, typename Sample>
void BulkLookup::answer_from_blocks(const Run& run, Cell cell, const TiffBlocks::Layout& layout)
{
    const Grid& grid = layout.grid;
    const std::size_t stride = layout.block_width;
    struct Place {
        std::uint32_t point;
        const Sample* at; // the window's first sample
    };
    Place places[ahead];
    Window windows[ahead];
    double samples[largest_window * largest_window];
    for (std::uint32_t first = run.begin; first < run.end; first += ahead) {
        const std::uint32_t size = std::min<std::uint32_t>(ahead, run.end - first);
        std::uint32_t ready = 0;
        for (std::uint32_t j = 0; j < size; ++j) {
            const std::uint32_t point = point_at<direct>(first + j);
            Window& window = windows[ready];
            window = window_of(grid, latitude(point), longitude(point), options_.interpolation);
            if (!window_is_inside(grid, window)) {
                later(block_start_ + point);
                continue;
            }
            const auto r = static_cast<std::uint32_t>(window.row);
            const auto c = static_cast<std::uint32_t>(window.col);
            const std::size_t in_block = layout.block_of(r, c);
            if (in_block != layout.block_of(r + static_cast<std::uint32_t>(window.rows - 1),
                                            c + static_cast<std::uint32_t>(window.cols - 1))) {
                later(block_start_ + point); // across blocks
                continue;
            }
            const void* data = block_data(cell, layout, in_block);
            if (data == nullptr) {
                later(block_start_ + point);
                continue;
            }
            const Sample* at = static_cast<const Sample*>(data) + layout.index_of(r, c);
            for (int k = 0; k < window.rows; ++k) {
                prefetch(at + static_cast<std::size_t>(k) * stride);
            }
            places[ready++] = {point, at};
        }
        for (std::uint32_t j = 0; j < ready; ++j) {
            const Place& place = places[j];
            const Window& window = windows[j];
            for (int r = 0; r < window.rows; ++r) {
                const Sample* row = place.at + static_cast<std::size_t>(r) * stride;
                for (int c = 0; c < window.cols; ++c) {
                    samples[r * largest_window + c] = static_cast<double>(row[c]);
                }
            }
            double value = 0.0;
            const bool has_value = weigh(window, samples, is_nan, value);
            put(place.point, has_value, value);
        }
    }
}

const void* BulkLookup::ask_for_block(Cell cell, const TiffBlocks::Layout& layout,
                                      std::size_t number)
{
    const void*& data = block_data_[number];
    blocks_asked_.push_back(number);
    data = &unavailable_;
    if (held_.size() == most_held_) {
        return nullptr;
    }
    TileProblem problem;
    bool is_new = false;
    bool not_kept = false;
    TiffBlocks::Block found =
        tiff_->block(options_.dataset, cell, layout, number, problem, is_new, &not_kept);
    if (found == nullptr) {
        return nullptr; // not in memory, or the tile reopened: it is read again later
    }
    data = found->narrow.empty() ? static_cast<const void*>(found->wide.data())
                                 : static_cast<const void*>(found->narrow.data());
    held_.push_back(std::move(found));
    return data;
}

void BulkLookup::let_blocks_go()
{
    for (const std::size_t number : blocks_asked_) {
        block_data_[number] = nullptr;
    }
    blocks_asked_.clear();
    held_.clear();
}

// Keyed by cell and by the eighth of a degree each way within it.
void BulkLookup::later(std::size_t point)
{
    const double lat = call_latitudes_[point];
    const double lon = call_longitudes_[point];
    const Cell cell = cell_of(lat, lon);
    const auto eighth = [](double into) {
        return std::min<std::int64_t>(7, static_cast<std::int64_t>(into * 8));
    };
    later_.emplace_back(static_cast<std::int64_t>(cell_number(cell)) * 64 +
                            eighth(lat - cell.lat) * 8 + eighth(lon - cell.lon),
                        point);
}

// The points put off, in order of where they lie, each block decoded as
// they need it.
void BulkLookup::answer_later()
{
    std::sort(later_.begin(), later_.end());
    for (const auto& [key, point] : later_) {
        tiff_point_ = point;
        double value = 0.0;
        // Once more when its tile was reopened with another layout meanwhile.
        for (int attempt = 0; attempt < 2; ++attempt) {
            reader_->clear_stale();
            value = tiff_elevation(*reader_, call_latitudes_[point], call_longitudes_[point],
                                   options_.interpolation);
            if (!reader_->stale()) {
                break;
            }
        }
        call_elevations_[point] = is_nan(value) ? options_.missing : value;
    }
    later_.clear();
}
#endif

void BulkLookup::note(int cell, const TileProblem& problem, std::size_t point)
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

} // namespace varnquery::detail
