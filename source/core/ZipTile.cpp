// The zip container, read from its central directory as PKWARE's APPNOTE
// describes it: the end record, the zip64 end record where sizes need it,
// then the entries. Only what a tile archive needs: one disk, no
// encryption, members stored or deflated, and a tile member that does not
// name another cell.

#include "ArchiveTile.h"
#include "Inflater.h"

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnquery::detail {

namespace {

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t entry_signature = 0x02014b50;
constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::size_t end_size = 22;
constexpr std::size_t longest_comment = 0xFFFF;
// A tile archive's directory holds a few entries; more than this is no tile archive.
constexpr std::uint64_t largest_directory = std::uint64_t{1} << 20;

// Little-endian fields of a record read into memory.
class Record {
public:
    Record(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    [[nodiscard]] bool has(std::size_t offset, std::size_t bytes) const
    {
        return offset <= size_ && bytes <= size_ - offset;
    }
    [[nodiscard]] std::uint64_t field(std::size_t offset, std::size_t bytes) const
    {
        std::uint64_t value = 0;
        for (std::size_t i = bytes; i-- > 0;) {
            value = (value << 8) | data_[offset + i];
        }
        return value;
    }
    [[nodiscard]] const unsigned char* at(std::size_t offset) const { return data_ + offset; }

private:
    const unsigned char* data_;
    std::size_t size_;
};

struct Member {
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t local_header = 0;
};

struct Directory {
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

bool read_block(TileFile& file, std::uint64_t offset, std::vector<unsigned char>& block)
{
    return file.read_at(static_cast<std::int64_t>(offset), reinterpret_cast<char*>(block.data()),
                        block.size()) == FileError::none;
}

// The last end record in `tail` whose comment fits what follows it: its
// offset in `at`.
bool last_end_record(const std::vector<unsigned char>& tail, std::size_t& at)
{
    const Record record(tail.data(), tail.size());
    for (at = tail.size() - end_size + 1; at-- > 0;) {
        if (record.field(at, 4) == end_signature &&
            at + end_size + record.field(at + 20, 2) <= tail.size()) {
            return true;
        }
    }
    return false;
}

// Where the central directory is, from the end record (and the zip64 end
// record where the end record's fields are saturated). The end record is
// looked for in the last bytes that could hold it with no comment, then,
// where it is not there, in all that could hold it with a comment.
bool find_directory(TileFile& file, std::uint64_t file_size, Directory& directory)
{
    if (file_size < end_size) {
        return false;
    }
    std::vector<unsigned char> tail(end_size);
    std::size_t at = 0;
    for (;;) {
        if (!read_block(file, file_size - tail.size(), tail)) {
            return false;
        }
        if (last_end_record(tail, at)) {
            break;
        }
        const std::uint64_t longest = end_size + longest_comment;
        if (tail.size() == longest || tail.size() == file_size) {
            return false;
        }
        tail.resize(static_cast<std::size_t>(file_size < longest ? file_size : longest));
    }
    const std::uint64_t tail_size = tail.size();
    const Record record(tail.data(), tail.size());
    if (record.field(at + 4, 2) != 0 || record.field(at + 6, 2) != 0) {
        return false; // split over several disks
    }
    directory.entries = record.field(at + 10, 2);
    directory.size = record.field(at + 12, 4);
    directory.offset = record.field(at + 16, 4);
    if (directory.entries != 0xFFFF && directory.size != 0xFFFFFFFF &&
        directory.offset != 0xFFFFFFFF) {
        return true;
    }
    // zip64: the locator sits just before the end record.
    const std::uint64_t end_offset = file_size - tail_size + at;
    if (end_offset < 20) {
        return false;
    }
    std::vector<unsigned char> locator(20);
    if (!read_block(file, end_offset - 20, locator)) {
        return false;
    }
    const Record locator_record(locator.data(), locator.size());
    if (locator_record.field(0, 4) != zip64_locator_signature) {
        return false;
    }
    const std::uint64_t zip64_end = locator_record.field(8, 8);
    std::vector<unsigned char> end64(56);
    if (zip64_end > file_size || file_size - zip64_end < end64.size() ||
        !read_block(file, zip64_end, end64)) {
        return false;
    }
    const Record end64_record(end64.data(), end64.size());
    if (end64_record.field(0, 4) != zip64_end_signature) {
        return false;
    }
    directory.entries = end64_record.field(32, 8);
    directory.size = end64_record.field(40, 8);
    directory.offset = end64_record.field(48, 8);
    return true;
}

// The zip64 extended information of an entry: the 64-bit values of those
// of its fields that are saturated, in this order.
bool read_zip64_fields(const Record& entry, std::size_t extra, std::size_t extra_size,
                       Member& member)
{
    for (std::size_t at = extra; at + 4 <= extra + extra_size;) {
        const std::uint64_t id = entry.field(at, 2);
        const std::size_t size = static_cast<std::size_t>(entry.field(at + 2, 2));
        if (at + 4 + size > extra + extra_size) {
            return false;
        }
        if (id == 0x0001) {
            std::size_t field = at + 4;
            for (std::uint64_t* value :
                 {&member.uncompressed, &member.compressed, &member.local_header}) {
                if (*value == 0xFFFFFFFF) {
                    if (field + 8 > at + 4 + size) {
                        return false;
                    }
                    *value = entry.field(field, 8);
                    field += 8;
                }
            }
        }
        at += 4 + size;
    }
    return true;
}

bool ends_with_hgt(const unsigned char* name, std::size_t size)
{
    return size > 4 && std::string(reinterpret_cast<const char*>(name) + size - 4, 4) == ".hgt";
}

// Whether a member's name, after any folder, starts with the name of a cell
// (in any case) other than the tile's: S46W066.hgt.zip holding N00E000.hgt
// would answer one place with another's samples.
bool names_another_cell(std::string_view member, const std::string& basename)
{
    const std::size_t folder = member.find_last_of("/\\");
    const std::string_view name =
        folder == std::string_view::npos ? member : member.substr(folder + 1);
    if (name.size() < basename_length) {
        return false;
    }
    std::string stem(name.substr(0, basename_length));
    for (char& c : stem) {
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    const std::string cell = tile_of_file_name(stem + ".hgt");
    return !cell.empty() && cell != basename;
}

// The one member whose name ends in ".hgt"; false when there is none, more
// than one, or the directory cannot be read. `name` is the member's name.
bool find_tile_member(TileFile& file, const Directory& directory, std::uint64_t file_size,
                      Member& tile, std::string& name)
{
    if (directory.size > largest_directory || directory.offset > file_size ||
        file_size - directory.offset < directory.size) {
        return false;
    }
    std::vector<unsigned char> block(static_cast<std::size_t>(directory.size));
    if (!read_block(file, directory.offset, block)) {
        return false;
    }
    const Record entries(block.data(), block.size());
    int found = 0;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < directory.entries; ++i) {
        if (!entries.has(at, 46) || entries.field(at, 4) != entry_signature) {
            return false;
        }
        const auto name_size = static_cast<std::size_t>(entries.field(at + 28, 2));
        const auto extra_size = static_cast<std::size_t>(entries.field(at + 30, 2));
        const auto comment_size = static_cast<std::size_t>(entries.field(at + 32, 2));
        if (!entries.has(at + 46, name_size + extra_size + comment_size)) {
            return false;
        }
        if (ends_with_hgt(entries.at(at + 46), name_size)) {
            Member member;
            member.flags = static_cast<std::uint16_t>(entries.field(at + 8, 2));
            member.method = static_cast<std::uint16_t>(entries.field(at + 10, 2));
            member.crc = static_cast<std::uint32_t>(entries.field(at + 16, 4));
            member.compressed = entries.field(at + 20, 4);
            member.uncompressed = entries.field(at + 24, 4);
            member.local_header = entries.field(at + 42, 4);
            if (!read_zip64_fields(entries, at + 46 + name_size, extra_size, member)) {
                return false;
            }
            tile = member;
            name.assign(reinterpret_cast<const char*>(entries.at(at + 46)), name_size);
            ++found;
        }
        at += 46 + name_size + extra_size + comment_size;
    }
    return found == 1;
}

// The tile member of a zip archive, found and checked as far as can be
// without reading its data.
struct TileMember {
    Member member;
    Grid grid;
    std::uint64_t data = 0; // where its data starts
};

// Finds the tile member by the rules of load_zip_tile: a load that is
// loaded (with the member's grid), or the problem found.
TileLoad locate_tile_member(TileFile& file, const std::string& path, const std::string& basename,
                            TileMember& tile)
{
    const std::int64_t size = file.size();
    if (size < 0) {
        return failed_load(TileProblem::Kind::unreadable, path);
    }
    const auto file_size = static_cast<std::uint64_t>(size);
    Directory directory;
    Member& member = tile.member;
    std::string member_name;
    if (!find_directory(file, file_size, directory) ||
        !find_tile_member(file, directory, file_size, member, member_name) ||
        names_another_cell(member_name, basename)) {
        return failed_load(TileProblem::Kind::read_failed, path);
    }
    if (member.uncompressed > tile_bytes ||
        !grid_of_hgt_size(static_cast<std::int64_t>(member.uncompressed), tile.grid)) {
        return failed_load(TileProblem::Kind::wrong_size, path,
                           static_cast<std::int64_t>(member.uncompressed));
    }
    const bool encrypted = (member.flags & 1u) != 0;
    if (encrypted || (member.method != 0 && member.method != 8)) {
        return failed_load(TileProblem::Kind::read_failed, path);
    }

    // The member's data follows its local header, whose name and extra
    // field may differ in length from the directory's.
    std::vector<unsigned char> local(30);
    if (member.local_header > file_size || !read_block(file, member.local_header, local)) {
        return failed_load(TileProblem::Kind::read_failed, path);
    }
    const Record local_record(local.data(), local.size());
    tile.data = member.local_header + 30 + local_record.field(26, 2) + local_record.field(28, 2);
    if (local_record.field(0, 4) != local_signature || tile.data > file_size ||
        file_size - tile.data < member.compressed) {
        return failed_load(TileProblem::Kind::read_failed, path);
    }
    if (member.method == 0 && member.compressed != tile.grid.samples() * 2) {
        return failed_load(TileProblem::Kind::wrong_size, path,
                           static_cast<std::int64_t>(member.compressed));
    }
    TileLoad load;
    load.loaded = true;
    load.grid = tile.grid;
    return load;
}

} // namespace

bool zip_tile_grid(TileFile& file, const std::string& basename, Grid& grid)
{
    TileMember tile;
    const TileLoad located = locate_tile_member(file, std::string(), basename, tile);
    grid = located.grid;
    return located.loaded;
}

TileLoad load_zip_tile(TileFile& file, const std::string& path, const std::string& basename,
                       TileSamples& samples)
{
    TileMember tile;
    const TileLoad located = locate_tile_member(file, path, basename, tile);
    if (!located.loaded) {
        return located;
    }
    const Member& member = tile.member;
    const Grid& grid = tile.grid;
    const std::uint64_t data = tile.data;
    const std::size_t bytes = grid.samples() * 2;

    TileSamples tile_data(samples_per_tile);
    auto* const out = reinterpret_cast<unsigned char*>(tile_data.data());
    if (member.method == 0) {
        const FileError error =
            file.read_at(static_cast<std::int64_t>(data), reinterpret_cast<char*>(out), bytes);
        if (error != FileError::none) {
            return failed_load(problem_kind(error), path);
        }
    } else {
        const TileLoad inflated = inflate_tile(-MAX_WBITS, file, static_cast<std::int64_t>(data),
                                               member.compressed, out, path); // raw deflate
        if (!inflated.loaded) {
            return inflated;
        }
        if (inflated.grid != grid) { // not the size its directory gives
            return failed_load(TileProblem::Kind::wrong_size, path,
                               static_cast<std::int64_t>(inflated.grid.samples() * 2));
        }
    }
    // crc32 takes at most 4 GiB a call; a tile is far less.
    if (crc32(crc32(0, nullptr, 0), out, static_cast<uInt>(bytes)) != member.crc) {
        return failed_load(TileProblem::Kind::read_failed, path);
    }
    keep_tile_samples(tile_data, grid, samples);
    TileLoad load;
    load.loaded = true;
    load.grid = grid;
    return load;
}

} // namespace varnquery::detail
