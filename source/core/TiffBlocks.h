#pragma once

// The decoded blocks of GeoTIFF datasets' tiles, within one byte budget.
//
// A cell's tile is opened on first use and checked (TiffTile, the cell of
// its name); its georeference is kept from then on. Blocks are decoded one
// at a time as points need them and kept, least recently used first to go,
// while their bytes fit the budget (at least one block is kept). A block in
// use stays alive until its Block handle goes, even if it was dropped.
// At most max_open_files files are open at once; the least recently used
// is closed, and opened again when another of its blocks is needed.
//
// A tile that cannot be used gives its problem once to the caller that met
// it first; it is remembered, unless it was only a lack of resources, until
// the tile's files change (looked at again at most every recheck_interval).
// A usable tile whose files change is dropped and opened anew, as are all
// tiles on drop_all().
//
// Thread-safe. One file is read by one thread at a time.

#include "TiffTile.h"
#include "TileFile.h"
#include "TileGeometry.h"

#include <varnquery/Dataset.h>
#include <varnquery/TileProblem.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnquery::detail {

class TiffBlocks {
public:
    using Block = std::shared_ptr<const TiffBlock>;
    static constexpr std::size_t max_open_files = 64;

    struct Statistics {
        std::uint64_t blocks_decoded = 0;
        std::uint64_t evictions = 0; // blocks dropped for the budget
        std::uint64_t failures = 0;  // tiles found unusable, and blocks that failed to decode
        std::size_t resident_blocks = 0;
        std::size_t resident_bytes = 0;
    };

    // A dataset: a directory of tiles of one GeoTIFF kind.
    struct Dataset {
        std::string directory;
        TileKind kind;
    };

    TiffBlocks(std::vector<Dataset> datasets, std::size_t budget_bytes,
               std::chrono::milliseconds recheck_interval);
    TiffBlocks(const TiffBlocks&) = delete;
    TiffBlocks& operator=(const TiffBlocks&) = delete;

    // Where a usable tile's samples lie, and how its blocks cut them.
    struct Layout {
        TiffGeoreference georeference;
        Grid grid; // grid_of(georeference)
        std::uint32_t block_width = 1;
        std::uint32_t block_height = 1;
        std::uint32_t blocks_across = 1;
        std::uint32_t blocks_down = 1;
        std::size_t block_bytes = 0; // decoded
        bool narrow = true;          // decoded as floats, else doubles (TiffBlock)
        // Shifts for block sides that are powers of two (COGs use 256 to
        // 1024), else 0 and a division.
        unsigned width_shift = 0;
        unsigned height_shift = 0;

        // The block holding (row, col), and the sample's index in it.
        [[nodiscard]] std::size_t block_of(std::uint32_t row, std::uint32_t col) const
        {
            const std::uint32_t down = height_shift != 0 ? row >> height_shift : row / block_height;
            const std::uint32_t across = width_shift != 0 ? col >> width_shift : col / block_width;
            return static_cast<std::size_t>(down) * blocks_across + across;
        }
        [[nodiscard]] std::size_t index_of(std::uint32_t row, std::uint32_t col) const
        {
            const std::uint32_t r =
                height_shift != 0 ? row & (block_height - 1) : row % block_height;
            const std::uint32_t c = width_shift != 0 ? col & (block_width - 1) : col % block_width;
            return static_cast<std::size_t>(r) * block_width + c;
        }
    };

    // The layout of the cell's usable tile, kept alive by its holder even
    // once the tile is reopened with another; null when there is none, with
    // `problem` set, and `new_problem` true when this call is the first to meet it.
    std::shared_ptr<const Layout> layout(std::size_t dataset, Cell cell, TileProblem& problem,
                                         bool& new_problem);

