/*
 * Counts what happens to each tile and writes progress, messages and the closing summary to
 * standard error. start() sets the total and the clock that tick() and the time estimate rely on,
 * so it comes before them. A tile ends in one call of fetched(), absent() or failed(), which moves
 * the done count on. Messages pass through line(), which first clears a progress line still on
 * screen.
 */
#include "Report.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace varnquery::fetch {
namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(200);

std::string megabytes(std::int64_t bytes)
{
    char text[32];
    // Megabytes are decimal: 1500000 bytes print as "1.5 MB".
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// The first few names, so that an ocean of missing cells stays one line.
std::string names(const std::vector<std::string>& cells)
{
    constexpr std::size_t shown = 10;
    std::string text;
    for (std::size_t i = 0; i < cells.size() && i < shown; ++i) {
        text += (i == 0 ? "" : ", ") + cells[i];
    }
    // With 12 names, ten are listed, followed by " and 2 more".
    if (cells.size() > shown) {
        text += " and " + std::to_string(cells.size() - shown) + " more";
    }
    return text;
}

} // namespace

// Quiet switches terminal mode off as well, so code that tests terminal_ needs no quiet test of
// its own.
Report::Report(bool terminal, bool quiet) : terminal_(terminal && !quiet), quiet_(quiet) {}

void Report::start(std::size_t tiles)
{
    tiles_ = tiles;
    started_ = std::chrono::steady_clock::now();
    // Set one interval back so that the first tick() draws at once.
    drawn_ = started_ - redraw_interval;
}

void Report::tick()
{
    if (terminal_ && tiles_ > 0 && std::chrono::steady_clock::now() - drawn_ >= redraw_interval) {
        draw(false);
    }
}

void Report::draw(bool final)
{
    drawn_ = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(drawn_ - started_).count();
    // The average since start(), over bytes of every transfer, finished or not.
    const double rate = seconds > 0.0 ? static_cast<double>(bytes_) / seconds : 0.0;
    std::string left = "?";
    // With 10 of 40 tiles done and 50000000 bytes in 20 s, the rate is 2500000 bytes a second and
    // a tile takes 5000000, so 30 tiles leave "60 s". The last test keeps the unsigned subtraction
    // below from wrapping.
    if (done_ > 0 && rate > 0.0 && done_ <= tiles_) {
        // As many bytes a tile still to come as a tile done took.
        const double per_tile = static_cast<double>(bytes_) / static_cast<double>(done_);
        char text[32];
        std::snprintf(text, sizeof text, "%.0f s",
                      per_tile * static_cast<double>(tiles_ - done_) / rate);
        left = text;
    }
    char rate_text[32];
    std::snprintf(rate_text, sizeof rate_text, "%.1f MB/s", rate / 1e6);
    // Returns to the first column and erases to the end of the line, so a shorter text leaves no
    // remains of a longer one.
    std::cerr << "\r\033[K" << done_ << '/' << tiles_ << " tiles, " << megabytes(bytes_) << ", "
              << rate_text << ", " << left << " left" << (final ? "\n" : "") << std::flush;
    // The final drawing ends in a newline, so later messages must not erase it.
    progress_shown_ = !final;
}

void Report::line(const std::string& text, bool always)
{
    if (quiet_ && !always) {
        return;
    }
    // Without this the message would be appended to the progress text; the next due tick() draws
    // the line again.
    if (progress_shown_) {
        std::cerr << "\r\033[K";
        progress_shown_ = false;
    }
    std::cerr << text << '\n' << std::flush;
}

void Report::fetched(const std::string& path, std::int64_t bytes)
{
    ++done_;
    ++fetched_;
    fetched_bytes_ += bytes;
    if (!terminal_) {
        line("Fetched " + path + " (" + megabytes(bytes) + ").", false);
    }
}

void Report::absent(const std::string& name)
{
    ++done_;
    absent_.push_back(name);
    if (!terminal_) {
        line("Not in the dataset: " + name + ".", false);
    }
}

void Report::failed(const std::string& name, const std::string& reason)
{
    // A failed tile is done too, otherwise the progress count could not reach the total.
    ++done_;
    ++failed_;
    line("Error: " + name + " failed: " + reason + ".", true);
}

void Report::retrying(const std::string& name, const std::string& reason, double delay_seconds)
{
    char delay[32];
    std::snprintf(delay, sizeof delay, "%.1f s", delay_seconds);
    // Changes no counter, because the tile's outcome is still open.
    line("Warning: " + name + ": " + reason + "; trying again in " + delay + ".", true);
}

void Report::warning(const std::string& message)
{
    line("Warning: " + message + ".", true);
}

void Report::error(const std::string& message)
{
    // Counts towards failures(), but not towards the failed tiles in the summary.
    ++errors_;
    line("Error: " + message + ".", true);
}

void Report::summary(std::size_t present, const std::vector<std::string>& known_absent)
{
    if (terminal_ && tiles_ > 0) {
        // Drawn whatever the interval, so that the last line shows the final counts.
        draw(true);
    }
    std::vector<std::string> absent = known_absent;
    absent.insert(absent.end(), absent_.begin(), absent_.end());
    std::sort(absent.begin(), absent.end()); // not in the order transfers ended
    std::string text = "Fetched " + std::to_string(fetched_) +
                       (fetched_ == 1 ? " tile (" : " tiles (") + megabytes(fetched_bytes_) +
                       "), " + std::to_string(present) + " already present, " +
                       std::to_string(absent.size()) + " not in the dataset";
    if (!absent.empty()) {
        text += " (" + names(absent) + ")";
    }
    text += ", " + std::to_string(failed_) + " failed.";
    // Dropped when quiet, unlike failures and warnings.
    line(text, false);
}

} // namespace varnquery::fetch
