#pragma once

// zlib's inflate for a tile: into a buffer of exactly the tile's size, with
// a hard stop there, fed from a file in blocks (the loop of zlib's zpipe.c).

#include "TileFormat.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace varnquery::detail {

class Inflater {
public:
    enum class Outcome { complete, too_long, corrupt, read_error };

    // window_bits as zlib takes them: 16 + 15 for gzip, -15 for raw deflate.
    explicit Inflater(int window_bits)
    {
        if (inflateInit2(&stream_, window_bits) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    ~Inflater() { inflateEnd(&stream_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Inflates one stream from `file` into `out` (`capacity` bytes), reading
    // at most `input_limit` bytes of it from the current position (or from
    // `offset` when it is not negative). complete: the stream ended, having
    // written produced() bytes; `trailing` tells whether input followed it.
    Outcome run(TileFile& file, std::int64_t offset, std::uint64_t input_limit, unsigned char* out,
                std::size_t capacity, bool& trailing)
    {
        std::vector<unsigned char> input(std::size_t{1} << 18);
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(capacity);
        unsigned char beyond = 0; // where a byte past the end would go
        bool full = false;
        trailing = false;
        for (;;) {
            if (stream_.avail_in == 0 && input_limit > 0) {
                const std::size_t wanted = input_limit < input.size()
                                               ? static_cast<std::size_t>(input_limit)
                                               : input.size();
                std::int64_t got = 0;
                if (offset >= 0) {
                    if (file.read_at(offset, reinterpret_cast<char*>(input.data()), wanted) !=
                        FileError::none) {
                        return Outcome::read_error;
                    }
                    got = static_cast<std::int64_t>(wanted);
                    offset += got;
                } else {
                    got = file.read_some(reinterpret_cast<char*>(input.data()), wanted, error_);
                    if (got < 0) {
                        return Outcome::read_error;
                    }
                }
                input_limit -= static_cast<std::uint64_t>(got);
                if (got == 0) {
                    input_limit = 0;
                }
                stream_.next_in = input.data();
                stream_.avail_in = static_cast<uInt>(got);
            }
            if (stream_.avail_out == 0 && !full) {
                // The tile is full: give the stream room for one byte more,
                // which only data of the wrong size would take.
                full = true;
                stream_.next_out = &beyond;
                stream_.avail_out = 1;
            }
            const int status = inflate(&stream_, Z_NO_FLUSH);
            if (full && stream_.avail_out == 0) {
                return Outcome::too_long;
            }
            if (status == Z_STREAM_END) {
                trailing = stream_.avail_in > 0 || (input_limit > 0 && more_input(file, offset));
                return Outcome::complete;
            }
            if (status == Z_MEM_ERROR) {
                throw std::bad_alloc();
            }
            if (status != Z_OK && status != Z_BUF_ERROR) {
                return Outcome::corrupt; // bad data or checksum
            }
            if (stream_.avail_in == 0 && input_limit == 0) {
                return Outcome::corrupt; // the input ended inside the stream
            }
        }
    }

    // Whether the file has a byte more at the read position.
    bool more_input(TileFile& file, std::int64_t offset)
    {
        char probe = 0;
        if (offset >= 0) {
            return file.read_at(offset, &probe, 1) == FileError::none;
        }
        FileError ignored = FileError::none;
        return file.read_some(&probe, 1, ignored) != 0;
    }

    [[nodiscard]] std::uint64_t produced() const { return stream_.total_out; }
    // For read_error: what went wrong with the file.
    [[nodiscard]] FileError file_error() const { return error_; }

private:
    z_stream stream_{};
    FileError error_ = FileError::failed;
};

// Inflates one stream that must hold exactly one tile, of either HGT
// spacing, into `out` (room for tile_bytes, the larger), by the rules of
// ArchiveTile.h: a load that is loaded, with the grid its size tells, or the
// problem found. Arguments as Inflater::run takes them.
inline TileLoad inflate_tile(int window_bits, TileFile& file, std::int64_t offset,
                             std::uint64_t input_limit, unsigned char* out, const std::string& path)
{
    Inflater inflater(window_bits);
    bool trailing = false;
    switch (inflater.run(file, offset, input_limit, out, tile_bytes, trailing)) {
    case Inflater::Outcome::too_long:
        return failed_load(TileProblem::Kind::wrong_size, path, -1);
    case Inflater::Outcome::corrupt:
        return failed_load(TileProblem::Kind::read_failed, path);
    case Inflater::Outcome::read_error:
        return failed_load(problem_kind(inflater.file_error()), path);
    case Inflater::Outcome::complete:
        break;
    }
    if (trailing) {
        return failed_load(TileProblem::Kind::read_failed, path); // a second member, or junk
    }
    TileLoad load;
    if (!grid_of_hgt_size(static_cast<std::int64_t>(inflater.produced()), load.grid)) {
        return failed_load(TileProblem::Kind::wrong_size, path,
                           static_cast<std::int64_t>(inflater.produced()));
    }
    load.loaded = true;
    return load;
}

} // namespace varnquery::detail
