#pragma once

// The access log: one line per request on standard error, when asked for.
// Thread-safe; a line is written whole.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace varnquery::server {

class AccessLog {
public:
    explicit AccessLog(bool enabled) : enabled_(enabled) {}

    [[nodiscard]] bool enabled() const { return enabled_; }

    // "PEER "METHOD TARGET" STATUS BYTES MILLISECONDS ms", the method and
    // target escaped.
    void record(std::string_view peer, std::string_view method, std::string_view target,
                unsigned status, std::size_t bytes, std::chrono::steady_clock::duration took);

private:
    bool enabled_;
    std::mutex mutex_;
};

// Text from a request as a log line shows it: control characters, quotes
// and backslashes escaped, at most 512 characters.
[[nodiscard]] std::string loggable(std::string_view text);

} // namespace varnquery::server
