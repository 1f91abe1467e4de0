/*
 * Serves decoded blocks of TIFF tiles from memory, within a byte budget that drops the least
 * recently used first, and limits how many files stay open. A caller first gets a tile's layout,
 * which opens the file if needed, then asks for blocks with that same Layout object, whose address
 * block() compares to notice a tile opened afresh. Each tile has a slot that is unopened, open,
 * closed or failed. The slot's file_mutex covers opening and decoding, and mutex_ the shared maps,
 * lists and states. Whoever waits for both takes file_mutex first.
 */
#include "TiffBlocks.h"

#include "TileNames.h"

#include <utility>

namespace varnquery::detail {

namespace {

// The slot's key fills the upper 32 bits and the block the lower, so drop_blocks gets the tile
// back with a shift: slot 3, block 5 gives 3 * 2^32 + 5.
std::uint64_t block_key(int slot_key, std::size_t block)
{
    return static_cast<std::uint64_t>(slot_key) << 32 | static_cast<std::uint32_t>(block);
}

} // namespace

TiffBlocks::TiffBlocks(std::vector<Dataset> datasets, std::size_t budget_bytes,
                       std::chrono::milliseconds recheck_interval)
    : datasets_(std::move(datasets)), budget_(budget_bytes), recheck_interval_(recheck_interval)
{
}

// Makes the slot on first use. Callers go on using the reference after the lock is released, which
// holds because slots are not erased here, only reset.
TiffBlocks::Slot& TiffBlocks::slot_of(int key)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return slots_[key];
}

// Needs mutex_ held. Returns true when the problem differs from the last one reported for this
// slot, so that the caller can report a repeated problem once.
bool TiffBlocks::fail(Slot& slot, TileProblem problem, TileProblem& out)
{
    ++statistics_.failures;
    slot.tile.reset();
    // Only an open slot has an entry in open_files_, so this must come before the state changes.
    if (slot.state == State::open) {
        open_files_.erase(slot.open_position);
    }
    // A lack of resources is not the file's fault: the next point tries again.
    slot.state = problem.kind == TileProblem::Kind::unavailable ? State::unopened : State::failed;
    slot.checked = Clock::now();
    const bool is_new = !slot.reported || problem != slot.problem;
    slot.reported = true;
    slot.problem = std::move(problem);
    out = slot.problem;
    return is_new;
}

