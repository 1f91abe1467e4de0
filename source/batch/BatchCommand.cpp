#include "BatchCommand.h"

#include "ChunkAnswers.h"
#include "InputChunks.h"
#include "LineParser.h"
#include "WorkerPool.h"

#include "OptionReader.h"
#include "ResourceOptions.h"

#include <varnquery/Dataset.h>
#include <varnquery/GeoidGrid.h>
#include <varnquery/TileStore.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace varnquery::batch {

namespace {

constexpr std::size_t write_threshold = 1 << 20;
constexpr std::size_t direct_threshold = 1 << 16;

const char usage_text[] =
    "Usage: varnquery-batch [options] <path_to_hgt_directory>\n"
    "Reads a latitude and a longitude per line from standard input and writes\n"
    "each line to standard output with the elevation in metres appended (an\n"
    "empty field where there is none).\n"
    "Options:\n"
    "  --interpolation NAME  nearest (the default), bilinear or cubic\n"
    "  --heights NAME        geoid (the default: the tiles' own heights, above EGM96)\n"
    "                        or ellipsoid (above the WGS 84 ellipsoid)\n"
    "  --geoid FILE          the .gtx geoid grid for ellipsoidal heights\n"
    "                        (default /usr/share/proj/egm96_15.gtx)\n"
    "  --memory MIB          memory for cached tiles, in MiB (default 1024)\n"
    "  --statistics          write the tile store's counts to standard error at the end\n"
    "  --threads N           threads that answer lines (default: one per usable CPU)\n"
    "  --help                show this text and exit\n"
    "  --version             show the version and exit\n";

bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
#ifdef _WIN32
        const long written =
            _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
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

// `first`, then `second`, whole: one call where the system has writev.
bool write_all(int fd, std::string_view first, std::string_view second)
{
#ifdef _WIN32
    return write_all(fd, first.data(), first.size()) && write_all(fd, second.data(), second.size());
#else
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    iovec* part = parts;
    int count = 2;
    for (;;) {
        while (count > 0 && part->iov_len == 0) {
            ++part;
            --count;
        }
        if (count == 0) {
            return true;
        }
        const ssize_t written = ::writev(fd, part, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        // A partial write: skip what went out.
        for (auto left = static_cast<std::size_t>(written); left > 0;) {
            const std::size_t taken = std::min(left, part->iov_len);
            part->iov_base = static_cast<char*>(part->iov_base) + taken;
            part->iov_len -= taken;
            left -= taken;
            if (part->iov_len == 0) {
                ++part;
                --count;
            }
        }
    }
#endif
}

// Standard output in big blocks; a failed write is reported once. A big
// text (a chunk's answers) goes out from where it is, after what is held,
// rather than being copied.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) { buffer_.reserve(write_threshold); }

    void write(std::string_view text)
    {
        if (failed_) {
            return;
        }
        if (text.size() >= direct_threshold) {
            put({buffer_.data(), buffer_.size()}, text);
            buffer_.clear();
            return;
        }
        if (buffer_.size() + text.size() > write_threshold) {
            flush();
        }
        buffer_.insert(buffer_.end(), text.begin(), text.end());
    }
    void write(char c) { write(std::string_view(&c, 1)); }
    bool flush()
    {
        if (!buffer_.empty()) {
            put({buffer_.data(), buffer_.size()}, {});
            buffer_.clear();
        }
        return !failed_;
    }
    [[nodiscard]] bool failed() const { return failed_; }

private:
    void put(std::string_view first, std::string_view second)
    {
        if (!failed_ && !write_all(fd_, first, second)) {
            failed_ = true;
            std::cerr << "Error: Failed to write to standard output." << std::endl;
        }
    }

    int fd_;
    std::vector<char> buffer_;
    bool failed_ = false;
};

// The answers of the chunks, written in input order with the messages in
// line order, whichever thread made them.
class Answers {
public:
    explicit Answers(Writer& writer) : writer_(writer) {}

    // False once a chunk failed: nothing after it is written.
    bool deliver(const lines::ChunkAnswers& answers)
    {
        if (failed_) {
            return false;
        }
        writer_.write(answers.text());
        for (const lines::Message& message : answers.messages) {
            const std::uint64_t line = line_base_ + message.line + 1;
            switch (message.kind) {
            case lines::Message::Kind::malformed:
            case lines::Message::Kind::overlong:
                report_line(line, lines::line_fault(message.kind));
                break;
            case lines::Message::Kind::problem:
                report_problem(message.problem);
                break;
            }
        }
        line_base_ += answers.lines;
        if (answers.failed) {
            writer_.flush();
            std::cerr << "An unexpected error occurred: " << answers.failure << std::endl;
            failed_ = true;
        }
        return !failed_;
    }

