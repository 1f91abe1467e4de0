// A dataset's kind told from the names of its files, and directories that
// are not one dataset refused with two files named.

#include "TileMaker.h"

#include <varnquery/Dataset.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using varnquery::DatasetError;
using varnquery::TileKind;
using varnquery::test_support::TempDir;

// Empty files at the given paths below `dir` (folders made as needed):
// telling the kind reads names only.
void touch(const TempDir& dir, const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        const auto path = dir.path() / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path).put('\0');
    }
}

const char* const glo30 = "Copernicus_DSM_COG_10_N45_00_E007_00_DEM.tif";
const char* const glo30_west = "Copernicus_DSM_COG_10_S01_00_W001_00_DEM.tif";
const char* const glo90 = "Copernicus_DSM_COG_30_N45_00_E007_00_DEM.tif";

struct KindCase {
    const char* name;
    std::vector<std::string> files;
    TileKind kind;
    std::size_t tiles;
    const char* datum;
};

class DatasetKindTest : public testing::TestWithParam<KindCase> {};

TEST_P(DatasetKindTest, KindAndTileCountFromTheNames)
{
    const KindCase& c = GetParam();
    TempDir dir;
    touch(dir, c.files);
    if (c.kind != TileKind::hgt && !varnquery::reads_geotiff()) {
        EXPECT_THROW((void)varnquery::describe_dataset(dir.str()), DatasetError);
        return;
    }
    const varnquery::DatasetDescription d = varnquery::describe_dataset(dir.str());
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.kind_name, varnquery::kind_name(c.kind));
    EXPECT_EQ(d.tile_count, c.tiles);
    EXPECT_EQ(d.vertical_datum, c.datum);
}

const KindCase kind_cases[] = {
    {"Empty", {}, TileKind::hgt, 0, "EGM96"},
    {"OthersIgnored",
     {"README", "N45E007.txt", "n45e007.hgt", "N95E007.hgt", "N45E181.tif", "S00E007.hgt",
      "N45W000.tif", "Copernicus_DSM_COG_10_S00_00_E007_00_DEM.tif"},
     TileKind::hgt,
     0,
     "EGM96"},
    {"HgtEveryForm",
     {"N45E007.hgt", "N45E007.hgt.gz", "N46/N46E007.hgt.gz", "S01W001.hgt.zip",
      "S02W180.SRTMGL1.hgt.zip", "S03E003.SRTMGL3.hgt.zip"},
     TileKind::hgt,
     5,
     "EGM96"},
    {"HgtOutOfItsFolderIgnored",
     {"N46/N45E007.hgt.gz", "N46/N46E007.hgt"},
     TileKind::hgt,
     0,
     "EGM96"},
    {"Glo30Flat", {glo30, glo30_west}, TileKind::copernicus_glo30, 2, "EGM2008"},
    {"Glo30InFolders",
     {std::string("Copernicus_DSM_COG_10_N45_00_E007_00_DEM/") + glo30,
      std::string("Copernicus_DSM_COG_10_S01_00_W001_00_DEM/") + glo30_west},
     TileKind::copernicus_glo30,
     2,
     "EGM2008"},
    {"Glo30InAFolderOfAnotherName",
     {std::string("Copernicus_DSM_COG_10_N46_00_E007_00_DEM/") + glo30},
     TileKind::hgt,
     0,
     "EGM96"},
    {"Glo90", {glo90}, TileKind::copernicus_glo90, 1, "EGM2008"},
    {"GeoTiff", {"N45E007.tif", "S90W180.tif"}, TileKind::geotiff, 2, ""},
};

INSTANTIATE_TEST_SUITE_P(Names, DatasetKindTest, testing::ValuesIn(kind_cases),
                         [](const testing::TestParamInfo<KindCase>& param) {
                             return std::string(param.param.name);
                         });

struct MixCase {
    const char* name;
    std::vector<std::string> files;
    const char* first;
    const char* second;
};

class DatasetMixTest : public testing::TestWithParam<MixCase> {};

TEST_P(DatasetMixTest, MixedKindsAreRefusedNamingTwoFiles)
{
    const MixCase& c = GetParam();
    TempDir dir;
    touch(dir, c.files);
    try {
        (void)varnquery::describe_dataset(dir.str());
        FAIL() << "no DatasetError";
    } catch (const DatasetError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find(dir.str() + " mixes tiles of two kinds: "), std::string::npos)
            << message;
        EXPECT_NE(message.find(dir.str() + "/" + c.first), std::string::npos) << message;
        EXPECT_NE(message.find(dir.str() + "/" + c.second), std::string::npos) << message;
    }
}

const MixCase mix_cases[] = {
    {"HgtAndGlo30", {"N45E007.hgt", glo30}, glo30, "N45E007.hgt"},
    {"Glo30AndGlo90", {glo30, glo90}, glo30, glo90},
    {"HgtInItsFolderAndGeoTiff",
     {"N46/N46E007.hgt.gz", "A/N45E007.tif", "N45E007.tif"},
     "N45E007.tif",
     "N46/N46E007.hgt.gz"},
};

INSTANTIATE_TEST_SUITE_P(Names, DatasetMixTest, testing::ValuesIn(mix_cases),
                         [](const testing::TestParamInfo<MixCase>& param) {
                             return std::string(param.param.name);
                         });

