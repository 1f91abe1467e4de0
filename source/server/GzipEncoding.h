#pragma once

// Compressed answers: whether a client takes gzip, and a gzip encoder on
// zlib that compresses a body whole or piece by piece as it streams. Each
// piece is flushed with Z_SYNC_FLUSH, as nginx's gzip filter does, so a
// client can inflate everything sent so far. One encoder per answer; not
// shared between threads.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace varnquery::server {

// Bodies of at most this many bytes are sent as they are: compressing them
// saves less than it costs.
constexpr std::size_t gzip_threshold = 1024;

// Whether an Accept-Encoding field value allows gzip: "gzip" (or "x-gzip")
// with a q-value above 0, or else "*" with one; "gzip;q=0" refuses it.
// Names and "q" in any case; an item whose q-value is malformed counts as
// refused.
[[nodiscard]] bool accepts_gzip(std::string_view accept_encoding);

class GzipEncoder {
public:
    // zlib's level 1, as nginx's default: most of the saving for a fraction
    // of the time of higher levels. Throws std::bad_alloc when zlib cannot
    // start.
    GzipEncoder();
    ~GzipEncoder();
    GzipEncoder(const GzipEncoder&) = delete;
    GzipEncoder& operator=(const GzipEncoder&) = delete;

    // Appends the compressed form of `piece` to `out`, flushed so that it
    // inflates on its own with what came before.
    void write(std::string_view piece, std::string& out);
    // Appends the end of the stream (the last block and the gzip trailer).
    void finish(std::string& out);

private:
    void run(std::string_view input, int flush, std::string& out);

    struct Stream;
    std::unique_ptr<Stream> stream_;
    bool finished_ = false;
};

// A whole body, gzip-compressed.
[[nodiscard]] std::string gzip(std::string_view body);

} // namespace varnquery::server
