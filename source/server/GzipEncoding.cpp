/*
 * Decides from an Accept-Encoding value whether gzip may be used, and compresses bodies through
 * zlib. accepts_gzip splits the value at commas and lets parse_item and parse_qvalue judge each
 * item. GzipEncoder holds one deflate stream from construction to destruction: write may be called
 * many times, then finish once to close the stream, and both go through run, which appends to the
 * caller's string. gzip does the whole sequence for a single body.
 */
#include "GzipEncoding.h"

#include <zlib.h>

#include <limits>
#include <new>
#include <stdexcept>

namespace varnquery::server {

namespace {

constexpr int level = 1;
constexpr int gzip_window_bits = 16 + 15; // 15-bit window, gzip header and trailer
constexpr int memory_level = 8;

// Folds ASCII letters only, so the result does not depend on the locale.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    // The earlier check found a character that is no blank, so find_last_not_of finds one too and
    // the length is at least 1.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A qvalue: "0" or "1", optionally with up to three decimals ("0.5",
// "1.000"); false for anything else.
bool parse_qvalue(std::string_view text, bool& positive)
{
    if (text.empty() || (text[0] != '0' && text[0] != '1')) {
        return false;
    }
    // "1" is positive at once; "0" becomes so only when a later decimal is not zero. "0.000" stays
    // false, "0.001" turns true.
    positive = text[0] == '1';
    if (text.size() == 1) {
        return true;
    }
    // Five characters are a digit, the point and three decimals, so "0.0001" fails here.
    if (text[1] != '.' || text.size() > 5) {
        return false;
    }
    for (const char c : text.substr(2)) {
        // Nothing above 1 is valid: "1.000" passes and "1.001" does not.
        if (c < '0' || c > '9' || (text[0] == '1' && c != '0')) {
            return false;
        }
        positive = positive || c != '0';
    }
    return true;
}

// One item, "gzip;q=0.5": its coding and whether its weight is above 0.
bool parse_item(std::string_view item, std::string_view& coding, bool& positive)
{
    const std::size_t semicolon = item.find(';');
    // Set before the parameters are read, because accepts_gzip looks at the coding even when this
    // function returns false.
    coding = trimmed(item.substr(0, semicolon));
    positive = true;
    std::string_view parameters =
        semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
    while (!parameters.empty()) {
        const std::size_t next = parameters.find(';');
        const std::string_view parameter = trimmed(parameters.substr(0, next));
        parameters =
            next == std::string_view::npos ? std::string_view() : parameters.substr(next + 1);
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) {
            return false;
        }
        // Parameters other than q are passed over, provided they have an equals sign.
        if (equals_ignoring_case(trimmed(parameter.substr(0, equals)), "q") &&
            !parse_qvalue(trimmed(parameter.substr(equals + 1)), positive)) {
            return false;
        }
    }
    return !coding.empty();
}

} // namespace

bool accepts_gzip(std::string_view accept_encoding)
{
    // The weight given to gzip itself wins over one given to "*".
    int gzip = -1; // -1 not named, 0 refused, 1 allowed
    int any = -1;
    while (true) {
        const std::size_t comma = accept_encoding.find(',');
        std::string_view coding;
        bool positive = false;
        if (parse_item(accept_encoding.substr(0, comma), coding, positive)) {
            if (equals_ignoring_case(coding, "gzip") || equals_ignoring_case(coding, "x-gzip")) {
                // A refusal sticks: in "gzip;q=0, gzip" the second item cannot undo the first.
                gzip = gzip == 0 ? 0 : static_cast<int>(positive);
            } else if (coding == "*") {
                any = any == 0 ? 0 : static_cast<int>(positive);
            }
        } else if (equals_ignoring_case(coding, "gzip") || equals_ignoring_case(coding, "x-gzip")) {
            // The item was malformed but names gzip, as "gzip;q=2" does, so it counts as a
            // refusal.
            gzip = 0;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        accept_encoding.remove_prefix(comma + 1);
    }
    // "*" counts only when gzip was not named: "gzip;q=0, *" gives false, "br, *;q=0.5" gives
    // true.
    return gzip == 1 || (gzip == -1 && any == 1);
}

struct GzipEncoder::Stream {
    // Zeroed, so zlib uses its default allocators. Its internal state points back at this struct,
    // which therefore must not move; the unique_ptr keeps its address fixed.
    z_stream z{};
};

GzipEncoder::GzipEncoder() : stream_(std::make_unique<Stream>())
{
    // When this throws, the destructor does not run, so deflateEnd is not called on a stream that
    // never started.
    if (deflateInit2(&stream_->z, level, Z_DEFLATED, gzip_window_bits, memory_level,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::bad_alloc();
    }
}

GzipEncoder::~GzipEncoder()
{
    deflateEnd(&stream_->z);
}

void GzipEncoder::write(std::string_view piece, std::string& out)
{
    if (finished_) {
        throw std::logic_error("GzipEncoder::write after finish");
    }
    // An empty piece has nothing to flush, and skipping it adds no bytes to the output.
    if (!piece.empty()) {
        run(piece, Z_SYNC_FLUSH, out);
    }
}

void GzipEncoder::finish(std::string& out)
{
    // A second call does nothing, so the trailer is written once.
    if (!finished_) {
        run({}, Z_FINISH, out);
        finished_ = true;
    }
}

void GzipEncoder::run(std::string_view input, int flush, std::string& out)
{
    z_stream& z = stream_->z;
    // zlib counts in unsigned int: a piece past 4 GiB goes in parts.
    constexpr std::size_t most = std::numeric_limits<uInt>::max() / 2;
    // The body runs at least once, which finish relies on: its input is empty, yet Z_FINISH must
    // still reach deflate.
    do {
        // A part is at most half of what uInt holds, so that room, slightly larger than the part,
        // fits avail_out as well.
        const std::size_t part = input.size() < most ? input.size() : most;
        const bool last = part == input.size();
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        z.avail_in = static_cast<uInt>(part);
        input.remove_prefix(part);
        // Only the last part carries the caller's flush; the earlier ones let zlib go on gathering
        // input.
        const int mode = last ? flush : Z_NO_FLUSH;
        // Until zlib has taken all the input and, for a flush, had room to
        // spare (its sign that the flush is complete).
        int result = Z_OK;
        do {
            const std::size_t before = out.size();
            const std::size_t room = deflateBound(&z, z.avail_in) + 64;
            out.resize(before + room);
            z.next_out = reinterpret_cast<Bytef*>(&out[before]);
            z.avail_out = static_cast<uInt>(room);
            result = deflate(&z, mode);
            // Cuts off the space deflate left unused: with room 100 and avail_out 60 afterwards,
            // out has grown by 40 bytes.
            out.resize(before + room - z.avail_out);
            // Z_BUF_ERROR is let through, since it only says that a call could make no progress.
            if (result == Z_STREAM_ERROR) {
                throw std::runtime_error("zlib's deflate failed");
            }
        } while (z.avail_in > 0 || (mode != Z_NO_FLUSH && z.avail_out == 0) ||
                 (mode == Z_FINISH && result != Z_STREAM_END));
    } while (!input.empty());
}

std::string gzip(std::string_view body)
{
    GzipEncoder encoder;
    std::string out;
    // A guess at the compressed size to save reallocations; run resizes the string whatever it
    // turns out to be.
    out.reserve(body.size() / 3 + 64);
    encoder.write(body, out);
    encoder.finish(out);
    return out;
}

} // namespace varnquery::server