TEST(DatasetTest, GeoTiffInABuildWithoutTiff)
{
    TempDir dir;
    touch(dir, {glo30});
    if (varnquery::reads_geotiff()) {
        EXPECT_EQ(varnquery::describe_dataset(dir.str()).kind, TileKind::copernicus_glo30);
        return;
    }
    try {
        (void)varnquery::describe_dataset(dir.str());
        FAIL() << "no DatasetError";
    } catch (const DatasetError& error) {
        EXPECT_EQ(std::string(error.what()),
                  dir.str() + " holds Copernicus GLO-30 tiles (" + dir.str() + "/" + glo30 +
                      "), which this build does not read: it reads HGT tiles only");
    }
}

TEST(DatasetTest, MissingDirectoryIsAnEmptyHgtDataset)
{
    TempDir dir;
    const auto d = varnquery::describe_dataset(dir.str() + "/absent");
    EXPECT_EQ(d.kind, TileKind::hgt);
    EXPECT_EQ(d.tile_count, 0u);
    EXPECT_EQ(d.listing_error.rfind("cannot list " + dir.str() + "/absent: ", 0), 0u)
        << d.listing_error;
    EXPECT_EQ(varnquery::describe_dataset(dir.str()).listing_error, "");
}

TEST(DatasetTest, PlainHgtSizeTellsItsSpacing)
{
    TempDir one;
    varnquery::test_support::write_file_of_size(one.path() / "N45E007.hgt", 3601u * 3601u * 2u);
    EXPECT_EQ(varnquery::describe_dataset(one.str()).spacing_arcsec, 1.0);
    TempDir three;
    varnquery::test_support::write_file_of_size(three.path() / "N45E007.hgt", 1201u * 1201u * 2u);
    EXPECT_EQ(varnquery::describe_dataset(three.str()).spacing_arcsec, 3.0);
}

struct SpacingCase {
    const char* name;
    std::vector<std::pair<std::string, std::uintmax_t>> files; // name, bytes
    double spacing_arcsec;
    std::size_t tiles;
};

class DatasetSpacingTest : public testing::TestWithParam<SpacingCase> {};

// The spacing is every tile's, or none: never the first tile's alone.
TEST_P(DatasetSpacingTest, SpacingIsTheOneEveryTileHas)
{
    const SpacingCase& c = GetParam();
    TempDir dir;
    for (const auto& [name, bytes] : c.files) {
        std::filesystem::create_directories((dir.path() / name).parent_path());
        varnquery::test_support::write_file_of_size(dir.path() / name, bytes);
    }
    const varnquery::DatasetDescription d = varnquery::describe_dataset(dir.str());
    EXPECT_EQ(d.spacing_arcsec, c.spacing_arcsec);
    EXPECT_EQ(d.tile_count, c.tiles);
}

constexpr std::uintmax_t one_arc_second = 3601u * 3601u * 2u;
constexpr std::uintmax_t three_arc_seconds = 1201u * 1201u * 2u;

const SpacingCase spacing_cases[] = {
    {"AllThree", {{"N45E007.hgt", three_arc_seconds}, {"N46E007.hgt", three_arc_seconds}}, 3, 2},
    {"OneAndThree", {{"N45E007.hgt", three_arc_seconds}, {"N46E007.hgt", one_arc_second}}, 0, 2},
    {"ThreeAndOne", {{"N45E007.hgt", one_arc_second}, {"N46E007.hgt", three_arc_seconds}}, 0, 2},
    {"AnArchiveTellsNone", {{"N45E007.hgt", one_arc_second}, {"N46/N46E007.hgt.gz", 100}}, 0, 2},
    {"ABrokenSizeTellsNone", {{"N45E007.hgt", one_arc_second}, {"N46E007.hgt", 100}}, 1, 2},
    {"AnEmptyFileIsNoTile", {{"N45E007.hgt", three_arc_seconds}, {"N46E007.hgt.gz", 0}}, 3, 1},
    {"OnlyArchives", {{"N45E007.hgt.gz", 100}}, 0, 1},
    // Of a cell in several forms, only the one the store reads, the first
    // that exists, tells: the others are never read.
    {"OnlyTheFormReadTells", {{"N45E007.hgt", one_arc_second}, {"N45E007.hgt.gz", 100}}, 1, 1},
    {"AnEmptyFormReadIsNoTile", {{"N45E007.hgt", 0}, {"N45E007.hgt.gz", 100}}, 0, 0},
    {"AnEmptyFlatArchiveHidesTheFolder",
     {{"N45E007.hgt.gz", 0}, {"N45/N45E007.hgt.gz", 100}, {"N46E007.hgt", three_arc_seconds}},
     3,
     1},
};

// As for HGT forms: the store reads the flat Copernicus file, which is
// empty, and not the one in its folder.
TEST(DatasetTest, OnlyTheCopernicusFormReadCounts)
{
    if (!varnquery::reads_geotiff()) {
        GTEST_SKIP() << "this build reads no GeoTIFF";
    }
    TempDir dir;
    const std::string folder = std::string(glo30).substr(0, std::strlen(glo30) - 4);
    varnquery::test_support::write_file_of_size(dir.path() / glo30, 0);
    std::filesystem::create_directories(dir.path() / folder);
    varnquery::test_support::write_file_of_size(dir.path() / folder / glo30, 100);
    EXPECT_EQ(varnquery::describe_dataset(dir.str()).tile_count, 0u);
    std::filesystem::remove(dir.path() / glo30);
    const varnquery::DatasetDescription d = varnquery::describe_dataset(dir.str());
    EXPECT_EQ(d.tile_count, 1u);
    EXPECT_EQ(d.spacing_arcsec, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DatasetSpacingTest, testing::ValuesIn(spacing_cases),
                         [](const testing::TestParamInfo<SpacingCase>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
