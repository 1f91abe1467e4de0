#include "BatchCommand.h"

#include "LineParser.h"

#include <varnquery/TileStore.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace varnquery::batch {

namespace {

constexpr std::size_t max_line_length = 64 * 1024;
constexpr std::size_t read_block = 1 << 20;
constexpr std::size_t write_threshold = 1 << 20;
constexpr std::size_t mebibyte = std::size_t{1} << 20;

const char usage_text[] =
    "Usage: varnquery-batch [options] <path_to_hgt_directory>\n"
    "Reads a latitude and a longitude per line from standard input and writes\n"
    "each line to standard output with the elevation in metres appended (an\n"
    "empty field where there is none).\n"
    "Options:\n"
    "  --memory MIB  memory for cached tiles, in MiB (default 1024)\n"
    "  --help        show this text and exit\n"
    "  --version     show the version and exit\n";

// Reads and writes whole blocks, retrying where a signal interrupts.
long read_some(int fd, char* buffer, std::size_t size)
{
    for (;;) {
#ifdef _WIN32
        const long got = _read(fd, buffer, static_cast<unsigned>(size));
#else
        const long got = static_cast<long>(::read(fd, buffer, size));
#endif
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
#ifdef _WIN32
        const long written = _write(fd, data, static_cast<unsigned>(size));
#else
        const long written = static_cast<long>(::write(fd, data, size));
#endif
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Output is gathered in one block and written when it passes
// write_threshold; a line of an answer is put in with one room() check.
class Output {
public:
    explicit Output(int fd) : fd_(fd), buffer_(2 * write_threshold) {}

    void append(std::string_view text)
    {
        char* at = room(text.size());
        std::memcpy(at, text.data(), text.size());
        used_ += text.size();
    }
    void append(char c) { *room(1) = c, ++used_; }
    // The line, the separator, the elevation if there is one, the line end.
    void append_answer(std::string_view line, char separator, double elevation)
    {
        char* at = room(line.size() + answer_room);
        std::memcpy(at, line.data(), line.size());
        at += line.size();
        *at++ = separator;
        if (elevation != TileStore::no_data) {
            at = std::to_chars(at, at + max_elevation_digits, static_cast<int>(elevation)).ptr;
        }
        *at++ = '\n';
        used_ = static_cast<std::size_t>(at - buffer_.data());
    }
    // Writes what is buffered; false (once reported) when it cannot.
    bool flush()
    {
        if (!failed_ && used_ > 0 && !write_all(fd_, buffer_.data(), used_)) {
            failed_ = true;
            std::cerr << "Error: Failed to write to standard output." << std::endl;
        }
        used_ = 0;
        return !failed_;
    }
    bool flush_if_full() { return used_ < write_threshold || flush(); }
    [[nodiscard]] bool failed() const { return failed_; }

private:
    static constexpr std::size_t max_elevation_digits = 11; // any int
    static constexpr std::size_t answer_room = 1 + max_elevation_digits + 1;

    // Where `size` more bytes go; the block grows only for output that comes
    // faster than flush_if_full() is asked.
    char* room(std::size_t size)
    {
        if (buffer_.size() - used_ < size) {
            buffer_.resize(std::max(2 * buffer_.size(), used_ + size));
        }
        return buffer_.data() + used_;
    }

    int fd_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    bool failed_ = false;
};

// The lines of one block of input, answered together so that their tile
// lookups can be worked ahead.
class Batch {
public:
    Batch(TileStore& store, Output& output) : store_(store), output_(output) {}

    // Takes a whole line (without its line end); `line` must stay valid until
    // the next finish().
    void add(std::string_view line, std::uint64_t line_number)
    {
        const ParsedLine parsed = parse_line(line);
        // Filled in place, field by field: a record made on the stack and
        // copied in would be read back before its parts are written.
        Record& record = records_.emplace_back();
        record.line = line;
        record.separator = parsed.separator;
        switch (parsed.kind) {
        case ParsedLine::Kind::point:
            record.answer = Answer::elevation;
            latitudes_.push_back(parsed.latitude);
            longitudes_.push_back(parsed.longitude);
            seen_data_line_ = true;
            break;
        case ParsedLine::Kind::blank:
        case ParsedLine::Kind::comment:
            record.answer = Answer::none;
            break;
        case ParsedLine::Kind::not_a_point:
            if (!seen_data_line_) {
                record.answer = Answer::header;
            } else {
                record.answer = Answer::empty;
                malformed_lines_.push_back({latitudes_.size(), line_number});
            }
            seen_data_line_ = true;
            break;
        }
    }

    [[nodiscard]] bool full() const { return records_.size() >= 4096; }

    // Looks every point up and writes the lines. Standard error keeps line
    // order: a tile's warning, the first time a point meets it, goes out
    // between the messages of the malformed lines before and after that point.
    void finish()
    {
        elevations_.resize(latitudes_.size());
        std::vector<MetProblem> met;
        LookupOptions options;
        options.problems = &met;
        store_.get_elevations(latitudes_.data(), longitudes_.data(), elevations_.data(),
                              latitudes_.size(), options);
        auto problem = met.begin();
        for (const MalformedLine& malformed : malformed_lines_) {
            for (; problem != met.end() && problem->point < malformed.points_before; ++problem) {
                report_problem(problem->problem);
            }
            report_malformed(malformed.line_number,
                             "does not start with a latitude and a longitude");
        }
        for (; problem != met.end(); ++problem) {
            report_problem(problem->problem);
        }
        malformed_lines_.clear();
        std::size_t point = 0;
        for (const Record& record : records_) {
            switch (record.answer) {
            case Answer::elevation:
                output_.append_answer(record.line, record.separator, elevations_[point++]);
                break;
            case Answer::empty:
                output_.append_answer(record.line, record.separator, TileStore::no_data);
                break;
            case Answer::none:
                output_.append(record.line);
                output_.append('\n');
                break;
            case Answer::header:
                output_.append(record.line);
                output_.append(record.separator);
                output_.append("elevation\n");
                break;
            }
        }
        records_.clear();
        latitudes_.clear();
        longitudes_.clear();
    }

    // A line too long to keep counts as a data line too.
    void saw_data_line() { seen_data_line_ = true; }

    void report_malformed(std::uint64_t line_number, const char* what)
    {
        std::cerr << "Error: Line " << line_number << ' ' << what << '.' << std::endl;
        malformed_ = true;
    }
    [[nodiscard]] bool malformed() const { return malformed_; }

private:
    enum class Answer { none, header, empty, elevation };
    struct Record {
        std::string_view line;
        char separator;
        Answer answer;
    };
    struct MalformedLine {
        std::size_t points_before; // of this block
        std::uint64_t line_number;
    };

    // Each tile problem once per run, in the command-line tools' words.
    void report_problem(const TileProblem& problem)
    {
        for (const TileProblem& reported : reported_) {
            if (reported == problem) {
                return;
            }
        }
        reported_.push_back(problem);
        std::cerr << warning_lines(problem) << std::flush;
    }

    TileStore& store_;
    Output& output_;
    std::vector<Record> records_;
    std::vector<double> latitudes_;
    std::vector<double> longitudes_;
    std::vector<double> elevations_;
    std::vector<MalformedLine> malformed_lines_;
    std::vector<TileProblem> reported_;
    bool seen_data_line_ = false;
    bool malformed_ = false;
};

// A line longer than max_line_length goes through in pieces, so memory stays
// bounded; it is malformed, and its answer field is empty.
class OverlongLine {
public:
    void start() { active_ = true, has_comma_ = false, has_tab_ = false, held_cr_ = false; }
    [[nodiscard]] bool active() const { return active_; }

    // Copies a piece of the line; a CR at its end is held back, since it may
    // be the line end's.
    void copy(std::string_view piece, Output& output)
    {
        if (piece.empty()) {
            return;
        }
        if (held_cr_) {
            output.append('\r');
            held_cr_ = false;
        }
        if (piece.back() == '\r') {
            held_cr_ = true;
            piece.remove_suffix(1);
        }
        has_comma_ = has_comma_ || piece.find(',') != std::string_view::npos;
        has_tab_ = has_tab_ || piece.find('\t') != std::string_view::npos;
        output.append(piece);
    }

    void finish(Output& output)
    {
        output.append(has_comma_ ? ',' : has_tab_ ? '\t' : ' ');
        output.append('\n');
        active_ = false;
    }

private:
    bool active_ = false;
    bool has_comma_ = false;
    bool has_tab_ = false;
    bool held_cr_ = false;
};

std::string_view without_cr(std::string_view line)
{
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

int usage_error(const std::string& message)
{
    std::cerr << "Error: " << message << std::endl << usage_text << std::flush;
    return 1;
}

struct Options {
    std::string directory;
    std::size_t budget_bytes = TileStore::default_budget_bytes;
};

// 1 on a usage error, 0 for --help or --version (already answered), -1 to go on.
int parse_options(int argc, const char* const argv[], int output, Options& options)
{
    bool have_directory = false;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (!options_done && argument == "--") {
            options_done = true;
        } else if (!options_done && argument == "--help") {
            return write_all(output, usage_text, sizeof usage_text - 1) ? 0 : 1;
        } else if (!options_done && argument == "--version") {
            const std::string version = "varnquery-batch " VARNQUERY_VERSION "\n";
            return write_all(output, version.data(), version.size()) ? 0 : 1;
        } else if (!options_done &&
                   (argument == "--memory" || argument.rfind("--memory=", 0) == 0)) {
            std::string_view value;
            if (argument == "--memory") {
                if (++i == argc) {
                    return usage_error("--memory needs a number of MiB.");
                }
                value = argv[i];
            } else {
                value = argument.substr(9);
            }
            std::size_t mib = 0;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), mib);
            if (error != std::errc() || end != value.data() + value.size() || value.empty() ||
                mib > static_cast<std::size_t>(-1) / mebibyte) {
                return usage_error("--memory needs a number of MiB, not '" + std::string(value) +
                                   "'.");
            }
            options.budget_bytes = mib * mebibyte;
        } else if (!options_done && argument.size() > 1 && argument.front() == '-') {
            return usage_error("unknown option '" + std::string(argument) + "'.");
        } else if (have_directory) {
            return usage_error("only one tile directory may be given.");
        } else {
            options.directory = std::string(argument);
            have_directory = true;
        }
    }
    if (!have_directory) {
        return usage_error("no tile directory given.");
    }
    return -1;
}

} // namespace

