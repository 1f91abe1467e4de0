// A dataset's kind told from the names of its files, and directories that
// are not one dataset refused with two files named.

#include "Archives.h"
#include "TileMaker.h"

#include <varnquery/Dataset.h>

#ifdef VARNQUERY_HAVE_TIFF
#include "GeoTiffLibrary.h"
#endif

#include <gtest/gtest.h>

#include <cstdint>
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
        // A stream creates no folders, so a name such as "N46/N46E007.hgt.gz" needs its parent
        // made first. For a flat name the parent is `dir` itself, which exists already, and the
        // call does nothing.
        std::filesystem::create_directories(path.parent_path());
        // One byte goes in because a file of zero bytes is not counted as a tile, and the tile
        // counts expected below rely on these files counting. The temporary stream closes at the
        // end of the statement, so the byte is on disk before the directory is described.
        std::ofstream(path).put('\0');
    }
}

// The kinds differ only in the number after COG: 10 goes with GLO-30 and 30 with GLO-90. `glo30`
// and `glo90` name the same cell, so a test that mixes them can only tell them apart by that
// number.
const char* const glo30 = "Copernicus_DSM_COG_10_N45_00_E007_00_DEM.tif";
const char* const glo30_west = "Copernicus_DSM_COG_10_S01_00_W001_00_DEM.tif";
const char* const glo90 = "Copernicus_DSM_COG_30_N45_00_E007_00_DEM.tif";

struct KindCase {
    const char* name;
    std::vector<std::string> files;
    TileKind kind;
    // Counts cells, not files: a cell present in several forms counts once.
    std::size_t tiles;
    // Empty for plain GeoTIFF tiles, whose names tell no datum.
    const char* datum;
};

class DatasetKindTest : public testing::TestWithParam<KindCase> {};

TEST_P(DatasetKindTest, KindAndTileCountFromTheNames)
{
    const KindCase& c = GetParam();
    TempDir dir;
    touch(dir, c.files);
    // Without TIFF support any kind but HGT must be refused with an exception. There is then no
    // description to compare, so the case ends here.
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

// Names that match no tile are skipped rather than refused, and a directory left with none is an
// HGT dataset of 0 tiles. "OthersIgnored" holds near misses such as S00 and W000, since those
// cells are named N00 and E000. "HgtEveryForm" has six files but five tiles, because N45E007 is
// there both plain and gzipped. "HgtOutOfItsFolderIgnored" has a tile in another latitude's
// folder, and a plain .hgt in the right folder, where only .hgt.gz is looked for.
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

// The generator makes the case's `name` part of the test's name, so names must be unique within
// the table and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Names, DatasetKindTest, testing::ValuesIn(kind_cases),
                         [](const testing::TestParamInfo<KindCase>& param) {
                             return std::string(param.param.name);
                         });

struct MixCase {
    const char* name;
    std::vector<std::string> files;
    // The two files the message must name, relative to the directory. The test looks for each one
    // anywhere in the message, so their order there is not checked.
    const char* first;
    const char* second;
};

class DatasetMixTest : public testing::TestWithParam<MixCase> {};

TEST_P(DatasetMixTest, MixedKindsAreRefusedNamingTwoFiles)
{
    const MixCase& c = GetParam();
    TempDir dir;
    touch(dir, c.files);
    // There is no reads_geotiff() check here: a mix must give this message even in a build that
    // cannot read GeoTIFF, so it has to be noticed before the kind itself is refused.
    try {
        (void)varnquery::describe_dataset(dir.str());
        // FAIL() records the failure and returns from the test; it throws nothing that the handler
        // below could catch.
        FAIL() << "no DatasetError";
    } catch (const DatasetError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find(dir.str() + " mixes tiles of two kinds: "), std::string::npos)
            << message;
        // The directory is part of the searched text so that a file in a subfolder cannot pass for
        // the flat one: "/A/N45E007.tif" after the directory does not match "/N45E007.tif".
        EXPECT_NE(message.find(dir.str() + "/" + c.first), std::string::npos) << message;
        EXPECT_NE(message.find(dir.str() + "/" + c.second), std::string::npos) << message;
    }
}

