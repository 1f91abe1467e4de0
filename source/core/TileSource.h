#pragma once

// A cell's tile as the store finds it: the first of its candidate files that
// exists (plain, then as distributed), loaded whole, or, for a plain tile,
// opened for positional reads of a few samples.

#include "TileFormat.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace varnquery::detail {

// Loads the tile whole into `samples`. `archive` tells whether the file found
// was compressed. Throws std::bad_alloc when there is no memory for it.
TileLoad load_tile_source(const std::string& directory, const std::string& basename,
                          TileSamples& samples, bool& archive);

// What can be told of the tile without reading it: `loaded` is true when
// its file is there and, for a plain tile, of the right size; else the
// problem a load would meet. For deciding whether to make room for it.
TileLoad probe_tile_source(const std::string& directory, const std::string& basename);

// A plain tile open for reading single samples where they lie, after the
// same open, regular-file and size checks as a whole load.
class SampleFile {
public:
    // Opens the tile. When its file is an archive, nothing is opened and
    // is_archive() says so: an archive can only be loaded whole.
    SampleFile(const std::string& directory, const std::string& basename);

    [[nodiscard]] bool is_open() const { return file_ != nullptr; }
    [[nodiscard]] bool is_archive() const { return archive_; }
    // When neither open nor an archive: what is wrong.
    [[nodiscard]] const TileLoad& failure() const { return failure_; }

    // `count` samples of row `row` from column `col` on, in host order.
    [[nodiscard]] bool read(int row, int col, int count, std::int16_t* samples);
    // After a failed read: what went wrong.
    [[nodiscard]] TileLoad read_failure() const;
    [[nodiscard]] std::uint64_t reads() const { return reads_; }

private:
    std::string path_;
    std::unique_ptr<TileFile> file_;
    bool archive_ = false;
    TileLoad failure_;
    FileError read_error_ = FileError::none;
    std::uint64_t reads_ = 0;
};

// What the tile's candidate files are now, for telling that they changed.
using TileSignature = std::array<FileSignature, candidate_count>;
TileSignature tile_signature(const std::string& directory, const std::string& basename);

} // namespace varnquery::detail
