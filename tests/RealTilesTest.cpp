// Checks against real SRTM files kept outside the repository. The directory
// comes from the environment variable VARNQUERY_REAL_TILES (holding srtm1/
// and srtm3/); without it these tests are skipped.

#include "Archives.h"
#include "TileMaker.h"
#include <varnquery/ElevationReader.h>
#include <varnquery/TileStore.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using varnquery::ElevationReader;
namespace fs = std::filesystem;

// Compares elevations read from real tiles with reference values, across plain, gzipped and zipped
// forms and both resolutions. Each test first skips itself if no directory is set, then loads its
// input and asserts its size, so that a missing or cut file stops the test before any elevation is
// compared. Compressed forms are made on the spot from the plain tile in temporary directories and
// read back through TileStore. ElevationReader is checked on the plain 1 arc-second tile and on
// its refusal of a coarser one. A variable that is set but empty gives an empty path too, and so
// also skips.
fs::path real_tiles_dir()
{
    const char* dir = std::getenv("VARNQUERY_REAL_TILES");
    return dir == nullptr ? fs::path() : fs::path(dir);
}

// A macro and not a function because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper and the test would run on.
#define SKIP_WITHOUT_REAL_TILES()                                                                  \
    if (real_tiles_dir().empty()) {                                                                \
        GTEST_SKIP() << "VARNQUERY_REAL_TILES is not set";                                         \
    }

struct ReferencePoint {
    double latitude;
    double longitude;
    double elevation;
};

// Each line of the points file: latitude, longitude and the elevation an
// independent GIS reader gives there by nearest sample.
std::vector<ReferencePoint> reference_points()
{
    // A file that can't be opened gives an empty list and no error; the caller's check of the
    // count catches it.
    std::ifstream file(real_tiles_dir() / "srtm1" / "S46W066.points.tsv");
    std::vector<ReferencePoint> points;
    std::string line;
    std::getline(file, line); // header
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        ReferencePoint point{};
        // A line with fewer than three numbers is dropped, and anything after the third is
        // ignored. Tabs need no handling, as >> skips white space.
        if (fields >> point.latitude >> point.longitude >> point.elevation) {
            points.push_back(point);
        }
    }
    return points;
}