// In the last case the GeoTIFF named must be the flat one, since folder "A" is no place where a
// tile is looked for.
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
    // With TIFF support the same directory must be accepted, so the test checks something in
    // either build.
    if (varnquery::reads_geotiff()) {
        EXPECT_EQ(varnquery::describe_dataset(dir.str()).kind, TileKind::copernicus_glo30);
        return;
    }
    try {
        (void)varnquery::describe_dataset(dir.str());
        FAIL() << "no DatasetError";
    } catch (const DatasetError& error) {
        // The whole text is compared, so a change to the wording, the kind's name or the file
        // shown has to be made here too.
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
    // rfind with position 0 can match only at the start, so this checks a prefix. What follows the
    // colon is left out of the comparison but printed on failure.
    EXPECT_EQ(d.listing_error.rfind("cannot list " + dir.str() + "/absent: ", 0), 0u)
        << d.listing_error;
    // An empty directory that exists gives the same kind and count; only the empty `listing_error`
    // tells it from a missing one.
    EXPECT_EQ(varnquery::describe_dataset(dir.str()).listing_error, "");
}

TEST(DatasetTest, PlainHgtSizeTellsItsSpacing)
{
    TempDir one;
    // A degree is 3600 arc seconds, and 3601 samples a side, both edges included, leave 3600 steps
    // of 1 arc second. With 1201 samples there are 1200 steps of 3. At two bytes a sample the
    // files are 25934402 and 2884802 bytes.
    varnquery::test_support::write_file_of_size(one.path() / "N45E007.hgt", 3601u * 3601u * 2u);
    EXPECT_EQ(varnquery::describe_dataset(one.str()).spacing_arcsec, 1.0);
    TempDir three;
    varnquery::test_support::write_file_of_size(three.path() / "N45E007.hgt", 1201u * 1201u * 2u);
    EXPECT_EQ(varnquery::describe_dataset(three.str()).spacing_arcsec, 3.0);
}

// How a file of a case is made from `bytes` zero bytes: as they are (a
// sparse file), gzipped, or deflated as the one member of a zip (named
// `member`, or the cell's own name). `claim`, where not negative, is the
// size the archive says instead: written over a gzip trailer's last four
// bytes (the size there; in a plain file, its last four bytes), or a zip
// member's uncompressed size.
enum class Made { plain, gzip, zip };
struct CaseFile {
    // The defaults let a table row give only a name and a size, and add the rest where a case
    // needs it.
    CaseFile(std::string file_name, std::uintmax_t size, Made how = Made::plain,
             std::int64_t claimed = -1, std::string member_name = std::string())
        : name(std::move(file_name)), bytes(size), made(how), claim(claimed),
          member(std::move(member_name))
    {
    }
    std::string name;
    // The size before compression; for a plain file, the size on disk.
    std::uintmax_t bytes;
    Made made;
    std::int64_t claim;
    std::string member;
};

void make_case_file(const std::filesystem::path& path, const CaseFile& file)
{
    using namespace varnquery::test_support;
    std::filesystem::create_directories(path.parent_path());
    // A plain file needs no buffer, as it is made by size alone. The archives need real bytes to
    // compress.
    const std::vector<char> zeros(file.made == Made::plain ? 0
                                                           : static_cast<std::size_t>(file.bytes));
    switch (file.made) {
    case Made::plain:
        write_file_of_size(path, file.bytes);
        break;
    case Made::gzip:
        write_gzip(path, zeros);
        break;
    case Made::zip: {
        // The first seven characters are the cell, so "N45E007.SRTMGL3.hgt.zip" gets the member
        // "N45E007.hgt".
        ZipMember member{file.member.empty() ? path.filename().string().substr(0, 7) + ".hgt"
                                             : file.member,
                         zeros};
        member.declared_size = file.claim;
        write_zip(path, {member});
        // Returns rather than breaks: the claim is already in the member's declared size, and the
        // code below would overwrite the last four bytes of the zip.
        return;
    }
    }
    if (file.claim >= 0) { // ISIZE, little-endian, in the last four bytes
        // Opening for both reading and writing keeps the contents; opening for writing alone would
        // truncate the file.
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(-4, std::ios::end);
        for (int i = 0; i < 4; ++i) {
            // The low byte goes first: a claim of 25934403, which is 0x018BBA43, is written as 43
            // BA 8B 01.
            out.put(static_cast<char>((file.claim >> (8 * i)) & 0xFF));
        }
    }
}

