/*
 * Formats one line per request from escaped request text and a millisecond timing, taking the lock
 * only for the write, so that threads do not wait while others format.
 */
#include "AccessLog.h"

#include <cstdio>
#include <iostream>

namespace varnquery::server {

// The limit counts bytes before escaping: 512 control characters become 2048 bytes, 2051 with the
// dots. A line feed comes out as \x0a, which keeps the entry on one line.
std::string loggable(std::string_view text)
{
    std::string out;
    for (const char c : text.substr(0, 512)) {
        // Where char is signed, bytes from 0x80 up are negative; without the cast they would count
        // as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\' || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    if (text.size() > 512) {
        out += "...";
    }
    return out;
}

void AccessLog::record(std::string_view peer, std::string_view method, std::string_view target,
                       unsigned status, std::size_t bytes, std::chrono::steady_clock::duration took)
{
    if (!enabled_) {
        return;
    }
    const double milliseconds = std::chrono::duration<double, std::milli>(took).count();
    char timing[32];
    std::snprintf(timing, sizeof timing, "%.3f", milliseconds);
    // The line and its end in one piece: standard error writes each piece
    // at once, so this is one write a request.
    const std::string line = std::string(peer) + " \"" + loggable(method) + " " + loggable(target) +
                             "\" " + std::to_string(status) + " " + std::to_string(bytes) + " " +
                             timing + " ms\n";
    const std::lock_guard<std::mutex> lock(mutex_);
    std::cerr << line << std::flush;
}

} // namespace varnquery::server