    // Block `block` of the cell's tile, whose layout `layout` was given; null,
    // with the problem as above, when it cannot be decoded, or with no
    // problem (TileProblem{}) when the tile is no longer the one of `layout`.
    // Given `not_kept`, a block not in memory is not decoded: null, and
    // *not_kept set.
    Block block(std::size_t dataset, Cell cell, const Layout& layout, std::size_t block,
                TileProblem& problem, bool& new_problem, bool* not_kept = nullptr);

    // Forgets every tile, block and problem: tiles are opened anew when next used.
    void drop_all();

    [[nodiscard]] Statistics statistics() const;
    [[nodiscard]] std::size_t budget_bytes() const { return budget_; }

private:
    using Clock = std::chrono::steady_clock;
    enum class State { unopened, open, closed, failed };
    struct Slot {
        std::mutex file_mutex; // held while the file is opened or read
        State state = State::unopened;
        std::unique_ptr<TiffTile> tile;
        std::shared_ptr<const Layout> layout; // replaced whole, never changed in place
        std::string path;
        std::list<int>::iterator open_position;
        // The files as they were when last looked at; failed: what is wrong.
        TileProblem problem;
        std::array<FileSignature, 2> signature;
        Clock::time_point checked;
        bool reported = false;
    };

    // Slots are keyed by dataset and cell: cell number + cell_count x dataset.
    static int key_of(std::size_t dataset, Cell cell)
    {
        return static_cast<int>(dataset) * cell_count + cell_number(cell);
    }
    Slot& slot_of(int key);
    // Opens the slot's tile (its file lock held, the store's lock not).
    void open(Slot& slot, std::size_t dataset, Cell cell);
    void note_open(int key, Slot& slot);
    // Lock held: drops the blocks kept of the slot's tile.
    void drop_blocks(int key);
    // Lock held, and the slot's file lock: closes the tile, drops its blocks.
    void forget(int key, Slot& slot);
    // Lock held: whether the slot's files differ from its signature.
    bool files_changed(const Slot& slot, std::size_t dataset, Cell cell) const;
    bool fail(Slot& slot, TileProblem problem, TileProblem& out);

    const std::vector<Dataset> datasets_;
    const std::size_t budget_;
    const std::chrono::milliseconds recheck_interval_;

    mutable std::mutex mutex_;
    // Never erased, so references to slots stay valid while the lock is released.
    std::unordered_map<int, Slot> slots_;
    std::list<int> open_files_; // slot keys, most recently used first
    // Blocks kept: keyed by slot key and block, most recently used first.
    struct Kept {
        Block block;
        const Layout* layout; // of the tile it was decoded from
        std::list<std::uint64_t>::iterator position;
    };
    std::unordered_map<std::uint64_t, Kept> blocks_;
    std::list<std::uint64_t> recent_;
    std::size_t resident_bytes_ = 0;
    Statistics statistics_;
};

// What one lookup holds of a dataset for a while: the last cell's
// grid and a few blocks, so that points on them take no lock. The
// blocks held stay alive until the reader lets them go: at most as many as
// the budget holds, and never more than largest_capacity. Gives TiffLookup
// its tiles. Not thread-safe.
class TiffBlockReader {
public:
    // Receives each problem the reader meets, and whether it is new.
    using Problems = std::function<void(const TileProblem& problem, bool is_new)>;
    static constexpr std::size_t largest_capacity = 16;

    TiffBlockReader(TiffBlocks& blocks, std::size_t dataset, Problems problems)
        : blocks_(blocks), dataset_(dataset), problems_(std::move(problems))
    {
    }

    // Whether a tile was reopened with another layout since the grid it last
    // gave: a point read through that grid is to be read again.
    [[nodiscard]] bool stale() const { return stale_; }
    void clear_stale() { stale_ = false; }

