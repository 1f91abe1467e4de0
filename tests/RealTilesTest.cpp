// Checks against real SRTM files kept outside the repository. The directory
// comes from the environment variable VARNQUERY_REAL_TILES (holding srtm1/
// and srtm3/); without it these tests are skipped.

#include "TileMaker.h"
#include <varnquery/ElevationReader.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using varnquery::ElevationReader;
namespace fs = std::filesystem;

fs::path real_tiles_dir()
{
    const char* dir = std::getenv("VARNQUERY_REAL_TILES");
    return dir == nullptr ? fs::path() : fs::path(dir);
}

#define SKIP_WITHOUT_REAL_TILES()                                                                  \
    if (real_tiles_dir().empty()) {                                                                \
        GTEST_SKIP() << "VARNQUERY_REAL_TILES is not set";                                         \
    }

// Each line of the points file: latitude, longitude and the elevation an
// independent GIS reader gives there by nearest sample.
TEST(RealTilesTest, AgreesWithReferencePoints)
{
    SKIP_WITHOUT_REAL_TILES();
    const fs::path srtm1 = real_tiles_dir() / "srtm1";
    std::ifstream points(srtm1 / "S46W066.points.tsv");
    ASSERT_TRUE(points) << "cannot open the points file in " << srtm1;

    std::string line;
    std::getline(points, line); // header
    ElevationReader reader(srtm1.string());
    int checked = 0;
    while (std::getline(points, line)) {
        if (line.empty()) {
            continue;
        }
        std::istringstream fields(line);
        double latitude = 0.0;
        double longitude = 0.0;
        double elevation = 0.0;
        ASSERT_TRUE(fields >> latitude >> longitude >> elevation) << line;
        SCOPED_TRACE(line);
        EXPECT_EQ(reader.get_elevation(latitude, longitude), elevation);
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

TEST(RealTilesTest, RefusesThreeArcSecondTileUnderOneArcSecondName)
{
    SKIP_WITHOUT_REAL_TILES();
    const fs::path coarse = real_tiles_dir() / "srtm3" / "N57E011.hgt";
    ASSERT_TRUE(fs::exists(coarse));
    varnquery::test_support::TempDir dir;
    fs::copy_file(coarse, dir.path() / "N57E011.hgt");

    std::ostringstream captured;
    std::streambuf* saved = std::cerr.rdbuf(captured.rdbuf());
    ElevationReader reader(dir.str());
    const double result = reader.get_elevation(57.5, 11.5);
    std::cerr.rdbuf(saved);

    EXPECT_EQ(result, ElevationReader::no_data);
    EXPECT_EQ(captured.str(), "Warning: Invalid file size for " + dir.str() +
                                  "/N57E011.hgt. Expected 25934402 bytes, but got " +
                                  std::to_string(fs::file_size(coarse)) +
                                  " bytes.\nWarning: Tile file for N57E011.hgt not found or is "
                                  "invalid.\n");
    EXPECT_EQ(fs::file_size(coarse), 2884802u);
}

} // namespace