struct SpacingCase {
    const char* name;
    std::vector<CaseFile> files;
    // 0 where the tiles disagree or none of them tells a spacing.
    double spacing_arcsec;
    // A tile of a broken size still counts here, though it tells no spacing; a file of zero bytes
    // does not count.
    std::size_t tiles;
};

class DatasetSpacingTest : public testing::TestWithParam<SpacingCase> {};

// The spacing is every tile's, or none: never the first tile's alone.
TEST_P(DatasetSpacingTest, SpacingIsTheOneEveryTileHas)
{
    const SpacingCase& c = GetParam();
    TempDir dir;
    for (const CaseFile& file : c.files) {
        make_case_file(dir.path() / file.name, file);
    }
    const varnquery::DatasetDescription d = varnquery::describe_dataset(dir.str());
    // Exact comparison is fine, as 0, 1 and 3 are exact in a double.
    EXPECT_EQ(d.spacing_arcsec, c.spacing_arcsec);
    EXPECT_EQ(d.tile_count, c.tiles);
}

// These must stay constant expressions: the tables pass them in braces as the signed `claim`, and
// a braced conversion from unsigned is allowed only for a constant that fits.
constexpr std::uintmax_t one_arc_second = 3601u * 3601u * 2u;
constexpr std::uintmax_t three_arc_seconds = 1201u * 1201u * 2u;
constexpr Made gz = Made::gzip;
constexpr Made zip = Made::zip;