    const Grid* grid(Cell cell)
    {
        const int number = cell_number(cell);
        if (number != last_cell_) {
            TileProblem problem;
            bool is_new = false;
            last_layout_ = blocks_.layout(dataset_, cell, problem, is_new);
            last_cell_ = number;
            keep(last_layout_);
            if (last_layout_ == nullptr) {
                if (problems_) {
                    problems_(problem, is_new);
                }
            } else {
                hold_at_most(blocks_.budget_bytes() / last_layout_->block_bytes);
            }
        }
        return last_layout_ == nullptr ? nullptr : &last_layout_->grid;
    }

    // The layout of the cell's usable tile, as grid() finds it; null when
    // there is none (its problem given to the handler).
    std::shared_ptr<const TiffBlocks::Layout> layout(Cell cell)
    {
        return grid(cell) == nullptr ? nullptr : last_layout_;
    }

    // A sample within the tile of a cell whose grid was given, NaN for no data.
    double sample(Cell cell, std::int32_t row_index, std::int32_t col_index)
    {
        if (stale_ || (cell_number(cell) != last_cell_ && grid(cell) == nullptr)) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        const auto row = static_cast<std::uint32_t>(row_index);
        const auto col = static_cast<std::uint32_t>(col_index);
        const TiffBlock* block = block_holding(cell, row, col);
        return block == nullptr ? std::numeric_limits<double>::quiet_NaN()
                                : block->at(last_layout_->index_of(row, col));
    }

private:
    struct Held {
        std::uint64_t key = 0;
        std::shared_ptr<const TiffBlocks::Layout> layout; // the tile's, which may be reopened
        TiffBlocks::Block block;
    };

    // The block holding (row, col) of the cell whose layout is the last,
    // held or fetched; null when it cannot be had.
    const TiffBlock* block_holding(Cell cell, std::uint32_t row, std::uint32_t col)
    {
        const std::size_t block = last_layout_->block_of(row, col);
        const std::uint64_t key = static_cast<std::uint64_t>(last_cell_) << 32 | block;
        Held& held = held_[key & (capacity_ - 1)];
        if (held.block != nullptr && held.key == key && held.layout == last_layout_) {
            return held.block.get();
        }
        TileProblem problem;
        bool is_new = false;
        TiffBlocks::Block found =
            blocks_.block(dataset_, cell, *last_layout_, block, problem, is_new);
        if (found == nullptr) {
            if (problem == TileProblem{}) {
                stale_ = true;
            } else if (problems_) {
                problems_(problem, is_new);
            }
            last_cell_ = -1; // the tile may have failed: ask again
            return nullptr;
        }
        held.block = std::move(found);
        held.key = key;
        held.layout = last_layout_;
        return held.block.get();
    }

    // Keeps a grid given alive while it may be in use, though its tile be
    // dropped: the grids of the last few tiles met, most recent first (a
    // point's window meets at most four).
    void keep(const std::shared_ptr<const TiffBlocks::Layout>& layout)
    {
        if (layout == nullptr) {
            return;
        }
        std::size_t at = 0;
        while (at + 1 < kept_grids && given_[at] != layout) {
            ++at;
        }
        for (; at > 0; --at) {
            given_[at] = std::move(given_[at - 1]);
        }
        given_[0] = layout;
    }

    // Holds at most `blocks` blocks: the largest power of two that many, so
    // that a key finds its place with a mask.
    void hold_at_most(std::size_t blocks)
    {
        std::size_t capacity = 1;
        while (capacity * 2 <= blocks && capacity * 2 <= largest_capacity) {
            capacity *= 2;
        }
        if (capacity != capacity_) {
            for (Held& held : held_) {
                held = {};
            }
            capacity_ = capacity;
        }
    }

    TiffBlocks& blocks_;
    const std::size_t dataset_;
    Problems problems_;
    std::size_t capacity_ = 1;
    Held held_[largest_capacity];
    int last_cell_ = -1;
    std::shared_ptr<const TiffBlocks::Layout> last_layout_;
    static constexpr std::size_t kept_grids = 16;
    std::shared_ptr<const TiffBlocks::Layout> given_[kept_grids];
    bool stale_ = false;
};

} // namespace varnquery::detail