std::vector<char> file_bytes(const fs::path& file)
{
    // Binary mode keeps the bytes as they are on platforms that translate line ends. A missing
    // file gives an empty vector, which the callers' size checks refuse.
    std::ifstream in(file, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
}

TEST(RealTilesTest, AgreesWithReferencePoints)
{
    SKIP_WITHOUT_REAL_TILES();
    const std::vector<ReferencePoint> points = reference_points();
    ASSERT_EQ(points.size(), 40u);
    ElevationReader reader((real_tiles_dir() / "srtm1").string());
    for (const ReferencePoint& point : points) {
        SCOPED_TRACE(std::to_string(point.latitude) + " " + std::to_string(point.longitude));
        // Compared exactly: the nearest sample is a stored whole number of metres, so no tolerance
        // is needed.
        EXPECT_EQ(reader.get_elevation(point.latitude, point.longitude), point.elevation);
    }
}

// The real tile as it is distributed, gzipped and zipped, through the store:
// the same reference points in each form.
TEST(RealTilesTest, CompressedFormsAgreeWithReferencePoints)
{
    SKIP_WITHOUT_REAL_TILES();
    using namespace varnquery::test_support;
    const std::vector<char> tile = file_bytes(real_tiles_dir() / "srtm1" / "S46W066.hgt");
    // 3601 x 3601 samples of 2 bytes, the size of a 1 arc-second tile.
    ASSERT_EQ(tile.size(), 25934402u);
    const std::vector<ReferencePoint> points = reference_points();
    struct Form {
        const char* name;
        // A plain function pointer, which the lambdas below convert to because they capture
        // nothing.
        void (*make)(const fs::path& dir, const std::vector<char>& tile);
    };
    const Form forms[] = {
        {"gzip", [](const fs::path& dir,
                    const std::vector<char>& t) { write_gzip(dir / "S46W066.hgt.gz", t); }},
        {"gzip in S46/",
         [](const fs::path& dir, const std::vector<char>& t) {
             // The subdirectory has to exist before the file in it can be written.
             fs::create_directory(dir / "S46");
             write_gzip(dir / "S46" / "S46W066.hgt.gz", t);
         }},
        {"zip",
         [](const fs::path& dir, const std::vector<char>& t) {
             // The archive's name carries the product, SRTMGL1, while the entry inside has the
             // bare tile name.
             write_zip(dir / "S46W066.SRTMGL1.hgt.zip", {{"S46W066.hgt", t}});
         }},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        // A new directory for each form, so the store can only answer from the file just written
        // there.
        TempDir dir;
        form.make(dir.path(), tile);
        varnquery::TileStore store(dir.str());
        std::vector<double> lats;
        std::vector<double> lons;
        for (const ReferencePoint& point : points) {
            lats.push_back(point.latitude);
            lons.push_back(point.longitude);
        }
        // Sized beforehand, since get_elevations() writes its answers through the pointer.
        std::vector<double> got(points.size());
        store.get_elevations(lats.data(), lons.data(), got.data(), got.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_EQ(got[i], points[i].elevation) << lats[i] << " " << lons[i];
        }
        // All the points lie in one tile, so a single batch must unpack it once and not once per
        // point.
        EXPECT_EQ(store.statistics().loads, 1u);
    }
}

// The store reads the 3 arc-second tile in each form it reads 1 arc-second
// ones, with the same answers; ElevationReader refuses it (below).
TEST(RealTilesTest, ThreeArcSecondTileInEveryFormAnswersAlike)
{
    SKIP_WITHOUT_REAL_TILES();
    using namespace varnquery::test_support;
    const std::vector<char> bytes = file_bytes(real_tiles_dir() / "srtm3" / "N57E011.hgt");
    // 1201 x 1201 samples of 2 bytes, the size of a 3 arc-second tile.
    ASSERT_EQ(bytes.size(), 2884802u);
    TempDir gzip;
    write_gzip(gzip.path() / "N57E011.hgt.gz", bytes);
    TempDir zip;
    write_zip(zip.path() / "N57E011.SRTMGL3.hgt.zip", {{"N57E011.hgt", bytes}});
    std::vector<double> lats;
    std::vector<double> lons;
    for (int i = 0; i < 5000; ++i) {
        // Scattered but repeatable points inside the tile. 7919 shares no factor with 5000, so
        // each of the 5000 latitudes comes up once; i = 1 gives 57 + 2919/5000 = 57.5838 and 11 +
        // 4749/4999, about 11.95. Both fractions stay below 1, so no point reaches the next tile,
        // and the largest product, 4999 * 104729, still fits a 32-bit int.
        lats.push_back(57.0 + (i * 7919 % 5000) / 5000.0);
        lons.push_back(11.0 + (i * 104729 % 4999) / 4999.0);
    }
    std::string warnings;
    varnquery::TileStore::Settings settings;
    // One string gathers the warnings of all three stores, so it is declared before them and
    // checked after the last has answered.
    settings.on_warning = [&warnings](const varnquery::TileProblem& problem) {
        warnings += varnquery::warning_lines(problem);
    };
    varnquery::TileStore plain((real_tiles_dir() / "srtm3").string(), settings);
    std::vector<double> expected(lats.size());
    // The plain file's answers are the standard for the other two. The count of heights above 0
    // that follows keeps the comparison from passing on a sea of zeros.
    plain.get_elevations(lats.data(), lons.data(), expected.data(), expected.size());
    // Mostly the Kattegat: some 700 of the points on land.
    EXPECT_GT(std::count_if(expected.begin(), expected.end(), [](double e) { return e > 0; }), 500);
    for (const TempDir* dir : {&gzip, &zip}) {
        varnquery::TileStore store(dir->str(), settings);
        std::vector<double> got(lats.size());
        store.get_elevations(lats.data(), lons.data(), got.data(), got.size());
        // Equality of vectors is exact, element by element: even a rounding difference between the
        // forms fails.
        EXPECT_EQ(got, expected);
        EXPECT_EQ(store.statistics().loads, 1u);
    }
    EXPECT_EQ(warnings, "");
}

TEST(RealTilesTest, RefusesThreeArcSecondTileUnderOneArcSecondName)
{
    SKIP_WITHOUT_REAL_TILES();
    const fs::path coarse = real_tiles_dir() / "srtm3" / "N57E011.hgt";
    ASSERT_TRUE(fs::exists(coarse));
    varnquery::test_support::TempDir dir;
    // Copied into a directory of its own, so the reader finds no other file to fall back on.
    fs::copy_file(coarse, dir.path() / "N57E011.hgt");

    std::ostringstream captured;
    // Redirected before the reader is built, so that a warning from its constructor would be
    // captured too.
    std::streambuf* saved = std::cerr.rdbuf(captured.rdbuf());
    ElevationReader reader(dir.str());
    const double result = reader.get_elevation(57.5, 11.5);
    // Put back before the expectations run and before captured is destroyed; otherwise std::cerr
    // would be left pointing at a dead buffer.
    std::cerr.rdbuf(saved);

    EXPECT_EQ(result, ElevationReader::no_data);
    // Both warnings, whole and in this order: first the wrong size, then the tile given up as not
    // found or invalid.
    EXPECT_EQ(captured.str(), "Warning: Invalid file size for " + dir.str() +
                                  "/N57E011.hgt. Expected 25934402 bytes, but got " +
                                  std::to_string(fs::file_size(coarse)) +
                                  " bytes.\nWarning: Tile file for N57E011.hgt not found or is "
                                  "invalid.\n");
    // Pins the size the message was built from, which above is taken from the file itself.
    EXPECT_EQ(fs::file_size(coarse), 2884802u);
}

} // namespace
