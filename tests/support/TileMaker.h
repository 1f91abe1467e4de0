#pragma once

// Synthetic HGT tiles for the tests: every fixture is made on the fly in a
// temporary directory of its own, so no binary file is ever committed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// AddressSanitizer reserves far more address space than tests that limit
// it leave, so those tests are left out under it.
#if defined(__SANITIZE_ADDRESS__)
#define VARNQUERY_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNQUERY_TEST_UNDER_ASAN 1
#endif
#endif
#ifndef VARNQUERY_TEST_UNDER_ASAN
#define VARNQUERY_TEST_UNDER_ASAN 0
#endif

namespace varnquery::test_support {

constexpr int tile_side = 3601;
constexpr std::size_t tile_samples = static_cast<std::size_t>(tile_side) * tile_side;
constexpr std::uintmax_t tile_bytes = tile_samples * 2;

// The sample pattern tile number `tile` holds at (row, col). Neighbouring
// rows and columns always differ, so a lookup one row or column off shows;
// tiles of different numbers differ at every sample, so an answer from the
// wrong tile shows too. The values are never negative, so never void and
// never -999.
constexpr std::int16_t pattern_sample(int row, int col, int tile = 0)
{
    return static_cast<std::int16_t>((row * tile_side + col + tile * 1009) % 30011);
}

// All samples in file order (row 0 = north edge), host byte order.
using TileSamples = std::vector<std::int16_t>;

[[nodiscard]] TileSamples pattern_tile(int tile = 0);
void set_sample(TileSamples& samples, int row, int col, std::int16_t value);

// Writes the samples big-endian, as HGT files store them.
void write_tile(const std::filesystem::path& file, const TileSamples& samples);
// Writes a file of exactly `size` zero bytes (sparse where the system allows).
void write_file_of_size(const std::filesystem::path& file, std::uintmax_t size);

#ifdef __linux__
// Bytes of address space this process has mapped (/proc/self/statm).
[[nodiscard]] std::uintmax_t mapped_bytes();
#endif

// A fresh, uniquely named directory under the system's temporary directory,
// removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // The path as the reader and the command line take it: UTF-8 (on
    // Windows path::string() would give the ANSI code page instead).
    [[nodiscard]] std::string str() const
    {
        const auto text = path_.u8string();
        return std::string(text.begin(), text.end());
    }

private:
    std::filesystem::path path_;
};

} // namespace varnquery::test_support
