#pragma once

// One chunk of varnquery-batch's input answered: its lines parsed, its
// points looked up together, its output written into memory, and its
// messages kept in line order, for the command to write out in the order
// of the chunks. Chunks can be answered on any thread; only the command
// knows where a chunk's lines stand in the whole input.

#include "InputChunks.h"

#include <varnquery/GeoidGrid.h>
#include <varnquery/TileStore.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnquery::lines {

// A line for standard error, tied to the line it concerns.
struct Message {
    enum class Kind {
        malformed, // "does not start with a latitude and a longitude"
        overlong,  // "is longer than 65536 bytes"
        problem,   // a tile problem the line's point met
    };
    Kind kind = Kind::malformed;
    std::uint64_t line = 0; // in the chunk, from 0
    TileProblem problem;
};

// What a malformed or overlong line's message says of it, after "Line N ".
[[nodiscard]] const char* line_fault(Message::Kind kind);

struct ChunkAnswers {
    // The output is output[0, output_size): the vector keeps its size between
    // chunks, so that a reused one is not cleared again.
    std::vector<char> output;
    std::size_t output_size = 0;
    std::vector<Message> messages; // in line order
    std::uint64_t lines = 0;
    std::uint64_t points = 0; // lines that held a point, and were answered
    // A lookup failed (no memory even for one tile): output and messages
    // hold what came before the line it failed on.
    bool failed = false;
    std::string failure;

    [[nodiscard]] std::string_view text() const { return {output.data(), output_size}; }
};

// Whether the chunk holds a line that is neither blank nor a comment: the
// first such line of the input is the header if it is no point, and no line
// after it can be. Cheap beside answering the chunk.
[[nodiscard]] bool has_data_line(const Chunk& chunk);

// Answers chunks, one at a time, on one thread, reusing its memory from one
// chunk to the next.
class ChunkAnswerer {
public:
    // `dataset`: the store's directory to look the points up in.
    ChunkAnswerer(TileStore& store, Interpolation interpolation, std::size_t dataset = 0)
        : store_(store), interpolation_(interpolation), dataset_(dataset)
    {
    }

    // `header_possible`: no earlier line of the input was a data line, so
    // the first one here that is no point is the header. `answers` is
    // overwritten; its buffers are reused. With a `geoid` grid, the answers
    // are heights above the ellipsoid, N from that grid added.
    void answer(const Chunk& chunk, bool header_possible, ChunkAnswers& answers,
                const GeoidGrid* geoid = nullptr);

private:
    struct Record {
        std::uint32_t begin; // of the line's text in the chunk
        std::uint32_t size;
        char separator;
        std::uint8_t answer;
    };

    // Where a chunk's lines and points go: room for `size` lines, and as
    // many points.
    struct Columns {
        Record* records;
        double* latitudes;
        double* longitudes;
        std::uint32_t* point_lines; // the line of each point
        std::size_t size;
    };
    // Columns with room for at least `lines`; what they held is kept.
    Columns columns(std::size_t lines);

    TileStore& store_;
    Interpolation interpolation_;
    std::size_t dataset_;
    // The columns' memory, kept at its size between chunks, so that a
    // chunk's lines are written with no checks but one a line.
    std::vector<Record> records_;
    std::vector<double> latitudes_;
    std::vector<double> longitudes_;
    std::vector<std::uint32_t> point_lines_;
    std::vector<double> elevations_;
    std::vector<MetProblem> met_;
    std::vector<Message> line_messages_;
};

// An elevation as the batch tool prints it: at most two decimals, no
// trailing zeros ("254.37", "254.5", "254"), with a decimal comma when asked.
// Writes at most max_elevation_text characters.
constexpr std::size_t max_elevation_text = 32;
char* format_elevation(char* at, double elevation, bool decimal_comma);
// The same through std::to_chars alone: what format_elevation falls back to
// near a tie, and what its fast paths must agree with.
char* format_elevation_exactly(char* at, double elevation, bool decimal_comma);

} // namespace varnquery::lines
