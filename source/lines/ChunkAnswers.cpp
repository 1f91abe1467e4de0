#include "ChunkAnswers.h"

#include "LineParser.h"
#include "PlainPoint.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

namespace varnquery::lines {

namespace {

constexpr double no_elevation = std::numeric_limits<double>::quiet_NaN();

enum Answer : std::uint8_t { none, header, empty, elevation };

// Whole metres, as every nearest sample is, are written without decimals:
// false when the elevation is none, for format_elevation to write. Inline
// in the line loop, which needs no call for them.
bool write_whole_metres(char*& at, double elevation)
{
    if (elevation > -1e9 && elevation < 1e9) {
        const auto whole = static_cast<std::int32_t>(elevation);
        if (whole == elevation) {
            at = std::to_chars(at, at + max_elevation_text, whole).ptr;
            return true;
        }
    }
    return false;
}

// The output of a chunk, one line at a time, with one room check per line.
// Written through pointers of its own rather than the vector's, which every
// byte written might alias and so would have to be read again.
class Lines {
public:
    Lines(std::vector<char>& out, std::size_t expected) : out_(out)
    {
        if (out_.size() < expected) {
            out_.resize(expected);
        }
        at_ = out_.data();
        end_ = at_ + out_.size();
    }
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;
    [[nodiscard]] std::size_t used() const { return static_cast<std::size_t>(at_ - out_.data()); }

    void plain(std::string_view text)
    {
        char* at = room(text.size() + 1);
        at = copy(at, text);
        *at++ = '\n';
        at_ = at;
    }
    void header(std::string_view text, char separator)
    {
        constexpr std::string_view word = "elevation";
        char* at = room(text.size() + 1 + word.size() + 1);
        at = copy(at, text);
        *at++ = separator;
        at = copy(at, word);
        *at++ = '\n';
        at_ = at;
    }
    void answer(std::string_view text, char separator, double elevation)
    {
        char* at = room(text.size() + 1 + max_elevation_text + 1);
        at = copy(at, text);
        *at++ = separator;
        if (!std::isnan(elevation) && !write_whole_metres(at, elevation)) {
            at = format_elevation(at, elevation, separator == ';');
        }
        *at++ = '\n';
        at_ = at;
    }

private:
    char* room(std::size_t size)
    {
        if (static_cast<std::size_t>(end_ - at_) < size) {
            const std::size_t used = this->used();
            out_.resize(2 * out_.size() + size);
            at_ = out_.data() + used;
            end_ = out_.data() + out_.size();
        }
        return at_;
    }
    static char* copy(char* at, std::string_view text)
    {
        // A line of 8 to 32 bytes in two overlapping moves of fixed size,
        // without a call.
        const std::size_t size = text.size();
        const char* const from = text.data();
        if (size >= 16 && size <= 32) {
            std::memcpy(at, from, 16);
            std::memcpy(at + size - 16, from + size - 16, 16);
        } else if (size >= 8 && size < 16) {
            std::memcpy(at, from, 8);
            std::memcpy(at + size - 8, from + size - 8, 8);
        } else {
            std::memcpy(at, from, size);
        }
        return at + size;
    }

