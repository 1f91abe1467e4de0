// Writes the command-line tests' fixture tiles (synthetic values) into the
// directory given as the only argument; the demo uses them too.
//
//   N45E007.hgt   pattern tile: sample (row, col) = (row * 3601 + col) % 30011,
//                 except row 1800 col 1800 void, row 0 col 0 = -32767 and
//                 row 3600 col 3600 = -999
//   N10E010.hgt   one byte too short
//   N20E020.hgt/  a directory, not a file

#include "TileMaker.h"

#include <exception>
#include <filesystem>
#include <iostream>

int main(int argc, char* argv[])
{
    using namespace varnquery::testing;
    if (argc != 2) {
        std::cerr << "Usage: make_test_tiles <directory>" << std::endl;
        return 1;
    }
    try {
        const std::filesystem::path dir = argv[1];
        std::filesystem::create_directories(dir);

        TileSamples samples = pattern_tile();
        set_sample(samples, 1800, 1800, -32768);
        set_sample(samples, 0, 0, -32767);
        set_sample(samples, 3600, 3600, -999);
        write_tile(dir / "N45E007.hgt", samples);

        write_file_of_size(dir / "N10E010.hgt", tile_bytes - 1);
        std::filesystem::create_directories(dir / "N20E020.hgt");
    } catch (const std::exception& error) {
        std::cerr << "make_test_tiles: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