// Called with the slot's file_mutex held but not mutex_, which is taken only after the file work.
// The outcome is left in slot.state: open, or what fail() sets.
void TiffBlocks::open(Slot& slot, std::size_t dataset, Cell cell)
{
    const Dataset& d = datasets_[dataset];
    const auto candidates = tiff_candidates(d.directory, d.kind, cell);
    std::array<FileSignature, 2> signature;
    // Signatures are taken before the file is opened: if it is replaced in between, the older
    // signature is kept and the next check sees the change.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        signature[i] = candidates[i].empty() ? FileSignature{} : file_signature(candidates[i]);
    }
    TileLoad failure = failed_load(TileProblem::Kind::missing, candidates[0]);
    std::unique_ptr<TiffTile> tile;
    for (const std::string& path : candidates) {
        if (path.empty()) {
            continue;
        }
        TileLoad attempt;
        tile = open_cell_tile(path, cell, attempt);
        if (tile != nullptr) {
            slot.path = path;
            break;
        }
        // Only a missing file leads on to the next candidate. Any other problem stops the search
        // and is the one reported, rather than being hidden by a second name.
        if (attempt.problem.kind != TileProblem::Kind::missing) {
            failure = attempt;
            break;
        }
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (tile == nullptr) {
        slot.signature = signature;
        failure.problem.tile = tile_basename(cell);
        TileProblem ignored;
        (void)fail(slot, failure.problem, ignored);
        return;
    }
    // Callers may still hold the layout of a closed tile and compute block numbers from it, so a
    // reopened file has to match it exactly, and the same Layout object is kept.
    if (slot.state == State::closed) {
        const TiffGeoreference& g = tile->georeference();
        const TiffGeoreference& was = slot.layout->georeference;
        if (g.columns != was.columns || g.rows != was.rows || g.west != was.west ||
            g.north != was.north || g.pixel_width != was.pixel_width ||
            g.pixel_height != was.pixel_height || tile->block_width() != slot.layout->block_width ||
            tile->block_height() != slot.layout->block_height) {
            // The old signature stays, so that the next look sees the change
            // and opens the new file afresh.
            TileLoad changed = invalid_tile(slot.path, "the file changed while it was in use");
            changed.problem.tile = tile_basename(cell);
            TileProblem ignored;
            (void)fail(slot, changed.problem, ignored);
            return;
        }
        if (signature != slot.signature) {
            drop_blocks(key_of(dataset, cell)); // the old file's samples
        }
    } else {
        auto layout = std::make_shared<Layout>();
        layout->georeference = tile->georeference();
        layout->grid = grid_of(tile->georeference());
        layout->block_width = tile->block_width();
        layout->block_height = tile->block_height();
        // Rounded up, so that a partial last block counts: 3600 columns in blocks of 1024 give
        // (3600 + 1023) / 1024 = 4.
        layout->blocks_across =
            (layout->georeference.columns + tile->block_width() - 1) / tile->block_width();
        layout->blocks_down =
            (layout->georeference.rows + tile->block_height() - 1) / tile->block_height();
        layout->block_bytes = tile->block_bytes();
        layout->narrow = tile->block_bytes() == tile->block_samples() * sizeof(float);
        // The power of two of a block side, or 0 when there is none to use: 1024 gives 10, while
        // 1000 stops at 10, fails the comparison and gives 0. The bound of 31 keeps the shift
        // valid for 32 bits.
        const auto shift_of = [](std::uint32_t side) {
            unsigned shift = 0;
            while (shift < 31 && (std::uint32_t{1} << shift) < side) {
                ++shift;
            }
            return (std::uint32_t{1} << shift) == side && side > 1 ? shift : 0u;
        };
        layout->width_shift = shift_of(tile->block_width());
        layout->height_shift = shift_of(tile->block_height());
        slot.layout = std::move(layout);
    }
    slot.signature = signature;
    slot.checked = Clock::now();
    slot.tile = std::move(tile);
    slot.state = State::open;
    // After a successful open, even the same problem as before counts as new.
    slot.reported = false;
    open_files_.push_front(key_of(dataset, cell));
    slot.open_position = open_files_.begin();
}

// The caller also holds this slot's file_mutex, and the slot is open. Splicing moves the list node
// without invalidating open_position.
void TiffBlocks::note_open(int key, Slot& slot)
{
    // Lock held: the file just used goes to the front; past the limit the
    // last is closed, if no thread is reading it now.
    open_files_.splice(open_files_.begin(), open_files_, slot.open_position);
    if (open_files_.size() <= max_open_files) {
        return;
    }
    const int oldest = open_files_.back();
    // The caller already holds this slot's file_mutex, and a thread must not try to lock a
    // std::mutex it owns.
    if (oldest == key) {
        return;
    }
    Slot& victim = slots_[oldest];
    // Waiting here would take the locks in the reverse order and could deadlock with a reader that
    // holds the file and wants mutex_. A busy file therefore stays open past the limit until a
    // later call.
    std::unique_lock<std::mutex> file(victim.file_mutex, std::try_to_lock);
    if (file.owns_lock() && victim.state == State::open) {
        // Layout, signature and decoded blocks stay, so a closed tile still answers from memory;
        // block() reopens it for a block that is not kept.
        victim.tile.reset();
        victim.state = State::closed;
        open_files_.pop_back();
    }
}