    std::vector<char>& out_;
    char* at_ = nullptr;
    char* end_ = nullptr;
};

} // namespace

const char* line_fault(Message::Kind kind)
{
    return kind == Message::Kind::overlong ? "is longer than 65536 bytes"
                                           : "does not start with a latitude and a longitude";
}

char* format_elevation_exactly(char* at, double elevation, bool decimal_comma)
{
    char* const start = at;
    char* end =
        std::to_chars(at, at + max_elevation_text, elevation, std::chars_format::fixed, 2).ptr;
    if (auto* point =
            static_cast<char*>(std::memchr(start, '.', static_cast<std::size_t>(end - start)))) {
        while (end[-1] == '0') {
            --end;
        }
        if (end[-1] == '.') {
            --end;
        }
        if (decimal_comma && end > point) {
            *point = ',';
        }
    }
    // A value that rounds to zero is 0, not -0.
    if (end - start == 2 && start[0] == '-' && start[1] == '0') {
        start[0] = '0';
        end = start + 1;
    }
    return end;
}

namespace {

// "00" to "99": two digits a step.
constexpr char digit_pairs[] = "00010203040506070809101112131415161718192021222324252627282930"
                               "31323334353637383940414243444546474849505152535455565758596061"
                               "62636465666768697071727374757677787980818283848586878889909192"
                               "93949596979899";

// The decimal digits of `value`, most of them with a digit pair a step.
char* write_digits(char* at, std::uint32_t value)
{
    if (value >= 10000) {
        return std::to_chars(at, at + max_elevation_text, value).ptr;
    }
    if (value >= 100) {
        const std::uint32_t high = value / 100;
        if (high >= 10) {
            std::memcpy(at, digit_pairs + 2 * high, 2);
            at += 2;
        } else {
            *at++ = static_cast<char>('0' + high);
        }
        value %= 100;
        std::memcpy(at, digit_pairs + 2 * value, 2);
        return at + 2;
    }
    if (value >= 10) {
        std::memcpy(at, digit_pairs + 2 * value, 2);
        return at + 2;
    }
    *at = static_cast<char>('0' + value);
    return at + 1;
}

} // namespace

char* format_elevation(char* at, double elevation, bool decimal_comma)
{
    if (write_whole_metres(at, elevation)) {
        return at;
    }
    // Hundredths by one multiplication. Rounding to nearest keeps order and
    // every half below 2^52 is a double, so the product lies on the same side
    // of each half as the exact product, or on the half, where only the
    // exact path can tell which way to round.
    if (elevation > -1e7 && elevation < 1e7) {
        const double hundredths = elevation * 100.0;
        // The nearest whole number: adding 1.5 x 2^52 leaves no bits below
        // the units (|hundredths| < 2^31), rounded to nearest as always.
        constexpr double shift = 6755399441055744.0;
        const double nearest = (hundredths + shift) - shift;
        if (std::fabs(hundredths - nearest) != 0.5) {
            const auto rounded = static_cast<std::int32_t>(nearest);
            const bool negative = rounded < 0;
            const auto magnitude = static_cast<std::uint32_t>(negative ? -rounded : rounded);
            *at = '-';
            at += negative;
            at = write_digits(at, magnitude / 100);
            // The decimals, without trailing zeros: none, one or two.
            const std::uint32_t cents = magnitude % 100;
            at[0] = decimal_comma ? ',' : '.';
            std::memcpy(at + 1, digit_pairs + 2 * cents, 2);
            return at + (cents == 0 ? 0 : cents % 10 == 0 ? 2 : 3);
        }
    }
    return format_elevation_exactly(at, elevation, decimal_comma);
}

bool has_data_line(const Chunk& chunk)
{
    const char* const last = chunk.bytes.data() + chunk.size;
    for (const char* at = chunk.bytes.data(); at != last;) {
        const LineEnd end = find_line_end(at, last);
        std::string_view text(at, static_cast<std::size_t>(end.text_end - at));
        if (at == chunk.bytes.data() && chunk.starts_with_byte_order_mark) {
            text.remove_prefix(3);
        }
        at = end.next;
        const std::size_t first = text.find_first_not_of(" \t");
        if (first != std::string_view::npos && text.front() != '#') {
            return true;
        }
    }
    return false;
}

ChunkAnswerer::Columns ChunkAnswerer::columns(std::size_t lines)
{
    if (records_.size() < lines) {
        const std::size_t size = std::max<std::size_t>(lines, 2 * records_.size());
        records_.resize(size);
        latitudes_.resize(size);
        longitudes_.resize(size);
        point_lines_.resize(size);
    }
    return {records_.data(), latitudes_.data(), longitudes_.data(), point_lines_.data(),
            records_.size()};
}

void ChunkAnswerer::answer(const Chunk& chunk, bool header_possible, ChunkAnswers& answers,
                           const GeoidGrid* geoid)
{
    line_messages_.clear();
    answers.output_size = 0;
    answers.messages.clear();
    answers.lines = 0;
    answers.points = 0;
    answers.failed = false;
    answers.failure.clear();
    const char* const first = chunk.bytes.data();
    const char* const last = first + chunk.size;
    HeaderRule header_rule(header_possible);

    // Lines and points go in through cursors, with one room check a line
    // for all the columns; they keep their size from one chunk to the next.
    Columns columns = this->columns(1024);
    std::uint32_t line_count = 0;
    std::uint32_t point_count = 0;

    // Most inputs hold no CR at all: then each line ends at the next LF.
    // Looked for on the first line that the plain-point path leaves.
    enum { unknown, no_cr, some_cr } cr = unknown;
    const char* const readable_end = first + chunk.bytes.size();
    for (const char* at = first; at != last;) {
        if (line_count == columns.size) {
            columns = this->columns(columns.size + 1);
        }
        Record& record = columns.records[line_count];
        record.begin = static_cast<std::uint32_t>(at - first);
        if (readable_end - at >= static_cast<std::ptrdiff_t>(max_plain_point_read)) {
            // Most lines are "lat,lon\n", read here with their line end. (A
            // byte order mark is no sign, digit or point: that line goes on.)
            if (const char* const lf = parse_plain_point_line(
                    at, last, columns.latitudes[point_count], columns.longitudes[point_count])) {
                record.size = static_cast<std::uint32_t>(lf - at);
                record.separator = ',';
                record.answer = elevation;
                columns.point_lines[point_count++] = line_count++;
                header_rule.point_line();
                at = lf + 1;
                continue;
            }
        }
        if (cr == unknown) {
            cr = std::memchr(first, '\r', chunk.size) != nullptr ? some_cr : no_cr;
        }
        LineEnd end;
        if (cr == some_cr) {
            end = find_line_end(at, last);
        } else {
            const auto* lf = static_cast<const char*>(
                std::memchr(at, '\n', static_cast<std::size_t>(last - at)));
            end = lf != nullptr ? LineEnd{lf, lf + 1} : LineEnd{last, last};
        }
        const std::uint32_t line_index = line_count++;
        std::string_view text(at, static_cast<std::size_t>(end.text_end - at));
        record.size = static_cast<std::uint32_t>(text.size());
        at = end.next;
        if (text.size() > max_line_length) {
            record.separator = separator_for(marks_of(text));
            record.answer = empty;
            line_messages_.push_back({Message::Kind::overlong, line_index, {}});
            header_rule.overlong_line();
            continue;
        }
        if (line_index == 0 && chunk.starts_with_byte_order_mark) {
            text.remove_prefix(3); // not part of the first field
        }
        const ParsedLine parsed = parse_line(text);
        record.separator = parsed.separator;
        const bool is_header = header_rule.is_header(parsed.kind);
        switch (parsed.kind) {
        case ParsedLine::Kind::point:
            record.answer = elevation;
            columns.latitudes[point_count] = parsed.latitude;
            columns.longitudes[point_count] = parsed.longitude;
            columns.point_lines[point_count++] = line_index;
            break;
        case ParsedLine::Kind::blank:
        case ParsedLine::Kind::comment:
            record.answer = none;
            break;
        case ParsedLine::Kind::not_a_point:
            if (is_header) {
                record.answer = header;
            } else {
                record.answer = empty;
                line_messages_.push_back({Message::Kind::malformed, line_index, {}});
            }
            break;
        }
    }
    answers.lines = line_count;
    const Record* const records = columns.records;
    const double* const latitudes = columns.latitudes;
    const double* const longitudes = columns.longitudes;
    const std::uint32_t* const point_lines = columns.point_lines;

    // The points, looked up together; on a failure, one at a time up to the
    // one that fails, so that every answer before it still comes out.
    std::vector<double>& elevations = elevations_;
    if (elevations.size() < point_count) {
        elevations.resize(point_count);
    }
    std::vector<MetProblem>& met = met_;
    met.clear();
    LookupOptions options;
    options.missing = no_elevation;
    options.interpolation = interpolation_;
    options.dataset = dataset_;
    options.problems = &met;
    options.geoid = geoid;
    std::size_t answered = point_count;
    try {
        store_.get_elevations(latitudes, longitudes, elevations.data(), point_count, options);
    } catch (const std::bad_alloc& error) {
        met.clear();
        answered = 0;
        try {
            for (; answered < point_count; ++answered) {
                std::vector<MetProblem> one;
                options.problems = &one;
                store_.get_elevations(&latitudes[answered], &longitudes[answered],
                                      &elevations[answered], 1, options);
                for (MetProblem& problem : one) {
                    problem.point = answered;
                    met.push_back(std::move(problem));
                }
            }
        } catch (const std::bad_alloc&) {
        }
        answers.failed = true;
        answers.failure = error.what();
    }
    answers.points = answered;
    const std::size_t end_line = answered < point_count ? point_lines[answered] : line_count;

    // Tile problems between the line messages, each where its first point is.
    std::vector<Message>& messages = answers.messages;
    auto line_message = line_messages_.begin();
    for (const MetProblem& problem : met) {
        const std::uint32_t line = point_lines[problem.point];
        for (; line_message != line_messages_.end() && line_message->line < line; ++line_message) {
            messages.push_back(std::move(*line_message));
        }
        messages.push_back({Message::Kind::problem, line, problem.problem});
    }
    for (; line_message != line_messages_.end(); ++line_message) {
        messages.push_back(std::move(*line_message));
    }
    while (!messages.empty() && messages.back().line >= end_line) {
        messages.pop_back();
    }

    {
        Lines lines(answers.output, chunk.size + 16 * std::size_t{line_count} + 64);
        std::size_t point = 0;
        for (std::size_t i = 0; i < end_line; ++i) {
            const Record& record = records[i];
            const std::string_view text(first + record.begin, record.size);
            switch (record.answer) {
            case elevation:
                lines.answer(text, record.separator, elevations[point++]);
                break;
            case empty:
                lines.answer(text, record.separator, no_elevation);
                break;
            case none:
                lines.plain(text);
                break;
            case header:
                lines.header(text, record.separator);
                break;
            }
        }
        answers.output_size = lines.used();
    }
    if (answers.failed) {
        answers.lines = end_line;
    }
}

} // namespace varnquery::lines
