/*
 * Builds gzip, zip and raw sample bytes in memory and writes each result out in one go.
 * deflate_bytes compresses for both containers, and its window_bits argument picks the wrapper.
 * write_zip grows the local records in one buffer and the central directory in a second, then
 * appends the second once its position is known. truncate_file and flip_byte damage a file that
 * already exists, so they come after a writer. A failed compression or write is thrown as
 * std::runtime_error.
 */
#include "Archives.h"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace varnquery::test_support {

namespace {

// 16 + MAX_WBITS makes zlib add a gzip header and trailer; -MAX_WBITS gives bare deflate data,
// which a zip member needs. The input goes through in one call, so its size must fit in uInt.
std::vector<char> deflate_bytes(const std::vector<char>& data, int window_bits)
{
    z_stream stream{};
    if (deflateInit2(&stream, 1, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound is an upper limit for compressing in a single call, so Z_FINISH can reach the
    // end without the buffer growing.
    std::vector<char> out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    // total_out is read before deflateEnd, and the status is checked after it, so the stream is
    // freed on the throwing path too.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) {
        throw std::runtime_error("deflate did not finish");
    }
    return out;
}

void write_bytes(const std::filesystem::path& file, const std::vector<char>& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing pushes buffered data out, so a failed open and a failed write both show here.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

// A file that cannot be opened gives an empty vector, not an exception.
std::vector<char> read_bytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
}

// Little-endian fields of a zip record.
void put(std::vector<char>& out, std::uint64_t value, int bytes)
{
    // Lowest byte first: 0x04034b50 in 4 bytes becomes 50 4B 03 04. Bits beyond the width are
    // dropped silently, so a value must fit its field.
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

} // namespace

std::vector<char> hgt_bytes(const TileSamples& samples)
{
    std::vector<char> bytes(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The shift works on the unsigned bit pattern: -999 is 0xFC19, stored as FC 19.
        const auto value = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<char>(value >> 8);
        bytes[2 * i + 1] = static_cast<char>(value & 0xFF);
    }
    return bytes;
}

void write_gzip(const std::filesystem::path& file, const std::vector<char>& data)
{
    write_bytes(file, deflate_bytes(data, 16 + MAX_WBITS));
}

void write_gzip_members(const std::filesystem::path& file,
                        const std::vector<std::vector<char>>& members)
{
    std::vector<char> all;
    for (const std::vector<char>& member : members) {
        // Each member gets its own header and trailer; gzip allows such streams to be joined end
        // to end.
        const std::vector<char> bytes = deflate_bytes(member, 16 + MAX_WBITS);
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    write_bytes(file, all);
}

void write_zip(const std::filesystem::path& file, const std::vector<ZipMember>& members,
               const std::string& comment)
{
    std::vector<char> out;
    std::vector<char> directory;
    for (const ZipMember& member : members) {
        const std::vector<char> stored =
            member.deflate ? deflate_bytes(member.data, -MAX_WBITS) : member.data;
        // The checksum covers the uncompressed data, whichever method stores it.
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(member.data.data()),
                  static_cast<uInt>(member.data.size())));
        if (member.wrong_crc) {
            crc ^= 1;
        }
        // Taken before the local header is appended, because the central directory must point at
        // that header's first byte.
        const std::uint64_t offset = out.size();
        // Only the claimed size changes; the data and its compressed size stay true.
        const std::uint64_t size = member.declared_size >= 0
                                       ? static_cast<std::uint64_t>(member.declared_size)
                                       : member.data.size();
        const std::uint64_t saturated = 0xFFFFFFFF;
        std::vector<char> extra;
        if (member.zip64) {
            // Tag, then a length of 24 for three 8-byte values. Their order is fixed: uncompressed
            // size, compressed size, offset.
            put(extra, 0x0001, 2);
            put(extra, 24, 2);
            put(extra, size, 8);
            put(extra, stored.size(), 8);
            put(extra, offset, 8);
        }
        const std::uint16_t method = member.deflate ? 8 : 0;
        // Local header: the zip64 sizes there too, the offset only centrally.
        put(out, 0x04034b50, 4);
        put(out, member.zip64 ? 45 : 20, 2);
        put(out, member.flags, 2);
        put(out, method, 2);
        put(out, 0, 4); // time, date
        put(out, crc, 4);
        // All ones in a 32-bit field sends the reader to the zip64 extra field for the real value.
        put(out, member.zip64 ? saturated : stored.size(), 4);
        put(out, member.zip64 ? saturated : size, 4);
        put(out, member.name.size(), 2);
        // 20 is the 4-byte tag and length plus the two 8-byte sizes written after the name.
        put(out, member.zip64 ? 20 : 0, 2);
        out.insert(out.end(), member.name.begin(), member.name.end());
        if (member.zip64) {
            put(out, 0x0001, 2);
            put(out, 16, 2);
            put(out, size, 8);
            put(out, stored.size(), 8);
        }
        out.insert(out.end(), stored.begin(), stored.end());

        put(directory, 0x02014b50, 4);
        put(directory, 20, 2);
        put(directory, member.zip64 ? 45 : 20, 2);
        put(directory, member.flags, 2);
        put(directory, method, 2);
        put(directory, 0, 4);
        put(directory, crc, 4);
        put(directory, member.zip64 ? saturated : stored.size(), 4);
        put(directory, member.zip64 ? saturated : size, 4);
        put(directory, member.name.size(), 2);
        put(directory, extra.size(), 2);
        put(directory, 0, 2); // comment
        put(directory, 0, 2); // disk
        put(directory, 0, 2);
        put(directory, 0, 4);
        put(directory, member.zip64 ? saturated : offset, 4);
        directory.insert(directory.end(), member.name.begin(), member.name.end());
        directory.insert(directory.end(), extra.begin(), extra.end());
    }
    const std::uint64_t directory_offset = out.size();
    out.insert(out.end(), directory.begin(), directory.end());
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    // Entries on this disk, then entries in all. The end record has no zip64 form even when
    // members do, so the count must fit 16 bits, and the directory's size and offset 32.
    put(out, members.size(), 2);
    put(out, members.size(), 2);
    put(out, directory.size(), 4);
    put(out, directory_offset, 4);
    put(out, comment.size(), 2);
    out.insert(out.end(), comment.begin(), comment.end());
    write_bytes(file, out);
}

// A size above the current one would lengthen the file with zeros.
void truncate_file(const std::filesystem::path& file, std::uintmax_t size)
{
    std::filesystem::resize_file(file, size);
}

void flip_byte(const std::filesystem::path& file, std::int64_t offset)
{
    std::vector<char> bytes = read_bytes(file);
    // In a 10-byte file, -1 becomes 9, the last byte. An offset outside the file makes at() throw
    // before anything is written back.
    const auto at = static_cast<std::size_t>(
        offset < 0 ? static_cast<std::int64_t>(bytes.size()) + offset : offset);
    bytes.at(at) = static_cast<char>(~bytes.at(at));
    write_bytes(file, bytes);
}

} // namespace varnquery::test_support
