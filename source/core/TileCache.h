#pragma once

// The store's tiles and what it knows of each: kept in memory (least
// recently used first to go, within the byte budget), being loaded, or
// unusable with the problem that makes it so. A lookup asks for a tile and
// gets an Access: the samples in memory, which stay alive as long as the
// Access does, even if the tile is dropped meanwhile; a file open for reads
// in place; or the problem. Thread-safe.

#include "TileSource.h"

#include <varnquery/TileStore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace varnquery::detail {

using Tile = TileInMemory;
using TileHandle = std::shared_ptr<const Tile>;

// How a lookup reaches one tile's samples for a while.
struct Access {
    enum class Kind { tile, file, none };
    Kind kind = Kind::none;
    TileHandle tile;                          // tile: the samples in memory
    std::unique_ptr<detail::SampleFile> file; // file: positional reads
    detail::TileSignature signature;          // none, after a failed open: the files as they were
    TileProblem problem;                      // none: what is wrong

    // The samples, in memory or in the file; null for none.
    [[nodiscard]] const SampleSource* source() const
    {
        return kind == Kind::tile ? static_cast<const SampleSource*>(tile.get()) : file.get();
    }
};

// The store's tiles and their states, shared by every lookup.
class TileCache {
public:
    // Tiles of one or more directories under one budget: a tile's key is its
    // cell number plus cell_count times its directory's index.
    TileCache(std::vector<std::string> directories, TileStore::Settings settings);

    // The cell's tile for `reads` sample reads' worth of points: in memory,
    // loaded if its reads would pay for it, else open for positional reads;
    // or the problem that keeps it from being read.
    Access acquire(int cell, std::uint64_t reads);

    // The tiles of `cells` that are in memory now, as they are used for a
    // moment: true, with `tiles` filled in order, only when every one is.
    // Never loads, waits or reads a file.
    bool acquire_resident(const int* cells, std::size_t count, TileHandle* tiles);

    // Forgets every tile kept and every failure remembered: the next query
    // of each looks at its files anew. Reads in progress keep their tiles.
    void drop_all();

    // Whether the tile is in memory now.
    [[nodiscard]] bool is_kept(int cell) const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = slots_.find(cell);
        return found != slots_.end() && found->second.state == State::ready;
    }

    // A positional read of the tile failed: remember it as a whole load would.
    void read_failed(int cell, TileProblem problem);

    void count_sample_reads(std::uint64_t reads)
    {
        sample_reads_.fetch_add(reads, std::memory_order_relaxed);
    }

    TileStore::Statistics statistics() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        TileStore::Statistics copy = statistics_;
        copy.sample_reads = sample_reads_.load(std::memory_order_relaxed);
        copy.resident_tiles = recent_.size();
        copy.resident_bytes = kept_bytes_;
        return copy;
    }

    std::size_t budget() const { return budget_; }

private:
    using Clock = std::chrono::steady_clock;
    enum class State { absent, loading, ready, failed };
    struct Slot {
        State state = State::absent;
        TileHandle tile;
        std::list<int>::iterator recent_position;
        bool archive = false;    // its file is compressed: it is only ever loaded whole
        std::uint64_t reads = 0; // sample reads since it was last in memory
        // failed: what is wrong; failed and ready: the files as they were,
        // when last looked at.
        TileProblem problem;
        detail::TileSignature signature;
        Clock::time_point checked;
        // The last problem given to the handler since the tile last loaded.
        bool reported = false;
        TileProblem last_reported;
    };

    std::string name_of(int key) const
    {
        return detail::tile_basename(detail::cell_from_number(key % detail::cell_count));
    }
    const std::string& directory_of(int key) const
    {
        return directories_[static_cast<std::size_t>(key / detail::cell_count)];
    }
    // Drops the least recently used tile; false when none is kept. Lock held.
    bool drop_oldest();
    // Drops a kept tile, not for the budget. Lock held.
    void forget(Slot& slot);
    // Notes the tiles held now for peak_resident_tiles. Lock held.
    void note_peak()
    {
        statistics_.peak_resident_tiles =
            std::max(statistics_.peak_resident_tiles, recent_.size() + filling_);
    }
    Access load(int cell, Slot& slot, std::unique_lock<std::mutex>& lock);
    Access open_for_reads(int cell, Slot& slot, std::unique_lock<std::mutex>& lock);
    // Records a failure (lock held) and returns the problem to report now,
    // if it is new; `signature` is of the files before they were tried.
    bool fail(Slot& slot, const TileProblem& problem, const detail::TileSignature& signature);
    void report(const TileProblem& problem)
    {
        const std::lock_guard<std::mutex> one_at_a_time(warning_mutex_);
        on_warning_(problem);
    }

    const std::vector<std::string> directories_;
    const std::size_t budget_;
    const std::chrono::milliseconds recheck_interval_;
    const std::uint64_t reads_per_load_;
    const TileStore::WarningHandler on_warning_;

    mutable std::mutex mutex_;
    std::condition_variable load_finished_;
    // Never erased, so references to slots stay valid while the lock is released.
    std::unordered_map<int, Slot> slots_;
    std::list<int> recent_;         // cells of the tiles kept, most recently used first
    std::size_t loading_ = 0;       // loads under way, from their first look at the file
    std::size_t filling_ = 0;       // loads that made room and are reading their tile in
    std::size_t filling_bytes_ = 0; // the room those loads made
    std::size_t kept_bytes_ = 0;    // of the tiles kept
    TileStore::Statistics statistics_;
    std::atomic<std::uint64_t> sample_reads_{0};
    std::mutex warning_mutex_;
};

} // namespace varnquery::detail
