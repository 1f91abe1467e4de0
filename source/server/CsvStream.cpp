/*
 * Answers a csv body as it arrives: give() appends bytes to a buffer, and answer() runs the whole
 * lines at its front through the answerer, adds up the counts and moves the rest down. Line
 * numbers and the header decision carry over between calls, so the bytes must come in body order.
 * After a failed lookup, give() returns nothing more.
 */
#include "CsvStream.h"

#include <cstring>
#include <utility>

namespace varnquery::server {

CsvStream::CsvStream(TileStore& store, Interpolation interpolation, std::size_t dataset,
                     std::shared_ptr<const GeoidGrid> geoid, std::size_t piece)
    : answerer_(store, interpolation, dataset), geoid_(std::move(geoid)), piece_(piece)
{
}

std::string_view CsvStream::give(std::string_view bytes, bool last)
{
    answers_.output_size = 0;
    if (answers_.failed) {
        return {};
    }
    const std::string_view part = cuts_.next(bytes);
    // The buffer only grows here; held_, not its size, tells how many bytes wait.
    if (chunk_.bytes.size() < held_ + part.size()) {
        chunk_.bytes.resize(held_ + part.size());
    }
    if (!part.empty()) {
        std::memcpy(chunk_.bytes.data() + held_, part.data(), part.size());
        held_ += part.size();
    }
    if (last) {
        // The body's end also completes a line that has no line end.
        if (held_ > 0) {
            answer(held_);
        }
    } else if (held_ >= piece_) {
        // Whole lines only; a line that has not ended yet waits for more.
        const std::size_t lines = lines::whole_lines_size({chunk_.bytes.data(), held_});
        if (lines > 0) {
            answer(lines);
        }
    }
    return answers_.text();
}

void CsvStream::answer(std::size_t size)
{
    chunk_.size = size;
    chunk_.starts_with_byte_order_mark =
        first_ && size >= 3 && std::memcmp(chunk_.bytes.data(), "\xEF\xBB\xBF", 3) == 0;
    first_ = false;
    // The answerer needs the header state from before this chunk, so the update waits until after
    // the call.
    const bool holds_data = lines::has_data_line(chunk_);
    answerer_.answer(chunk_, header_possible_, answers_, geoid_.get());
    header_possible_ = header_possible_ && !holds_data;
    for (const lines::Message& message : answers_.messages) {
        if (message.kind == lines::Message::Kind::problem) {
            // The store reports tile problems itself; one for want of
            // resources means the answer cannot be trusted.
            unavailable_ = unavailable_ || message.problem.kind == TileProblem::Kind::unavailable;
            continue;
        }
        if (line_errors_++ == 0) {
            first_line_error_ = "Line " + std::to_string(lines_before_ + message.line + 1) + " " +
                                lines::line_fault(message.kind) + ".";
        }
    }
    lines_before_ += answers_.lines;
    points_ += answers_.points;
    // The partial line after the lines moves to the front.
    std::memmove(chunk_.bytes.data(), chunk_.bytes.data() + size, held_ - size);
    held_ -= size;
}

std::vector<std::pair<std::string, std::string>> CsvStream::trailer() const
{
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back("Varnquery-Line-Errors", std::to_string(line_errors_));
    if (line_errors_ > 0) {
        fields.emplace_back("Varnquery-First-Line-Error", first_line_error_);
    }
    return fields;
}

} // namespace varnquery::server
