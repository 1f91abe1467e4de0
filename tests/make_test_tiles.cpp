// Writes the command-line tests' fixture tiles (synthetic values) into the
// directory given as the only argument.
//
//   N45E007.hgt   pattern tile: sample (row, col) = (row * 3601 + col) % 30011,
//                 except row 1800 col 1800 void, row 0 col 0 = -32767 and
//                 row 3600 col 3600 = -999
//   N00E000.hgt   pattern tile 1: (row * 3601 + col + 1009) % 30011
//   S01W001.hgt   pattern tile 2: (row * 3601 + col + 2018) % 30011
//   N10E010.hgt   one byte too short
//   N20E020.hgt/  a directory, not a file
//   sub/          N45E007.hgt again
//   Höhe-高さ/    N45E007.hgt again and N10E010.hgt one byte short

#include "TileMaker.h"

#include <exception>
#include <filesystem>
#include <iostream>

int main(int argc, char* argv[])
{
    using namespace varnquery::test_support;
    if (argc != 2) {
        std::cerr << "Usage: make_test_tiles <directory>" << std::endl;
        return 1;
    }
    try {
        const std::filesystem::path dir = argv[1];
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);

        TileSamples samples = pattern_tile();
        set_sample(samples, 1800, 1800, -32768);
        set_sample(samples, 0, 0, -32767);
        set_sample(samples, 3600, 3600, -999);
        write_tile(dir / "N45E007.hgt", samples);
        write_tile(dir / "N00E000.hgt", pattern_tile(1));
        write_tile(dir / "S01W001.hgt", pattern_tile(2));

        write_file_of_size(dir / "N10E010.hgt", tile_bytes - 1);
        std::filesystem::create_directories(dir / "N20E020.hgt");

        std::filesystem::create_directories(dir / "sub");
        std::filesystem::copy_file(dir / "N45E007.hgt", dir / "sub" / "N45E007.hgt");
        const auto non_ascii =
            dir / std::filesystem::u8path("H\xC3\xB6he-\xE9\xAB\x98\xE3\x81\x95");
        std::filesystem::create_directories(non_ascii);
        std::filesystem::copy_file(dir / "N45E007.hgt", non_ascii / "N45E007.hgt");
        write_file_of_size(non_ascii / "N10E010.hgt", tile_bytes - 1);
    } catch (const std::exception& error) {
        std::cerr << "make_test_tiles: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