int run_batch(int argc, const char* const argv[], int input, int output)
{
    Options options;
    const int parsed = parse_options(argc, argv, output, options);
    if (parsed >= 0) {
        return parsed;
    }

    try {
        TileStore store(options.directory, options.budget_bytes, [](const TileProblem&) {});
        Output out(output);
        Batch batch(store, out);
        OverlongLine overlong;

        // Input is read in blocks; whole lines are answered from the buffer,
        // and a partial line moves to its front before the next read.
        std::vector<char> buffer(read_block + max_line_length);
        std::size_t begin = 0;
        std::size_t end = 0;
        std::uint64_t line_number = 0;
        bool at_end = false;
        bool read_failed = false;

        while (!out.failed()) {
            // Whole lines in the buffer.
            for (;;) {
                const char* start = buffer.data() + begin;
                const auto* newline =
                    static_cast<const char*>(std::memchr(start, '\n', end - begin));
                if (newline == nullptr) {
                    break;
                }
                const std::string_view piece(start, static_cast<std::size_t>(newline - start));
                begin += piece.size() + 1;
                if (overlong.active()) {
                    overlong.copy(piece, out);
                    overlong.finish(out);
                    continue;
                }
                ++line_number;
                const std::string_view line = without_cr(piece);
                if (line.size() > max_line_length) {
                    batch.finish();
                    batch.saw_data_line();
                    batch.report_malformed(line_number, "is longer than 65536 bytes");
                    overlong.start();
                    overlong.copy(line, out);
                    overlong.finish(out);
                    continue;
                }
                batch.add(line, line_number);
                if (batch.full()) {
                    batch.finish();
                    out.flush_if_full();
                }
            }
            batch.finish(); // the lines point into the buffer, which is about to move

            // What remains is part of a line: too long to keep, or kept for more input.
            if (overlong.active() || end - begin > max_line_length) {
                if (!overlong.active()) {
                    ++line_number;
                    batch.saw_data_line();
                    batch.report_malformed(line_number, "is longer than 65536 bytes");
                    overlong.start();
                }
                overlong.copy(std::string_view(buffer.data() + begin, end - begin), out);
                begin = end;
            }
            if (at_end || read_failed) {
                if (begin < end) {
                    // A last line without a line end.
                    ++line_number;
                    batch.add(without_cr(std::string_view(buffer.data() + begin, end - begin)),
                              line_number);
                    batch.finish();
                } else if (overlong.active()) {
                    overlong.finish(out);
                }
                break;
            }
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;

            // Answers go out before the tool waits for more input.
            if (!out.flush()) {
                break;
            }
            const long got = read_some(input, buffer.data() + end, buffer.size() - end);
            if (got < 0) {
                std::cerr << "Error: Failed to read standard input." << std::endl;
                read_failed = true;
            } else if (got == 0) {
                at_end = true;
            } else {
                end += static_cast<std::size_t>(got);
            }
        }
        out.flush();
        return out.failed() || read_failed || batch.malformed() ? 1 : 0;
    } catch (const std::exception& error) {
        std::cerr << "An unexpected error occurred: " << error.what() << std::endl;
        return 1;
    }
}

} // namespace varnquery::batch
