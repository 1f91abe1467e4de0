#pragma once

// One chunk of varnquery-batch's input answered: its lines parsed, its
// points looked up together, its output written into memory, and its
// messages kept in line order, for the command to write out in the order
// of the chunks. Chunks can be answered on any thread; only the command
// knows where a chunk's lines stand in the whole input.

#include "InputChunks.h"

#include <varnquery/TileStore.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varnquery::batch {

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

struct ChunkAnswers {
    std::vector<char> output;
    std::vector<Message> messages; // in line order
    std::uint64_t lines = 0;
    // A line in it was neither blank nor a comment: no header can follow.
    bool seen_data_line = false;
    // A lookup failed (no memory even for one tile): output and messages
    // hold what came before the line it failed on.
    bool failed = false;
    std::string failure;
};

// `header_possible`: no earlier line of the input was a data line, so the
// first one here that is no point is the header.
[[nodiscard]] ChunkAnswers answer_chunk(const Chunk& chunk, bool header_possible, TileStore& store,
                                        Interpolation interpolation);

// An elevation as the batch tool prints it: at most two decimals, no
// trailing zeros ("254.37", "254.5", "254"), with a decimal comma when asked.
// Writes at most max_elevation_text characters.
constexpr std::size_t max_elevation_text = 32;
char* format_elevation(char* at, double elevation, bool decimal_comma);

} // namespace varnquery::batch
