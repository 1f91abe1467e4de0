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
//
// Tiles as distributed, which only the store reads:
//   N01E001.hgt.gz           pattern tile 3
//   N02/N02E002.hgt.gz       pattern tile 4
//   N03E003.hgt.zip          pattern tile 5, deflated
//   N04E004.SRTMGL1.hgt.zip  pattern tile 6, stored, member N04E004.SRTMGL1.hgt
//   N05E005.hgt.gz           cut short
//   N06E006.hgt.gz           inflates past a tile's size
//   N07E007.hgt.zip          two .hgt members
//   N08E008.hgt.zip          no .hgt member
//   N09E009.hgt              empty, as a failed download leaves it, before
//   N09/N09E009.hgt.gz       pattern tile 8, which it hides
// and, in srtm3/, N45E007.hgt of 3 arc-seconds (1201 x 1201):
// (row * 1201 + col) % 30011.
//
// And beside the directory, in DIR-grids/, geoid grids (not tiles):
//   plane.gtx   latitudes 40 to 50, longitudes 0 to 10, N = 20 + lat/4 - lon/8
//   short.gtx   the same, one value short

#include "Archives.h"
#include "GeoidGrids.h"
#include "TileMaker.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <vector>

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

        write_gzip(dir / "N01E001.hgt.gz", hgt_bytes(pattern_tile(3)));
        std::filesystem::create_directories(dir / "N02");
        write_gzip(dir / "N02" / "N02E002.hgt.gz", hgt_bytes(pattern_tile(4)));
        write_zip(dir / "N03E003.hgt.zip", {{"N03E003.hgt", hgt_bytes(pattern_tile(5))}});
        write_zip(dir / "N04E004.SRTMGL1.hgt.zip",
                  {{"N04E004.SRTMGL1.hgt", hgt_bytes(pattern_tile(6)), false}});
        write_gzip(dir / "N05E005.hgt.gz", hgt_bytes(pattern_tile(7)));
        truncate_file(dir / "N05E005.hgt.gz", 100000);
        write_gzip(dir / "N06E006.hgt.gz", std::vector<char>(30u << 20, 0));
        write_zip(dir / "N07E007.hgt.zip", {{"a.hgt", {'a'}}, {"b.hgt", {'b'}}});
        write_zip(dir / "N08E008.hgt.zip", {{"readme.txt", {'r'}}});
        write_file_of_size(dir / "N09E009.hgt", 0);
        std::filesystem::create_directories(dir / "N09");
        write_gzip(dir / "N09" / "N09E009.hgt.gz", hgt_bytes(pattern_tile(8)));

        std::filesystem::path grids = dir;
        grids += "-grids";
        std::filesystem::remove_all(grids);
        std::filesystem::create_directories(grids);
        std::vector<float> plane = plane_grid_values();
        write_gtx(grids / "plane.gtx", plane_grid_header(), plane);
        plane.pop_back();
        write_gtx(grids / "short.gtx", plane_grid_header(), plane);

        constexpr int coarse_side = 1201;
        TileSamples coarse(static_cast<std::size_t>(coarse_side) * coarse_side);
        for (std::size_t i = 0; i < coarse.size(); ++i) {
            coarse[i] = static_cast<std::int16_t>(i % 30011);
        }
        std::filesystem::create_directories(dir / "srtm3");
        write_tile(dir / "srtm3" / "N45E007.hgt", coarse);
    } catch (const std::exception& error) {
        std::cerr << "make_test_tiles: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
