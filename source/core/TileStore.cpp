#include <varnquery/TileStore.h>

#include "TileFormat.h"

#include <condition_variable>
#include <iostream>
#include <list>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

namespace varnquery {

namespace {

struct Tile {
    detail::TileSamples samples;
};
using TileHandle = std::shared_ptr<const Tile>;

constexpr std::size_t tile_bytes = static_cast<std::size_t>(detail::tile_file_size);

void write_to_stderr(const std::string& lines)
{
    std::cerr << lines << std::flush;
}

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

} // namespace

class TileStore::Impl {
public:
    Impl(std::string directory, std::size_t budget, WarningHandler on_warning)
        : directory_(std::move(directory)), budget_(budget),
          on_warning_(on_warning ? std::move(on_warning) : WarningHandler(write_to_stderr))
    {
    }

    // The cell's tile, loading it if needed; null when its file is unusable.
    TileHandle acquire(int cell);

    Statistics statistics() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        Statistics copy = statistics_;
        copy.resident_tiles = recent_.size();
        copy.resident_bytes = recent_.size() * tile_bytes;
        return copy;
    }

    std::size_t budget() const { return budget_; }

private:
    enum class State { absent, loading, ready, unusable };
    struct Slot {
        State state = State::absent;
        TileHandle tile;
        std::list<int>::iterator recent_position;
    };

    // Drops the least recently used tile; false when none is kept. Lock held.
    bool drop_oldest();
    TileHandle load(int cell, Slot& slot, std::unique_lock<std::mutex>& lock);

    const std::string directory_;
    const std::size_t budget_;
    const WarningHandler on_warning_;

    mutable std::mutex mutex_;
    std::condition_variable load_finished_;
    // Never erased, so references to slots stay valid while the lock is released.
    std::unordered_map<int, Slot> slots_;
    std::list<int> recent_; // cells of the tiles kept, most recently used first
    Statistics statistics_;
    std::mutex warning_mutex_;
};

bool TileStore::Impl::drop_oldest()
{
    if (recent_.empty()) {
        return false;
    }
    Slot& slot = slots_[recent_.back()];
    recent_.pop_back();
    slot.tile.reset();
    slot.state = State::absent;
    ++statistics_.evictions;
    return true;
}

TileHandle TileStore::Impl::acquire(int cell)
{
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& slot = slots_[cell];
    for (;;) {
        switch (slot.state) {
        case State::ready:
            recent_.splice(recent_.begin(), recent_, slot.recent_position);
            return slot.tile;
        case State::unusable:
            return nullptr;
        case State::loading:
            load_finished_.wait(lock);
            continue;
        case State::absent:
            return load(cell, slot, lock);
        }
    }
}

TileHandle TileStore::Impl::load(int cell, Slot& slot, std::unique_lock<std::mutex>& lock)
{
    slot.state = State::loading;
    while (!recent_.empty() && (recent_.size() + 1) * tile_bytes > budget_) {
        drop_oldest();
    }
    const std::string basename = detail::tile_basename(detail::cell_from_number(cell));
    const std::string path = detail::tile_file_path(directory_, basename);

    std::shared_ptr<Tile> tile;
    detail::TileLoad outcome;
    try {
        lock.unlock();
        for (;;) {
            try {
                tile = std::make_shared<Tile>();
                outcome = detail::load_tile_file(path, tile->samples);
                break;
            } catch (const std::bad_alloc&) {
                // Make room and try again, until no other tile is left to drop.
                tile.reset();
                const std::lock_guard<std::mutex> relock(mutex_);
                if (!drop_oldest()) {
                    throw;
                }
            }
        }
        lock.lock();
    } catch (...) {
        if (!lock.owns_lock()) {
            lock.lock();
        }
        slot.state = State::absent; // the next query tries again
        load_finished_.notify_all();
        throw;
    }

    if (outcome.loaded) {
        slot.tile = std::move(tile);
        slot.state = State::ready;
        recent_.push_front(cell);
        slot.recent_position = recent_.begin();
        ++statistics_.loads;
    } else {
        slot.state = State::unusable;
        ++statistics_.failures;
    }
    load_finished_.notify_all();
    TileHandle handle = slot.tile;
    lock.unlock();

    if (!outcome.loaded) {
        std::string lines;
        if (!outcome.message.empty()) {
            lines = outcome.message + "\n";
        }
        lines += detail::tile_warning(basename) + "\n";
        const std::lock_guard<std::mutex> one_at_a_time(warning_mutex_);
        on_warning_(lines);
    }
    return handle;
}

TileStore::TileStore(const std::string& hgt_directory, std::size_t budget_bytes,
                     WarningHandler on_warning)
    : impl_(std::make_unique<Impl>(hgt_directory, budget_bytes, std::move(on_warning)))
{
}

TileStore::~TileStore() = default;

double TileStore::get_elevation(double latitude, double longitude)
{
    double elevation = no_data;
    get_elevations(&latitude, &longitude, &elevation, 1);
    return elevation;
}

void TileStore::get_elevations(const double* latitudes, const double* longitudes,
                               double* elevations, std::size_t count, double missing)
{
    // Each block is worked in two passes: first every point's cell and sample
    // index, with the samples of the tile at hand fetched ahead; then the
    // reads, which by then mostly find their samples in the cache.
    constexpr std::size_t block = 64;
    constexpr int outside = -1;
    TileHandle tile;
    int tile_cell = outside;
    int cells[block];
    std::size_t indices[block];

    for (std::size_t start = 0; start < count; start += block) {
        const std::size_t size = count - start < block ? count - start : block;
        for (std::size_t i = 0; i < size; ++i) {
            const double latitude = latitudes[start + i];
            const double longitude = longitudes[start + i];
            if (!detail::in_range(latitude, longitude)) {
                cells[i] = outside;
                continue;
            }
            cells[i] = detail::cell_number(detail::cell_of(latitude, longitude));
            indices[i] = detail::sample_index(latitude, longitude);
            if (cells[i] == tile_cell && tile) {
                prefetch(tile->samples.data() + indices[i]);
            }
        }
        for (std::size_t i = 0; i < size; ++i) {
            double elevation = no_data;
            if (cells[i] != outside) {
                if (cells[i] != tile_cell) {
                    tile.reset(); // let a dropped tile go before the next one loads
                    tile = impl_->acquire(cells[i]);
                    tile_cell = cells[i];
                }
                if (tile) {
                    elevation = detail::sample_elevation(tile->samples[indices[i]]);
                }
            }
            elevations[start + i] = elevation == no_data ? missing : elevation;
        }
    }
}

TileStore::Statistics TileStore::statistics() const
{
    return impl_->statistics();
}

std::size_t TileStore::budget_bytes() const
{
    return impl_->budget();
}

} // namespace varnquery
