/*
 * Makes sample arrays, writes them as big-endian tiles, and provides the scratch directories that
 * hold them. Samples stay in host byte order until write_tile swaps them, so a test can build a
 * pattern, alter single samples and then write it.
 */
#include "TileMaker.h"

#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef __linux__
#include <unistd.h>
#endif

namespace varnquery::test_support {

TileSamples pattern_tile(int tile)
{
    TileSamples samples(tile_samples);
    for (int row = 0; row < tile_side; ++row) {
        for (int col = 0; col < tile_side; ++col) {
            samples[static_cast<std::size_t>(row) * tile_side + static_cast<std::size_t>(col)] =
                pattern_sample(row, col, tile);
        }
    }
    return samples;
}

void set_sample(TileSamples& samples, int row, int col, std::int16_t value)
{
    // at() checks only the final index: column 3601 of row 0 would land on row 1, column 0. The
    // row stride is that of a full-size tile.
    samples.at(static_cast<std::size_t>(row) * tile_side + static_cast<std::size_t>(col)) = value;
}

// The file's size follows the vector, so grids of other sides, such as 1201, can be written too.
void write_tile(const std::filesystem::path& file, const TileSamples& samples)
{
    std::vector<char> bytes(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto value = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<char>(value >> 8);
        bytes[2 * i + 1] = static_cast<char>(value & 0xFF);
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        throw std::runtime_error("cannot write tile " + file.string());
    }
}

void write_file_of_size(const std::filesystem::path& file, std::uintmax_t size)
{
    // Extending an empty file leaves a sparse one: cheap even past 4 GiB.
    std::ofstream(file, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(file, size);
}

#ifdef __linux__
std::uintmax_t mapped_bytes()
{
    // The first number in statm is the total mapped size in pages. If it cannot be read, the
    // result is 0.
    std::ifstream statm("/proc/self/statm");
    std::uintmax_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uintmax_t>(sysconf(_SC_PAGESIZE));
}
#endif

TempDir::TempDir()
{
    // Random plus a counter: unique across processes run in parallel by ctest -j.
    static std::atomic<unsigned> counter{0};
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name =
            "varnquery-test-" + std::to_string(entropy()) + "-" + std::to_string(counter++);
        path_ = std::filesystem::temp_directory_path() / name;
        // False means the name already exists, so another is tried. Accepting only a directory
        // created here keeps the destructor from deleting someone else's.
        if (std::filesystem::create_directory(path_)) {
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, which from a destructor
    // would end the program.
    std::filesystem::remove_all(path_, ignored);
}

} // namespace varnquery::test_support