    // A line too long to hold, streamed straight through.
    void start_overlong()
    {
        ++line_base_;
        report_line(line_base_, lines::line_fault(lines::Message::Kind::overlong));
        marks_ = {};
    }
    void overlong_piece(std::string_view piece)
    {
        const lines::LineMarks marks = lines::marks_of(piece);
        marks_.comma = marks_.comma || marks.comma;
        marks_.tab = marks_.tab || marks.tab;
        marks_.semicolon = marks_.semicolon || marks.semicolon;
        writer_.write(piece);
    }
    void end_overlong()
    {
        writer_.write(lines::separator_for(marks_));
        writer_.write('\n');
    }

    [[nodiscard]] bool malformed() const { return malformed_; }
    [[nodiscard]] bool failed() const { return failed_; }

private:
    void report_line(std::uint64_t line, const char* what)
    {
        std::cerr << "Error: Line " << line << ' ' << what << '.' << std::endl;
        malformed_ = true;
    }
    // Each tile problem once per run, in the command-line tools' words.
    void report_problem(const TileProblem& problem)
    {
        if (std::find(reported_.begin(), reported_.end(), problem) == reported_.end()) {
            reported_.push_back(problem);
            std::cerr << warning_lines(problem) << std::flush;
        }
    }

    Writer& writer_;
    std::uint64_t line_base_ = 0;
    bool malformed_ = false;
    bool failed_ = false;
    lines::LineMarks marks_;
    std::vector<TileProblem> reported_;
};

int usage_error(const std::string& message)
{
    std::cerr << "Error: " << message << std::endl << usage_text << std::flush;
    return 1;
}

struct Options {
    std::string directory;
    std::size_t budget_bytes = TileStore::default_budget_bytes;
    Interpolation interpolation = Interpolation::nearest;
    Heights heights = Heights::geoid;
    std::string geoid_file; // empty: the dataset's default
    unsigned threads = 0;   // default_threads()
    bool statistics = false;
};

// 1 on a usage error, 0 for --help or --version (already answered), -1 to go on.
int parse_options(int argc, const char* const argv[], int output, Options& options)
{
    bool have_directory = false;
    OptionReader arguments(argc, argv);
    while (arguments.next()) {
        if (arguments.is("--help") || arguments.is("--version")) {
            const std::string text = arguments.is("--help") ? std::string(usage_text)
                                                            : "varnquery-batch " VARNQUERY_VERSION
                                                              "\n";
            if (!write_all(output, text.data(), text.size())) {
                std::cerr << "Error: Failed to write to standard output." << std::endl;
                return 1;
            }
            return 0;
        }
        if (arguments.takes("--memory")) {
            const std::string error = read_memory_option(arguments, options.budget_bytes);
            if (!error.empty()) {
                return usage_error(error);
            }
        } else if (arguments.takes("--threads")) {
            const std::string error = read_threads_option(arguments, options.threads);
            if (!error.empty()) {
                return usage_error(error);
            }
        } else if (arguments.takes("--interpolation")) {
            const std::string_view value = arguments.value();
            if (!interpolation_named(value, options.interpolation)) {
                return usage_error("--interpolation needs nearest, bilinear or cubic" +
                                   (arguments.missing() ? std::string(".")
                                                        : ", not '" + std::string(value) + "'."));
            }
        } else if (arguments.takes("--heights")) {
            const std::string_view value = arguments.value();
            if (!heights_named(value, options.heights)) {
                return usage_error("--heights needs geoid or ellipsoid" +
                                   (arguments.missing() ? std::string(".")
                                                        : ", not '" + std::string(value) + "'."));
            }
        } else if (arguments.takes("--geoid")) {
            if (arguments.missing() || arguments.value().empty()) {
                return usage_error("--geoid needs a geoid grid file.");
            }
            options.geoid_file = std::string(arguments.value());
        } else if (arguments.is("--statistics")) {
            options.statistics = true;
        } else if (arguments.is_option()) {
            return usage_error("unknown option '" + std::string(arguments.current()) + "'.");
        } else if (have_directory) {
            return usage_error("only one tile directory may be given.");
        } else {
            options.directory = std::string(arguments.current());
            have_directory = true;
        }
    }
    if (!have_directory) {
        return usage_error("no tile directory given.");
    }
    if (options.directory.empty()) {
        // An unset variable, most likely: it would name the root directory.
        return usage_error("the tile directory must not be empty.");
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

    Writer writer(output);
    Answers answers_out(writer);
    bool read_failed = false;
    try {
        TileStore store(options.directory, options.budget_bytes, [](const TileProblem&) {});
        // A grid named is checked even when not used; the default one, that
        // of the tiles' datum, only when ellipsoidal heights need it.
        std::shared_ptr<const GeoidGrid> geoid;
        try {
            const DatasetGeoid dataset_geoid(datum_of(store.kind()), options.geoid_file);
            if (options.heights == Heights::ellipsoid) {
                geoid = dataset_geoid.grid();
            }
        } catch (const GeoidError& error) {
            std::cerr << "Error: " << error.what() << '.' << std::endl;
            return 1;
        }
        // One thread answers the lines itself; more hand them to workers,
        // once the header question is settled.
        const unsigned threads = options.threads == 0 ? default_threads() : options.threads;
        std::unique_ptr<WorkerPool> pool;
        if (threads > 1) {
            pool = std::make_unique<WorkerPool>(threads, store, options.interpolation, geoid.get());
        }
        lines::ChunkAnswerer answerer(store, options.interpolation);
        lines::ChunkAnswers here; // the answers of a chunk answered on this thread
        const auto deliver_oldest = [&] {
            lines::ChunkAnswers answers = pool->take_oldest();
            answers_out.deliver(answers);
            pool->give_back(std::move(answers));
        };
        const auto deliver_all = [&] {
            while (pool && pool->has_pending()) {
                deliver_oldest();
            }
        };

        // A GeoTIFF block that a call needs is decoded once for all its points (about
        // 15 ms for a GLO-30 one): those calls take in all the lines there are to read, up
        // to 512 KiB. HGT calls keep to a read's lines, where larger ones made the
        // 60-tile run load more tiles and run slower (docs/performance.md).
        constexpr std::size_t read_block = std::size_t{1} << 18;
        lines::InputChunks chunks(input, read_block,
                                  store.kind() == TileKind::hgt ? read_block : 2 * read_block);
        bool header_settled = false;
        bool done = false;
        while (!done && !writer.failed() && !answers_out.failed()) {
            // Answers go out before the tool waits for more input.
            if (!chunks.ready()) {
                deliver_all();
                writer.flush();
            }
            switch (chunks.next()) {
            case lines::InputChunks::Event::chunk: {
                lines::Chunk chunk = chunks.take_chunk();
                // Until the first data line, a chunk may hold the header.
                const bool header_possible = !header_settled;
                header_settled = header_settled || lines::has_data_line(chunk);
                if (pool && pool->workers() > 0) {
                    if (pool->full()) {
                        deliver_oldest();
                    }
                    pool->submit(std::move(chunk), header_possible);
                    lines::Chunk spare;
                    if (pool->take_spare_chunk(spare)) {
                        chunks.give_back(std::move(spare));
                    }
                } else {
                    answerer.answer(chunk, header_possible, here, geoid.get());
                    answers_out.deliver(here);
                    chunks.give_back(std::move(chunk));
                }
                break;
            }
            case lines::InputChunks::Event::overlong_start:
                header_settled = true; // a data line, if a malformed one
                deliver_all();
                answers_out.start_overlong();
                answers_out.overlong_piece(chunks.piece());
                break;
            case lines::InputChunks::Event::overlong_piece:
                answers_out.overlong_piece(chunks.piece());
                break;
            case lines::InputChunks::Event::overlong_end:
                answers_out.end_overlong();
                break;
            case lines::InputChunks::Event::read_error:
                deliver_all();
                std::cerr << "Error: Failed to read standard input." << std::endl;
                read_failed = true;
                done = true;
                break;
            case lines::InputChunks::Event::end:
                done = true;
                break;
            }
        }
        deliver_all();
        if (options.statistics) {
            writer.flush();
            const TileStore::Statistics counts = store.statistics();
            std::cerr << "Statistics: tiles loaded " << counts.loads << ", dropped "
                      << counts.evictions << ", unusable " << counts.failures
                      << "; samples read in place " << counts.sample_reads << "; tiles kept "
                      << counts.resident_tiles;
            if (store.kind() != TileKind::hgt) {
                std::cerr << "; GeoTIFF blocks decoded " << counts.blocks_decoded << ", kept "
                          << counts.resident_blocks;
            }
            std::cerr << "." << std::endl;
        }
    } catch (const DatasetError& error) {
        std::cerr << "Error: " << error.what() << '.' << std::endl;
        return 1;
    } catch (const std::exception& error) {
        writer.flush();
        std::cerr << "An unexpected error occurred: " << error.what() << std::endl;
        return 1;
    }
    writer.flush();
    return writer.failed() || read_failed || answers_out.malformed() || answers_out.failed() ? 1
                                                                                             : 0;
}

} // namespace varnquery::batch
