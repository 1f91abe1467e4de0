#include "TileCache.h"

#include <algorithm>
#include <iostream>
#include <new>
#include <utility>

namespace varnquery::detail {

namespace {

using Clock = std::chrono::steady_clock;

void write_to_stderr(const TileProblem& problem)
{
    std::cerr << warning_lines(problem) << std::flush;
}

} // namespace

TileCache::TileCache(std::vector<std::string> directories, TileStore::Settings settings)
    : directories_(std::move(directories)), budget_(settings.budget_bytes),
      recheck_interval_(settings.recheck_interval), reads_per_load_(settings.reads_per_load),
      on_warning_(settings.on_warning ? std::move(settings.on_warning)
                                      : TileStore::WarningHandler(write_to_stderr))
{
}

bool TileCache::drop_oldest()
{
    if (recent_.empty()) {
        return false;
    }
    Slot& slot = slots_[recent_.back()];
    recent_.pop_back();
    kept_bytes_ -= slot.tile->samples.size() * sizeof(std::int16_t);
    slot.tile.reset();
    slot.state = State::absent;
    ++statistics_.evictions;
    return true;
}

void TileCache::forget(Slot& slot)
{
    recent_.erase(slot.recent_position);
    kept_bytes_ -= slot.tile->samples.size() * sizeof(std::int16_t);
    slot.tile.reset();
    slot.state = State::absent;
}

void TileCache::drop_all()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [cell, slot] : slots_) {
        if (slot.state == State::ready) {
            forget(slot);
        } else if (slot.state == State::failed) {
            slot.state = State::absent; // looked at again by the next query
        }
    }
}

bool TileCache::fail(Slot& slot, const TileProblem& problem, const detail::TileSignature& signature)
{
    ++statistics_.failures;
    // A lack of resources is not the file's fault: the next query tries again.
    if (problem.kind == TileProblem::Kind::unavailable) {
        slot.state = State::absent;
    } else {
        slot.state = State::failed;
        slot.problem = problem;
        slot.signature = signature;
        slot.checked = Clock::now();
    }
    if (slot.reported && slot.last_reported == problem) {
        return false;
    }
    slot.reported = true;
    slot.last_reported = problem;
    return true;
}

bool TileCache::acquire_resident(const int* cells, std::size_t count, TileHandle* tiles)
{
    const Clock::time_point now = Clock::now();
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) {
        const auto found = slots_.find(cells[i]);
        if (found == slots_.end() || found->second.state != State::ready ||
            now - found->second.checked >= recheck_interval_) {
            return false; // acquire() loads it, or looks at its files again
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        Slot& slot = slots_.find(cells[i])->second;
        recent_.splice(recent_.begin(), recent_, slot.recent_position);
        tiles[i] = slot.tile;
    }
    return true;
}

Access TileCache::acquire(int cell, std::uint64_t reads)
{
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& slot = slots_[cell];
    for (;;) {
        switch (slot.state) {
        case State::ready: {
            // A kept tile's files may be replaced on disk: looked at again as
            // often as a failed tile's.
            const Clock::time_point now = Clock::now();
            if (now - slot.checked >= recheck_interval_) {
                slot.checked = now; // one look at a time
                lock.unlock();
                const detail::TileSignature signature =
                    detail::tile_signature(directory_of(cell), name_of(cell));
                lock.lock();
                if (slot.state == State::ready && signature != slot.signature) {
                    forget(slot); // changed: load it again
                }
                if (slot.state != State::ready) {
                    continue;
                }
            }
            recent_.splice(recent_.begin(), recent_, slot.recent_position);
            Access access;
            access.kind = Access::Kind::tile;
            access.tile = slot.tile;
            return access;
        }
        case State::loading:
            load_finished_.wait(lock);
            continue;
        case State::failed: {
            const Clock::time_point now = Clock::now();
            if (now - slot.checked >= recheck_interval_) {
                slot.checked = now; // one look at a time
                lock.unlock();
                const detail::TileSignature signature =
                    detail::tile_signature(directory_of(cell), name_of(cell));
                lock.lock();
                if (slot.state == State::failed && signature != slot.signature) {
                    slot.state = State::absent; // changed: try it again
                }
                if (slot.state != State::failed) {
                    continue;
                }
            }
            Access access;
            access.problem = slot.problem;
            return access;
        }
        case State::absent:
            break;
        }
        // A tile not kept is read in place until its reads would pay for a
        // load, whether or not the budget has room: renting until the rent
        // equals the price is never worse than twice the better choice made
        // in hindsight, and a load costs the same either way.
        // Each opening for reads is charged too: with its checks it costs
        // about four reads (docs/performance.md), and a caller of one point
        // at a time opens the file every time.
        constexpr std::uint64_t open_in_reads = 4;
        if (!slot.archive && slot.reads + reads + open_in_reads < reads_per_load_) {
            slot.reads += reads + open_in_reads;
            Access access = open_for_reads(cell, slot, lock);
            if (access.kind == Access::Kind::tile) {
                continue; // an archive after all: load it
            }
            return access;
        }
        return load(cell, slot, lock);
    }
}

