/*
 * Reads a points file in chunks, cuts each chunk into lines and gives them to a LineReader, which
 * adds points to the needed cells and records bad lines. A line too long can show up inside a
 * chunk or as a run of overlong events; either way it counts as one bad line. Lines must be handed
 * over in file order, since both the line numbers and the header rule depend on it.
 */
#include "InputChunks.h"
#include "LineParser.h"
#include "PointFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace varnquery::fetch {
namespace {

class LineReader {
public:
    LineReader(const std::string& path, NeededCells& cells, std::vector<std::string>& problems)
        : path_(path), cells_(cells), problems_(problems)
    {
    }

    void line(std::string_view text)
    {
        // Counted before parsing, so numbers start at 1 and blank lines and comments count too.
        ++number_;
        const lines::ParsedLine parsed = lines::parse_line(text);
        // Asked for every line, points included, and not just when a line fails to parse.
        const bool is_header = header_rule_.is_header(parsed.kind);
        if (parsed.kind == lines::ParsedLine::Kind::point) {
            cells_.add_point(parsed.latitude, parsed.longitude);
        } else if (parsed.kind == lines::ParsedLine::Kind::not_a_point && !is_header) {
            bad_line();
        }
    }

    // A line too long to hold: never a point.
    void overlong_line()
    {
        ++number_;
        bad_line();
        // This line bypasses line(), so the header rule has to be told of it separately.
        header_rule_.overlong_line();
    }

private:
    void bad_line()
    {
        problems_.push_back(path_ + " line " + std::to_string(number_) + " is not a point");
    }

    // The path, cells and problems belong to the caller and must outlive the reader.
    const std::string& path_;
    NeededCells& cells_;
    std::vector<std::string>& problems_;
    std::size_t number_ = 0;
    lines::HeaderRule header_rule_; // varnquery-batch's own
};

} // namespace

bool read_points_file(const std::string& path, NeededCells& cells,
                      std::vector<std::string>& problems, std::string& error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    LineReader reader(path, cells, problems);
    lines::InputChunks input(fd);
    bool read_failed = false;
    for (bool more = true; more;) {
        switch (input.next()) {
        case lines::InputChunks::Event::chunk: {
            lines::Chunk chunk = input.take_chunk();
            const char* at = chunk.bytes.data();
            const char* const last = at + chunk.size;
            // The mark can only precede the chunk's first line; it is cut off before the length
            // test, so its three bytes don't count towards the limit.
            bool first = chunk.starts_with_byte_order_mark;
            while (at != last) {
                const lines::LineEnd end = lines::find_line_end(at, last);
                std::string_view text(at, static_cast<std::size_t>(end.text_end - at));
                if (first) {
                    text.remove_prefix(3); // the byte order mark
                    first = false;
                }
                // A line of exactly max_line_length bytes is still parsed.
                if (text.size() > lines::max_line_length) {
                    reader.overlong_line(); // as varnquery-batch takes it
                } else {
                    reader.line(text);
                }
                at = end.next;
            }
            // Given back only after the last line is handled, because each text is a view into the
            // chunk's bytes.
            input.give_back(std::move(chunk));
            break;
        }
        // The whole line is counted at its start; the pieces and the end that follow are skipped,
        // or one line would advance the number several times.
        case lines::InputChunks::Event::overlong_start:
            reader.overlong_line();
            break;
        case lines::InputChunks::Event::overlong_piece:
        case lines::InputChunks::Event::overlong_end:
            break;
        case lines::InputChunks::Event::end:
            more = false;
            break;
        case lines::InputChunks::Event::read_error:
            // Points and problems from earlier chunks are kept even though the call then returns
            // false.
            read_failed = true;
            more = false;
            break;
        }
    }
    ::close(fd);
    if (read_failed) {
        error = "it could not be read";
        return false;
    }
    return true;
}

} // namespace varnquery::fetch
