#pragma once

// A problem with a tile file, as data: which tile, which file and what is
// wrong, for each front end to word in its own way.

#include <cstdint>
#include <string>

namespace varnquery {

// What is wrong with a tile file, for the front ends to word.
struct TileProblem {
    enum class Kind {
        missing,     // no file of the tile exists
        unreadable,  // a file exists but cannot be opened (permissions, a symlink loop)
        not_a_file,  // not a regular file: a directory, FIFO, device or socket
        wrong_size,  // not 25,934,402 bytes (decompressed, for an archive)
        read_failed, // a read failed or came short, or an archive is corrupt
        unavailable, // no resources to open or read it now; tried again later
        invalid,     // not a tile of its kind (a GeoTIFF that lies): `reason` says why
    };
    std::string tile; // "N45E007"
    std::string path; // the file at fault; for `missing`, the plain tile's path
    Kind kind = Kind::missing;
    // For wrong_size: the size found, or -1 when the data went on past the
    // expected size (an archive stopped there).
    std::int64_t size = 0;
    // For invalid: what is wrong, such as "3 bands; a DEM tile has one".
    std::string reason;

    friend bool operator==(const TileProblem& a, const TileProblem& b)
    {
        return a.kind == b.kind && a.size == b.size && a.tile == b.tile && a.path == b.path &&
               a.reason == b.reason;
    }
    friend bool operator!=(const TileProblem& a, const TileProblem& b) { return !(a == b); }
};

// The command-line tools' wording of a problem: one or two lines, each ended
// by '\n', such as "Warning: Invalid file size for <path>. Expected 25934402
// bytes, but got 25934401 bytes." and "Warning: Tile file for N45E007.hgt
// not found or is invalid.".
[[nodiscard]] std::string warning_lines(const TileProblem& problem);

} // namespace varnquery