// The two cases of a false size show that the declared size is what counts. Their data is a full 1
// arc second tile beside a 3 arc second one, so judging by the data would give 0, yet 3 is
// expected. "ATrailerWithoutAHeader" is the reverse: 17 bytes that are no gzip end in a valid 3
// arc second size, which must be ignored, leaving 1.
const SpacingCase spacing_cases[] = {
    {"AllThree", {{"N45E007.hgt", three_arc_seconds}, {"N46E007.hgt", three_arc_seconds}}, 3, 2},
    {"OneAndThree", {{"N45E007.hgt", three_arc_seconds}, {"N46E007.hgt", one_arc_second}}, 0, 2},
    {"ThreeAndOne", {{"N45E007.hgt", one_arc_second}, {"N46E007.hgt", three_arc_seconds}}, 0, 2},
    {"ABrokenSizeTellsNone", {{"N45E007.hgt", one_arc_second}, {"N46E007.hgt", 100}}, 1, 2},
    {"AnEmptyFileIsNoTile", {{"N45E007.hgt", three_arc_seconds}, {"N46E007.hgt.gz", 0}}, 3, 1},
    // Archives, told by a gzip trailer or a zip directory.
    {"OneGzip", {{"N45E007.hgt.gz", one_arc_second, gz}}, 1, 1},
    {"ThreeGzip", {{"N45E007.hgt.gz", three_arc_seconds, gz}}, 3, 1},
    {"ThreeGzipInALatitudeFolder",
     {{"N45E007.hgt", three_arc_seconds}, {"N46/N46E007.hgt.gz", three_arc_seconds, gz}},
     3,
     2},
    {"OneZip", {{"N45E007.hgt.zip", one_arc_second, zip}}, 1, 1},
    {"ThreeSrtmGl3Zip", {{"N45E007.SRTMGL3.hgt.zip", three_arc_seconds, zip}}, 3, 1},
    {"OneGzipAndThreeZip",
     {{"N45E007.hgt.gz", one_arc_second, gz}, {"N46E007.hgt.zip", three_arc_seconds, zip}},
     0,
     2},
    {"ThreePlainAndOneGzip",
     {{"N45E007.hgt", three_arc_seconds}, {"N46/N46E007.hgt.gz", one_arc_second, gz}},
     0,
     2},
    // An archive that holds no tile tells none, as a plain file of a
    // broken size does: the others tell the spacing.
    {"AGzipOfAnotherSize", {{"N45E007.hgt", three_arc_seconds}, {"N46E007.hgt.gz", 100, gz}}, 3, 2},
    {"AGzipTrailerThatLies",
     {{"N45E007.hgt", three_arc_seconds},
      {"N46E007.hgt.gz", one_arc_second, gz, one_arc_second + 1}},
     3,
     2},
    {"ATrailerWithoutAHeader",
     {{"N45E007.hgt", one_arc_second}, {"N46E007.hgt.gz", 17, Made::plain, three_arc_seconds}},
     1,
     2},
    {"ABrokenGzipAlone", {{"N45E007.hgt.gz", 100}}, 0, 1},
    {"AZipMemberOfAnotherSize",
     {{"N45E007.hgt", three_arc_seconds},
      {"N46E007.hgt.zip", one_arc_second, zip, one_arc_second - 2}},
     3,
     2},
    {"AZipMemberOfAnotherCell",
     {{"N45E007.hgt", three_arc_seconds},
      {"N46E007.hgt.zip", one_arc_second, zip, -1, "N00E000.hgt"}},
     3,
     2},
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
    // Dropping the four characters of ".tif" gives the folder name, which must equal the file's
    // own stem for the file in it to be found.
    const std::string folder = std::string(glo30).substr(0, std::strlen(glo30) - 4);
    varnquery::test_support::write_file_of_size(dir.path() / glo30, 0);
    std::filesystem::create_directories(dir.path() / folder);
    varnquery::test_support::write_file_of_size(dir.path() / folder / glo30, 100);
    EXPECT_EQ(varnquery::describe_dataset(dir.str()).tile_count, 0u);
    // With the flat file gone the foldered one becomes the form that is read, which shows that it
    // was hidden before and not merely unrecognised.
    std::filesystem::remove(dir.path() / glo30);
    const varnquery::DatasetDescription d = varnquery::describe_dataset(dir.str());
    EXPECT_EQ(d.tile_count, 1u);
    // The file is only 100 bytes long, so the 1 arc second comes from the kind and not from its
    // size.
    EXPECT_EQ(d.spacing_arcsec, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DatasetSpacingTest, testing::ValuesIn(spacing_cases),
                         [](const testing::TestParamInfo<SpacingCase>& param) {
                             return std::string(param.param.name);
                         });

#ifdef VARNQUERY_HAVE_TIFF
// libgeotiff opened on demand: a missing library or one without its calls
// is told, never called.
TEST(GeoTiffLibraryTest, OpensOnlyALibraryWithEveryCall)
{
#ifndef VARNQUERY_GEOTIFF_SONAME
    GTEST_SKIP() << "libgeotiff is linked with the program";
#else
    struct Case {
        const char* file;
        bool opens;
        const char* error; // what the error names
    };
    // The rows are a library that cannot be loaded, one that loads but lacks the GeoTIFF calls,
    // and the real one. In the second the error must name the missing call, not the file.
    const Case cases[] = {
        {"libvarnquery-no-such-library.so.0", false, "libvarnquery-no-such-library.so.0"},
        {"libz.so.1", false, "XTIFFInitialize"},
        {VARNQUERY_GEOTIFF_SONAME, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Made anew for each row, so pointers filled in by one library cannot make the next look
        // complete.
        varnquery::detail::GeoTiffLibrary library;
        std::string error;
        EXPECT_EQ(varnquery::detail::open_geotiff_library(c.file, library, error), c.opens);
        // An empty `c.error` is found in any text, so the row that opens puts no condition on the
        // message.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // One null pointer makes this false, so a refused library must not leave a full set of
        // calls behind, and an opened one must have all six.
        const bool every_call = library.initialize && library.close && library.open_keys &&
                                library.user_data && library.key_short && library.free_keys;
        EXPECT_EQ(every_call, c.opens);
    }
#endif
}
#endif

} // namespace
