#pragma once

// varnquery-batch's input, cut into chunks of whole lines. A line ends at
// LF, CRLF or a CR alone; where a read ends just after a CR, an LF that
// starts the next read belongs to that CR, so where reads end never changes
// the lines. A line longer than max_line_length is not held: it comes in
// pieces, as it is read, for the output to copy through.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace varnquery::lines {

constexpr std::size_t max_line_length = 64 * 1024;

// Whole lines with their line ends; the last may lack one at the end of the
// input. The chunk owns the buffer the lines were read into.
struct Chunk {
    std::vector<char> bytes; // the lines are bytes[0, size)
    std::size_t size = 0;
    // The input's first chunk, starting with a UTF-8 byte order mark: not
    // part of the first line's first field, though the output keeps it.
    bool starts_with_byte_order_mark = false;
};

// The next line end at or after `from`: where the line's text ends, and
// where the next line starts (past CR, LF or CRLF); `last` when there is none.
struct LineEnd {
    const char* text_end;
    const char* next;
};
[[nodiscard]] LineEnd find_line_end(const char* from, const char* last);

// Input cut into parts (reads, pieces of a request body): an LF that starts a
// part, after a part that ended with a CR, is the second half of that CRLF,
// so it is taken off. Where the cuts fall then never changes the lines.
class LineEndsAcrossCuts {
public:
    // `part` without the LF that belongs to the last part's CR, if it starts
    // with one; remembers whether what is left ends with a CR.
    [[nodiscard]] std::string_view next(std::string_view part)
    {
        if (after_cr_ && !part.empty() && part.front() == '\n') {
            part.remove_prefix(1);
            after_cr_ = false; // that CRLF is whole now
            if (part.empty()) {
                return part;
            }
        }
        after_cr_ = !part.empty() && part.back() == '\r';
        return part;
    }

private:
    bool after_cr_ = false;
};

// One past the last line end in `text`, or 0 when it holds none: the whole
// lines at its front.
[[nodiscard]] std::size_t whole_lines_size(std::string_view text);

class InputChunks {
public:
    static constexpr std::chrono::milliseconds fill_time{5};

    enum class Event {
        chunk,          // chunk() holds whole lines
        overlong_start, // a line too long to hold starts: piece() is its first part
        overlong_piece, // piece() is more of it
        overlong_end,   // it ended (its line end is not in a piece)
        end,            // the input ended
        read_error,     // reading failed; what was read before has come out
    };

    // Reads of `read_block` bytes; a chunk is filled up to `chunk_target`
    // bytes with what comes within `fill_time` of its first read, so that
    // a store call meets many points at once (a GeoTIFF block decoded once
    // for all of them), while lines that trickle in still go out at once.
    explicit InputChunks(int fd, std::size_t read_block = std::size_t{1} << 18,
                         std::size_t chunk_target = std::size_t{1} << 18);

    // Reads until there is something to hand out. Blocks only when all that
    // was read has been handed out: input that has to be waited for never
    // holds back a chunk.
    [[nodiscard]] Event next();
    // True when next() would not have to wait for input: it has something
    // in hand, or the input has something to read or has ended.
    [[nodiscard]] bool ready() const;

    [[nodiscard]] Chunk take_chunk() { return std::move(chunk_); }
    // A chunk's memory to read into again, once its lines are answered.
    void give_back(Chunk&& chunk)
    {
        if (spare_.empty()) {
            spare_ = std::move(chunk.bytes);
        }
    }
    [[nodiscard]] std::string_view piece() const { return piece_; }

private:
    // Reads more into buffer_ after what it holds; false at the end or on error.
    bool read_more();
    void discard(std::size_t bytes);
    void take_chunk_of(std::size_t bytes);

    int fd_;
    std::size_t read_block_;
    std::size_t chunk_target_;
    std::chrono::steady_clock::time_point chunk_started_;
    std::vector<char> buffer_;   // read and not handed out yet: a partial line, or nothing
    std::vector<char> spare_;    // the next buffer, once buffer_ goes out in a chunk
    std::size_t held_ = 0;       // bytes of buffer_ in use
    std::size_t handed_out_ = 0; // at its front, in piece_ until the next call
    bool at_start_ = true;
    LineEndsAcrossCuts cuts_;
    bool overlong_ = false;
    bool ended_ = false;
    bool failed_ = false;
    Chunk chunk_;
    std::string_view piece_;
};

} // namespace varnquery::lines
