#pragma once

// Tile archives for the tests, made with zlib as the tests need them:
// well-formed ones in every layout a tile is distributed in, and broken ones
// for every fault a reader must refuse.

#include "TileMaker.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace varnquery::test_support {

// The samples as an HGT file holds them: big-endian.
[[nodiscard]] std::vector<char> hgt_bytes(const TileSamples& samples);

// A gzip file of `data` (one member), or of as many members as `members`
// holds, one after the other.
void write_gzip(const std::filesystem::path& file, const std::vector<char>& data);
void write_gzip_members(const std::filesystem::path& file,
                        const std::vector<std::vector<char>>& members);

struct ZipMember {
    std::string name;
    std::vector<char> data;
    bool deflate = true;
    bool wrong_crc = false;
    // Sizes and offset through the zip64 extended field, as streaming
    // writers do.
    bool zip64 = false;
    // When not negative, the uncompressed size the archive claims instead
    // of the data's own.
    std::int64_t declared_size = -1;
    // The general purpose flags, in both headers: bit 0 says encrypted.
    std::uint16_t flags = 0;
};
// A zip archive of `members`, ending in the archive comment `comment`.
void write_zip(const std::filesystem::path& file, const std::vector<ZipMember>& members,
               const std::string& comment = std::string());

// Cuts a file down to its first `size` bytes.
void truncate_file(const std::filesystem::path& file, std::uintmax_t size);
// Flips the bits of the byte at `offset` (from the end when negative).
void flip_byte(const std::filesystem::path& file, std::int64_t offset);

} // namespace varnquery::test_support