// Needs mutex_ held. Walks the whole list, as recent_ is ordered by use and not by tile, and keeps
// recent_, blocks_ and resident_bytes_ in step. A block already handed out lives on through its
// shared pointer.
void TiffBlocks::drop_blocks(int key)
{
    for (auto at = recent_.begin(); at != recent_.end();) {
        if (static_cast<int>(*at >> 32) != key) {
            ++at;
            continue;
        }
        const auto kept = blocks_.find(*at);
        resident_bytes_ -= kept->second.block->bytes();
        blocks_.erase(kept);
        at = recent_.erase(at);
    }
}

// Needs both the slot's file_mutex and mutex_. The next open() builds a new Layout, so block()
// turns away callers that still hold the old one.
void TiffBlocks::forget(int key, Slot& slot)
{
    drop_blocks(key);
    if (slot.state == State::open) {
        open_files_.erase(slot.open_position);
    }
    slot.tile.reset();
    slot.layout.reset();
    slot.state = State::unopened;
    slot.reported = false;
}

// Compares both candidate names, so a file that appears, disappears or is replaced under either
// counts as a change. This is also how a tile once missing is found later.
bool TiffBlocks::files_changed(const Slot& slot, std::size_t dataset, Cell cell) const
{
    const auto candidates =
        tiff_candidates(datasets_[dataset].directory, datasets_[dataset].kind, cell);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const FileSignature now_signature =
            candidates[i].empty() ? FileSignature{} : file_signature(candidates[i]);
        if (now_signature != slot.signature[i]) {
            return true;
        }
    }
    return false;
}

void TiffBlocks::drop_all()
{
    // The slots are listed first because mutex_ cannot be held while waiting for a file_mutex. A
    // slot first made after this point is not dropped.
    std::vector<std::pair<int, Slot*>> all;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [key, slot] : slots_) {
            all.emplace_back(key, &slot);
        }
    }
    // Each file's lock before the store's, as the readers take them.
    for (const auto& [key, slot] : all) {
        const std::lock_guard<std::mutex> file(slot->file_mutex);
        const std::lock_guard<std::mutex> lock(mutex_);
        forget(key, *slot);
    }
}

// Returns null with `problem` set when the tile cannot be used. The first look needs only mutex_;
// file_mutex is taken when the tile must be opened or forgotten. new_problem is true only for the
// thread whose own open() failed.
std::shared_ptr<const TiffBlocks::Layout>
TiffBlocks::layout(std::size_t dataset, Cell cell, TileProblem& problem, bool& new_problem)
{
    new_problem = false;
    const int key = key_of(dataset, cell);
    Slot& slot = slot_of(key);
    bool changed = false; // a usable tile's files changed: it is forgotten first
    const auto known = [&]() -> int {
        // Lock held: 1 usable, 0 unusable, -1 not known yet.
        if (slot.state == State::unopened) {
            return -1;
        }
        const bool usable = slot.state == State::open || slot.state == State::closed;
        if (!usable) {
            problem = slot.problem;
        }
        const Clock::time_point now = Clock::now();
        if (now - slot.checked < recheck_interval_) {
            return usable ? 1 : 0;
        }
        // Set whatever the check finds, so the files are looked at about once per interval and not
        // for each point.
        slot.checked = now;
        if (!files_changed(slot, dataset, cell)) {
            return usable ? 1 : 0;
        }
        if (usable) {
            changed = true; // closed once the file's lock is held
        } else {
            slot.state = State::unopened;
        }
        return -1;
    };
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const int usable = known();
        if (usable >= 0) {
            return usable == 1 ? slot.layout : nullptr;
        }
    }
    const std::lock_guard<std::mutex> file(slot.file_mutex);
    {
        // Looks again, since another thread may have opened the tile, or failed to, while this one
        // waited for file_mutex.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (changed && (slot.state == State::open || slot.state == State::closed)) {
            forget(key, slot);
        }
        if (slot.state == State::open || slot.state == State::closed) {
            return slot.layout;
        }
        if (slot.state == State::failed) {
            problem = slot.problem; // another thread met it first, and reported it
            return nullptr;
        }
    }
    open(slot, dataset, cell);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (slot.state == State::open) {
        note_open(key, slot);
        return slot.layout;
    }
    problem = slot.problem;
    new_problem = true;
    return nullptr;
}

