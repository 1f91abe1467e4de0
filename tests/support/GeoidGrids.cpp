/*
 * Serialises a grid header and its float values big-endian, whatever the host's byte order, and
 * writes them to a file. The plane grid's values are computed from its own header, so the two
 * agree on shape and position. The value count is not checked against the header, which lets a
 * caller write a short grid.
 */
#include "GeoidGrids.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace varnquery::test_support {

namespace {

void put_big_endian(std::vector<char>& out, std::uint64_t bits, int size)
{
    // The highest byte goes first: for size 4 the shifts are 24, 16, 8 and 0.
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((bits >> shift) & 0xFF));
    }
}

void put_double(std::vector<char>& out, double value)
{
    std::uint64_t bits = 0;
    // Copying the bits avoids converting the number: 40.0 becomes 0x4044000000000000.
    std::memcpy(&bits, &value, sizeof bits);
    put_big_endian(out, bits, 8);
}

} // namespace

std::vector<char> gtx_bytes(const GtxHeader& header, const std::vector<float>& values)
{
    std::vector<char> out;
    put_double(out, header.south);
    put_double(out, header.west);
    put_double(out, header.latitude_step);
    put_double(out, header.longitude_step);
    put_big_endian(out, static_cast<std::uint32_t>(header.rows), 4);
    put_big_endian(out, static_cast<std::uint32_t>(header.cols), 4);
    for (const float value : values) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        put_big_endian(out, bits, 4);
    }
    return out;
}

void write_gtx(const std::filesystem::path& file, const GtxHeader& header,
               const std::vector<float>& values)
{
    const std::vector<char> bytes = gtx_bytes(header, values);
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

GtxHeader plane_grid_header()
{
    // Eleven nodes one degree apart span ten degrees, both edges included.
    return {40.0, 0.0, 1.0, 1.0, 11, 11};
}

std::vector<float> plane_grid_values()
{
    const GtxHeader header = plane_grid_header();
    std::vector<float> values;
    for (int row = 0; row < header.rows; ++row) {
        for (int col = 0; col < header.cols; ++col) {
            // The first value is 20 + 40/4 - 0 = 30, the last 20 + 50/4 - 10/8 = 31.25.
            values.push_back(
                static_cast<float>(plane_undulation(header.south + row * header.latitude_step,
                                                    header.west + col * header.longitude_step)));
        }
    }
    return values;
}

} // namespace varnquery::test_support