Access TileCache::open_for_reads(int cell, Slot& slot, std::unique_lock<std::mutex>& lock)
{
    const std::string name = name_of(cell);
    Access access;
    lock.unlock();
    access.file = std::make_unique<detail::SampleFile>(directory_of(cell), name);
    if (!access.file->is_open() && !access.file->is_archive()) {
        // Taken after the failure, not before the open as for a whole load:
        // reads in place are too cheap to pay five stat calls each time. A
        // file repaired within these microseconds waits for its next change.
        access.signature = detail::tile_signature(directory_of(cell), name);
    }
    lock.lock();
    if (access.file->is_archive()) {
        slot.archive = true;
        access.kind = Access::Kind::tile; // tells acquire to go round again
        return access;
    }
    if (access.file->is_open()) {
        access.kind = Access::Kind::file;
        return access;
    }
    access.problem = access.file->failure().problem;
    access.problem.tile = name;
    access.file.reset();
    if (slot.state == State::absent && fail(slot, access.problem, access.signature)) {
        lock.unlock();
        report(access.problem);
        lock.lock();
    }
    return access;
}

void TileCache::read_failed(int cell, TileProblem problem)
{
    problem.tile = name_of(cell);
    const detail::TileSignature signature =
        detail::tile_signature(directory_of(cell), problem.tile);
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& slot = slots_[cell];
    // Only where no one has loaded the tile meanwhile.
    if (slot.state == State::absent && fail(slot, problem, signature)) {
        lock.unlock();
        report(problem);
    }
}

Access TileCache::load(int cell, Slot& slot, std::unique_lock<std::mutex>& lock)
{
    slot.state = State::loading;
    ++loading_;
    const std::string basename = name_of(cell);

    std::shared_ptr<Tile> tile;
    detail::TileLoad outcome;
    detail::TileSignature signature;
    bool archive = false;
    bool filling = false;  // counted in filling_
    std::size_t bytes = 0; // the room made for it
    try {
        lock.unlock();
        signature = detail::tile_signature(directory_of(cell), basename);
        // A tile that is plainly missing or broken pushes no other out.
        outcome = detail::probe_tile_source(directory_of(cell), basename);
        lock.lock();
        if (outcome.loaded) {
            // Room for the tile itself too. At least one tile is kept,
            // whatever the budget.
            bytes = outcome.grid.samples() * sizeof(std::int16_t);
            while (!recent_.empty() && kept_bytes_ + filling_bytes_ + bytes > budget_) {
                drop_oldest();
            }
            ++filling_;
            filling_bytes_ += bytes;
            filling = true;
            note_peak();
        }
        lock.unlock();
        for (; outcome.loaded;) {
            try {
                tile = std::make_shared<Tile>();
                outcome =
                    detail::load_tile_source(directory_of(cell), basename, tile->samples, archive);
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
        if (filling) {
            --filling_;
            filling_bytes_ -= bytes;
        }
        --loading_;
        slot.state = State::absent; // not remembered: the next query tries again
        load_finished_.notify_all();
        throw;
    }
    if (filling) {
        --filling_;
        filling_bytes_ -= bytes;
    }
    --loading_;
    slot.archive = archive;

    Access access;
    bool new_problem = false;
    if (outcome.loaded) {
        tile->tile_grid = outcome.grid;
        kept_bytes_ += tile->samples.size() * sizeof(std::int16_t);
        slot.tile = std::move(tile);
        slot.state = State::ready;
        slot.signature = signature;
        slot.checked = Clock::now();
        slot.reads = 0;
        slot.reported = false;
        recent_.push_front(cell);
        slot.recent_position = recent_.begin();
        ++statistics_.loads;
        note_peak();
        // Loads that ran side by side may have left more than the budget.
        while (kept_bytes_ > budget_ && recent_.back() != cell) {
            drop_oldest();
        }
        access.kind = Access::Kind::tile;
        access.tile = slot.tile;
    } else {
        access.problem = outcome.problem;
        access.problem.tile = basename;
        new_problem = fail(slot, access.problem, signature);
    }
    load_finished_.notify_all();
    lock.unlock();
    if (new_problem) {
        report(access.problem);
    }
    return access;
}

} // namespace varnquery::detail