// `layout` must be the object layout() returned for this tile. A null result with a default
// `problem` means that layout is out of date. With `not_kept` given, only memory is searched: a
// miss sets the flag and returns before any file is touched.
TiffBlocks::Block TiffBlocks::block(std::size_t dataset, Cell cell, const Layout& layout,
                                    std::size_t block, TileProblem& problem, bool& new_problem,
                                    bool* not_kept)
{
    new_problem = false;
    const int number = key_of(dataset, cell);
    const std::uint64_t key = block_key(number, block);
    Slot* slot = nullptr;
    State state = State::unopened;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = blocks_.find(key);
        if (found != blocks_.end()) {
            if (found->second.layout != &layout) {
                problem = TileProblem{}; // the tile was reopened with another layout
                return nullptr;
            }
            recent_.splice(recent_.begin(), recent_, found->second.position);
            return found->second.block;
        }
        if (not_kept != nullptr) {
            *not_kept = true;
            return nullptr;
        }
        slot = &slots_[number];
    }
    const std::lock_guard<std::mutex> file(slot->file_mutex);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (slot->layout.get() != &layout) {
            problem = TileProblem{}; // the tile was forgotten, or reopened with another layout
            return nullptr;
        }
        // Another thread may have decoded this block during the wait. Without this second look,
        // recent_ would get a second entry for the key and its bytes would be counted twice.
        const auto found = blocks_.find(key);
        if (found != blocks_.end()) {
            recent_.splice(recent_.begin(), recent_, found->second.position);
            return found->second.block;
        }
        // The copy stays true after mutex_ is released: a slot leaves open or closed only under
        // the file_mutex held here.
        state = slot->state;
        if (state == State::failed || state == State::unopened) {
            problem = slot->problem;
            return nullptr;
        }
    }
    if (state == State::closed) {
        open(*slot, dataset, cell);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (slot->state != State::open) {
            problem = slot->problem;
            new_problem = true;
            return nullptr;
        }
    }
    // Decoding runs without mutex_, so other threads can still fetch kept blocks; file_mutex lets
    // one thread at a time read this file.
    auto values = std::make_shared<TiffBlock>();
    TileLoad failure;
    if (!slot->tile->read_block(block, *values, failure)) {
        failure.problem.tile = tile_basename(cell);
        const std::lock_guard<std::mutex> lock(mutex_);
        new_problem = fail(*slot, failure.problem, problem);
        return nullptr;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    note_open(number, *slot);
    ++statistics_.blocks_decoded;
    recent_.push_front(key);
    blocks_.emplace(key, Kept{values, &layout, recent_.begin()});
    resident_bytes_ += values->bytes();
    // Drops from the least recently used end. With a budget of 10 MB and blocks of 4 MB, the third
    // makes 12 and one goes, leaving 8. The new block, at the front, stays even when it alone
    // exceeds the budget.
    while (resident_bytes_ > budget_ && recent_.size() > 1) {
        const auto oldest = blocks_.find(recent_.back());
        resident_bytes_ -= oldest->second.block->bytes();
        blocks_.erase(oldest);
        recent_.pop_back();
        ++statistics_.evictions;
    }
    return values;
}

TiffBlocks::Statistics TiffBlocks::statistics() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // The resident figures are filled in from the live list and byte count, so statistics_ itself
    // only carries the running counters.
    Statistics copy = statistics_;
    copy.resident_blocks = recent_.size();
    copy.resident_bytes = resident_bytes_;
    return copy;
}

} // namespace varnquery::detail
