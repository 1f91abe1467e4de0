#pragma once

// A tile directory for a fuzzer: made once at start, and checked at exit to
// be exactly as it was made, so a fuzz run proves the tool wrote nothing there.

#include "TileMaker.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace varnquery::fuzzing {

// Names, sizes and an FNV-1a hash of every byte below the directory.
inline std::string describe_tree(const std::filesystem::path& dir)
{
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        text += entry.path().string();
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::uint64_t hash = 14695981039346656037ull;
            std::vector<char> block(1 << 20);
            while (in.read(block.data(), static_cast<std::streamsize>(block.size())) ||
                   in.gcount() > 0) {
                const auto count = static_cast<std::size_t>(in.gcount());
                for (std::size_t i = 0; i < count; ++i) {
                    hash = (hash ^ static_cast<unsigned char>(block[i])) * 1099511628211ull;
                }
            }
            text += " " + std::to_string(entry.file_size()) + " " + std::to_string(hash);
        }
        text += "\n";
    }
    return text;
}

class FuzzTiles {
public:
    // `fill` writes the fixture files into the fresh directory.
    template <typename Fill> explicit FuzzTiles(Fill fill)
    {
        fill(dir_.path());
        before_ = describe_tree(dir_.path());
    }
    ~FuzzTiles()
    {
        if (describe_tree(dir_.path()) != before_) {
            std::fprintf(stderr, "the fuzz run changed the tile directory %s\n",
                         dir_.str().c_str());
            std::abort();
        }
    }
    FuzzTiles(const FuzzTiles&) = delete;
    FuzzTiles& operator=(const FuzzTiles&) = delete;

    [[nodiscard]] std::string str() const { return dir_.str(); }

private:
    test_support::TempDir dir_;
    std::string before_;
};

} // namespace varnquery::fuzzing
