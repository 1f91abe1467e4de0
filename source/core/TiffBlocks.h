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
        std::size_t block_bytes = 0; // decoded

        // The block holding (row, col), and the sample's index in it.
        [[nodiscard]] std::size_t block_of(std::uint32_t row, std::uint32_t col) const
        {
            return static_cast<std::size_t>(row / block_height) * blocks_across + col / block_width;
        }
        [[nodiscard]] std::size_t index_of(std::uint32_t row, std::uint32_t col) const
        {
            return static_cast<std::size_t>(row % block_height) * block_width + col % block_width;
        }
    };

    // The layout of the cell's usable tile, valid as long as this object;
    // null when there is none, with `problem` set, and `new_problem` true
    // when this call is the first to meet it.
    const Layout* layout(std::size_t dataset, Cell cell, TileProblem& problem, bool& new_problem);

    // Block `block` of the cell's tile (whose layout was given); null, with
    // the problem as above, when it cannot be decoded.
    Block block(std::size_t dataset, Cell cell, std::size_t block, TileProblem& problem,
                bool& new_problem);

    [[nodiscard]] Statistics statistics() const;
    [[nodiscard]] std::size_t budget_bytes() const { return budget_; }

private:
    using Clock = std::chrono::steady_clock;
    enum class State { unopened, open, closed, failed };
    struct Slot {
        std::mutex file_mutex; // held while the file is opened or read
        State state = State::unopened;
        std::unique_ptr<TiffTile> tile;
        Layout layout;
        std::string path;
        std::list<int>::iterator open_position;
        // failed: what is wrong and the files as they were, when last looked at.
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

    const Grid* grid(Cell cell)
    {
        const int number = cell_number(cell);
        if (number != last_cell_) {
            TileProblem problem;
            bool is_new = false;
            last_layout_ = blocks_.layout(dataset_, cell, problem, is_new);
            last_cell_ = number;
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

    // A sample within the tile of a cell whose grid was given, NaN for no data.
    double sample(Cell cell, std::int32_t row_index, std::int32_t col_index)
    {
        if (cell_number(cell) != last_cell_ && grid(cell) == nullptr) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        const auto row = static_cast<std::uint32_t>(row_index);
        const auto col = static_cast<std::uint32_t>(col_index);
        const std::size_t block = last_layout_->block_of(row, col);
        const std::uint64_t key = static_cast<std::uint64_t>(last_cell_) << 32 | block;
        Held& held = held_[key % capacity_];
        if (held.block == nullptr || held.key != key) {
            TileProblem problem;
            bool is_new = false;
            held.block = blocks_.block(dataset_, cell, block, problem, is_new);
            held.key = key;
            if (held.block == nullptr) {
                if (problems_) {
                    problems_(problem, is_new);
                }
                last_cell_ = -1; // the tile may have failed: ask again
                return std::numeric_limits<double>::quiet_NaN();
            }
        }
        return held.block->at(last_layout_->index_of(row, col));
    }

private:
    struct Held {
        std::uint64_t key = 0;
        TiffBlocks::Block block;
    };

    void hold_at_most(std::size_t blocks)
    {
        const std::size_t capacity = blocks < 1                  ? 1
                                     : blocks > largest_capacity ? largest_capacity
                                                                 : blocks;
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
    const TiffBlocks::Layout* last_layout_ = nullptr;
};

} // namespace varnquery::detail
