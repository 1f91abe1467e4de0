#pragma once

// A csv request's answer, made as its body arrives: pieces of the body in,
// the batch tool's output for the lines they complete out. The body is never
// held whole: the stream keeps the lines of one piece (256 KiB) and the
// partial line after them. Where the pieces are cut never changes the lines,
// their numbers or the header decision. One stream per request; not
// thread-safe.

#include "ChunkAnswers.h"
#include "InputChunks.h"

#include <varnquery/GeoidGrid.h>
#include <varnquery/TileStore.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnquery::server {

class CsvStream {
public:
    static constexpr std::size_t default_piece = std::size_t{1} << 18;

    // With a `geoid` grid, the answers are heights above the ellipsoid.
    CsvStream(TileStore& store, Interpolation interpolation, std::size_t dataset,
              std::shared_ptr<const GeoidGrid> geoid = nullptr, std::size_t piece = default_piece);

    // Takes more of the body, `last` with (or after) its end. The output of
    // the lines answered now, often none: it stays valid until the next call.
    [[nodiscard]] std::string_view give(std::string_view bytes, bool last);

    // A lookup failed (no memory even for one tile): the answer must be cut
    // off, so that the client sees it is not whole.
    [[nodiscard]] bool failed() const { return answers_.failed; }
    // A tile could not be read for want of resources (descriptors, memory):
    // its points' empty answers would be wrong, so the answer is refused
    // (503) or cut off.
    [[nodiscard]] bool unavailable() const { return unavailable_; }

    // Lines that held no point (the batch tool's "Error: Line N ..."
    // messages): how many so far, and the first one's message.
    [[nodiscard]] std::uint64_t line_errors() const { return line_errors_; }
    [[nodiscard]] const std::string& first_line_error() const { return first_line_error_; }
    // The points answered so far.
    [[nodiscard]] std::uint64_t points() const { return points_; }

    // The trailer fields that tell them, after the body.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> trailer() const;

    // The bytes it holds now, for the budget of bodies in flight.
    [[nodiscard]] std::size_t held_bytes() const
    {
        return chunk_.bytes.capacity() + answers_.output.capacity();
    }

private:
    void answer(std::size_t size);

    lines::ChunkAnswerer answerer_;
    std::shared_ptr<const GeoidGrid> geoid_; // null for the dataset's own heights
    lines::ChunkAnswers answers_;
    lines::LineEndsAcrossCuts cuts_;
    lines::Chunk chunk_; // bytes[0, held_) wait to be answered
    std::size_t held_ = 0;
    std::size_t piece_;
    bool header_possible_ = true;
    bool unavailable_ = false;
    bool first_ = true;
    std::uint64_t lines_before_ = 0;
    std::uint64_t line_errors_ = 0;
    std::uint64_t points_ = 0;
    std::string first_line_error_;
};

} // namespace varnquery::server
