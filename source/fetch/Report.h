#pragma once

// What varnquery-fetch tells the user while it works, on standard error.
// On a terminal, one progress line drawn again at most five times a second
// (tiles done of all, bytes, rate and time left); otherwise one plain line
// per tile. Failures and retries are always told; --quiet keeps everything
// else back. The summary comes at the end.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace varnquery::fetch {

class Report {
public:
    Report(bool terminal, bool quiet);

    // The tiles to fetch in this run.
    void start(std::size_t tiles);
    // Body bytes that arrived.
    void add_bytes(std::int64_t bytes) { bytes_ += bytes; }
    // Draws the progress line if it is due.
    void tick();

    void fetched(const std::string& path, std::int64_t bytes);
    void absent(const std::string& name);
    void failed(const std::string& name, const std::string& reason);
    void retrying(const std::string& name, const std::string& reason, double delay_seconds);
    // A warning that is no tile's (a size the source did not give).
    void warning(const std::string& message);
    // An error that is no tile's (a bad input line, the index).
    void error(const std::string& message);

    // Adds what was there before this run to the summary.
    void summary(std::size_t present, const std::vector<std::string>& known_absent);

    // Tiles that failed and other errors.
    [[nodiscard]] std::size_t failures() const { return failed_ + errors_; }

private:
    void line(const std::string& text, bool always);
    void draw(bool final);

    bool terminal_;
    bool quiet_;
    std::size_t tiles_ = 0;
    std::size_t done_ = 0;
    std::size_t fetched_ = 0;
    std::size_t failed_ = 0;
    std::size_t errors_ = 0;
    std::int64_t bytes_ = 0;         // arrived, in every transfer
    std::int64_t fetched_bytes_ = 0; // of the tiles renamed into place
    std::vector<std::string> absent_;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point drawn_;
    bool progress_shown_ = false;
};

} // namespace varnquery::fetch
