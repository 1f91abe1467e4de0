#include "Isolation.h"
#include "TileMaker.h"
#include "TileMemory.h"
#include <varnquery/ElevationReader.h>
#include <varnquery/TileNames.h>
#include <varnquery/TileStore.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using varnquery::ElevationReader;
using namespace varnquery::test_support;
namespace fs = std::filesystem;

constexpr double no_data = ElevationReader::no_data;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::string tile_warning(const std::string& basename)
{
    return "Warning: Tile file for " + basename + ".hgt not found or is invalid.\n";
}

std::string size_warning(const std::string& path, std::uintmax_t size)
{
    return "Warning: Invalid file size for " + path + ". Expected 25934402 bytes, but got " +
           std::to_string(size) + " bytes.\n";
}

// Three neighbouring pattern tiles, each with samples of its own, shared by
// the geometry tests.
class PatternTiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<TempDir>();
        const char* const names[] = {"N45E007", "N46E007", "N45E008"};
        for (int tile = 0; tile < 3; ++tile) {
            write_tile(dir_->path() / (std::string(names[tile]) + ".hgt"), pattern_tile(tile));
        }
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> PatternTiles::dir_;

struct NearestSampleCase {
    const char* name;
    double latitude;
    double longitude;
    int tile; // 0 N45E007, 1 N46E007, 2 N45E008
    int row;  // expected row in the tile that covers the point
    int col;
};

// One reader serves every case, so the lookups also cross between cached
// tiles, and each answer shows which tile gave it.
TEST_F(PatternTiles, PicksNearestSample)
{
    const NearestSampleCase cases[] = {
        {"TurinExample", 45.07, 7.68, 0, 3348, 2448},
        {"SouthWestCorner", 45.0, 7.0, 0, 3600, 0},
        {"SouthEastCornerIsLastSample", 45.0, 7.99999, 0, 3600, 3600},
        {"NearNorthEdgeRoundsToRowZero", 45.99999, 7.5, 0, 0, 1800},
        {"NearEastEdgeRoundsToLastColumn", 45.5, 7.99999, 0, 1800, 3600},
        {"JustBelowHalfARowFromNorthEdge", 45.0 + 1.0 - 0.49 / 3600.0, 7.0, 0, 0, 0},
        {"JustAboveHalfARowFromNorthEdge", 45.0 + 1.0 - 0.51 / 3600.0, 7.0, 0, 1, 0},
        // 1/32 of a degree is 112.5 samples exactly: halfway goes south and east.
        {"HalfwayRowGoesSouth", 45.96875, 7.5, 0, 113, 1800},
        {"HalfwayColumnGoesEast", 45.5, 7.03125, 0, 1800, 113},
        {"WholeDegreeLatitudeReadsCellToTheNorth", 46.0, 7.25, 1, 3600, 900},
        {"NorthTileLastSample", 46.0, 7.99999, 1, 3600, 3600},
        {"WholeDegreeLongitudeReadsCellToTheEast", 45.25, 8.0, 2, 2700, 0},
        {"BackInFirstTile", 45.5, 7.5, 0, 1800, 1800},
        {"EastTileAgain", 45.75, 8.5, 2, 900, 1800},
    };
    ElevationReader reader(dir_->str());
    for (const NearestSampleCase& c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture errors;
        EXPECT_EQ(reader.get_elevation(c.latitude, c.longitude),
                  pattern_sample(c.row, c.col, c.tile));
        EXPECT_EQ(errors.text(), "");
    }
}

// Decimal inputs whose product, in 64-bit double arithmetic, is exactly
// k + 0.5: the rule rounds up to k + 1. Arithmetic that keeps more bits (x87)
// lands just below and takes k, so these catch a build that does not round
// each step to a double. Worked out from the rule, not from the code:
// 0.00625 -> (1 - 0.00625) * 3600 = 3577.5 -> row 3578, and so on.
TEST(ElevationReaderTest, ExactHalfwayProductsRoundSouthAndEast)
{
    const NearestSampleCase cases[] = {
        {"RowNorthernHemisphere", 0.00625, 0.5, 1, 3578, 1800},
        {"ColumnEasternHemisphere", 0.5, 0.00375, 1, 1800, 14},
        {"RowAndColumnTogether", 0.15125, 0.15125, 1, 3056, 545},
        {"ColumnSmallFraction", 0.3, 0.03875, 1, 2520, 140},
        {"RowSouthernHemisphere", -0.99625, -0.5, 2, 3587, 1800},
        {"ColumnWesternHemisphere", -0.5, -0.84875, 2, 1800, 545},
        {"ColumnAwayFromTheOrigin", 45.5, 7.61625, 0, 1800, 2219},
    };
    TempDir dir;
    write_tile(dir.path() / "N45E007.hgt", pattern_tile(0));
    write_tile(dir.path() / "N00E000.hgt", pattern_tile(1));
    write_tile(dir.path() / "S01W001.hgt", pattern_tile(2));
    ElevationReader reader(dir.str());
    for (const NearestSampleCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reader.get_elevation(c.latitude, c.longitude),
                  pattern_sample(c.row, c.col, c.tile));
    }
}

TEST_F(PatternTiles, DirectoryWithTrailingSeparatorStillFindsTiles)
{
    ElevationReader reader(dir_->str() + "/");
    EXPECT_EQ(reader.get_elevation(45.5, 7.5), pattern_sample(1800, 1800, 0));
    EXPECT_EQ(reader.get_elevation(46.5, 7.5), pattern_sample(1800, 1800, 1));
}

struct TileNameCase {
    const char* name;
    double latitude;
    double longitude;
    const char* basename;
};

// The name shows in the warning for a tile that is not there.
TEST(ElevationReaderTest, NamesTileAfterSouthWestCorner)
{
    const TileNameCase cases[] = {
        {"NorthEast", 45.07, 7.68, "N45E007"},
        {"FloorNotTruncation", -0.5, -0.5, "S01W001"},
        {"TinyNegativeIsSouthWest", -1e-300, -1e-300, "S01W001"},
        {"SouthWestLimit", -90.0, -180.0, "S90W180"},
        {"NorthEastLimit", 89.999, 179.999, "N89E179"},
        {"Origin", 0.0, 0.0, "N00E000"},
        {"NegativeZeroIsNorthEast", -0.0, -0.0, "N00E000"},
        {"MixedHemispheres", -45.5, 100.5, "S46E100"},
        {"WestWithThreeDigits", 5.5, -100.5, "N05W101"},
    };
    TempDir empty;
    ElevationReader reader(empty.str());
    for (const TileNameCase& c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture errors;
        EXPECT_EQ(reader.get_elevation(c.latitude, c.longitude), no_data);
        EXPECT_EQ(errors.text(), tile_warning(c.basename));
    }
}

// Every one of the world's 64,800 cells, against the name printf gives its corner.
TEST(ElevationReaderTest, NamesEveryCellOfTheWorld)
{
    TempDir empty;
    ElevationReader reader(empty.str());
    for (int lat = -90; lat < 90; ++lat) {
        for (int lon = -180; lon < 180; ++lon) {
            char name[16];
            std::snprintf(name, sizeof name, "%c%02d%c%03d", lat < 0 ? 'S' : 'N', std::abs(lat),
                          lon < 0 ? 'W' : 'E', std::abs(lon));
            StderrCapture errors;
            ASSERT_EQ(reader.get_elevation(lat + 0.5, lon + 0.5), no_data);
            ASSERT_EQ(errors.text(), tile_warning(name));
        }
    }
}

struct CoordinatePair {
    const char* name;
    double latitude;
    double longitude;
};

// These never reach a tile: an empty directory would draw a warning if they did.
TEST(ElevationReaderTest, OutOfRangeAndNaNGiveNoDataSilently)
{
    const CoordinatePair cases[] = {
        {"NorthPole", 90.0, 0.0},
        {"AntiMeridianEast", 0.0, 180.0},
        {"JustSouthOfRange", std::nextafter(-90.0, -inf), 0.0},
        {"JustWestOfRange", 0.0, std::nextafter(-180.0, -inf)},
        {"FarOut", -999.0, 7.0},
        {"PlusInfinityLatitude", inf, 0.0},
        {"MinusInfinityLatitude", -inf, 0.0},
        {"PlusInfinityLongitude", 0.0, inf},
        {"MinusInfinityLongitude", 0.0, -inf},
        {"NaNLatitude", nan, 7.0},
        {"NaNLongitude", 45.0, nan},
        {"NegativeNaN", -nan, -nan},
    };
    TempDir empty;
    ElevationReader reader(empty.str());
    for (const CoordinatePair& c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture errors;
        EXPECT_EQ(reader.get_elevation(c.latitude, c.longitude), no_data);
        EXPECT_EQ(errors.text(), "");
    }
}

struct PlantedSampleCase {
    const char* name;
    int row;
    int col;
    std::int16_t stored;
    double expected;
};

TEST(ElevationReaderTest, DecodesStoredSamples)
{
    const PlantedSampleCase cases[] = {
        {"VoidIsNoData", 100, 200, -32768, no_data},
        {"MostNegativeRealValue", 101, 200, -32767, -32767.0},
        {"StoredMinus999LooksLikeNoData", 102, 200, -999, no_data},
        {"Largest", 103, 200, 32767, 32767.0},
        {"MinusOne", 104, 200, -1, -1.0},
        {"BelowSeaLevel", 105, 200, -2, -2.0},
        {"BytesInOrder", 106, 200, 0x0102, 258.0},
        {"HighByteSet", 107, 200, 0x7F01, 32513.0},
    };
    TileSamples samples = pattern_tile();
    for (const PlantedSampleCase& c : cases) {
        set_sample(samples, c.row, c.col, c.stored);
    }
    TempDir dir;
    write_tile(dir.path() / "N00E000.hgt", samples);

    ElevationReader reader(dir.str());
    for (const PlantedSampleCase& c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture errors;
        const double latitude = 1.0 - c.row / 3600.0;
        const double longitude = c.col / 3600.0;
        EXPECT_EQ(reader.get_elevation(latitude, longitude), c.expected);
        EXPECT_EQ(errors.text(), "");
    }
}

TEST(ElevationReaderTest, SouthWestLimitOfTheWorldIsLastRowFirstColumn)
{
    TileSamples samples = pattern_tile();
    set_sample(samples, 3600, 0, 1234);
    TempDir dir;
    write_tile(dir.path() / "S90W180.hgt", samples);

    ElevationReader reader(dir.str());
    EXPECT_EQ(reader.get_elevation(-90.0, -180.0), 1234.0);
    EXPECT_EQ(reader.get_elevation(-89.5, -179.5), pattern_sample(1800, 1800));
}

struct WrongSizeCase {
    const char* name;
    std::uintmax_t size;
};

TEST(ElevationReaderTest, RefusesFileOfWrongSize)
{
    const WrongSizeCase cases[] = {
        {"OneByteShort", tile_bytes - 1},
        {"OneByteLong", tile_bytes + 1},
        {"Empty", 0},
        {"ThreeArcSecondGrid", 1201u * 1201u * 2u},
        // Sizes past 32 bits must not wrap, not even on 32-bit Windows.
        {"FourGigabytesPlusATile", (std::uintmax_t{1} << 32) + tile_bytes},
    };
    for (const WrongSizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file_of_size(dir.path() / "N12E034.hgt", c.size);
        ElevationReader reader(dir.str());
        StderrCapture errors;
        EXPECT_EQ(reader.get_elevation(12.5, 34.5), no_data);
        EXPECT_EQ(errors.text(),
                  size_warning(dir.str() + "/N12E034.hgt", c.size) + tile_warning("N12E034"));
    }
}

TEST(ElevationReaderTest, SizeWarningShowsPathAsJoined)
{
    TempDir dir;
    write_file_of_size(dir.path() / "N12E034.hgt", 10);
    ElevationReader reader(dir.str() + "/");
    StderrCapture errors;
    EXPECT_EQ(reader.get_elevation(12.5, 34.5), no_data);
    EXPECT_EQ(errors.text(),
              size_warning(dir.str() + "//N12E034.hgt", 10) + tile_warning("N12E034"));
}

TEST(ElevationReaderTest, FailedLoadIsTriedAgainOnNextQuery)
{
    TempDir dir;
    ElevationReader reader(dir.str());
    {
        StderrCapture errors;
        EXPECT_EQ(reader.get_elevation(45.5, 7.5), no_data);
        EXPECT_EQ(reader.get_elevation(45.5, 7.5), no_data);
        EXPECT_EQ(errors.text(), tile_warning("N45E007") + tile_warning("N45E007"));
    }
    write_file_of_size(dir.path() / "N45E007.hgt", 7);
    {
        StderrCapture errors;
        EXPECT_EQ(reader.get_elevation(45.5, 7.5), no_data);
        EXPECT_EQ(errors.text(),
                  size_warning(dir.str() + "/N45E007.hgt", 7) + tile_warning("N45E007"));
    }
    write_tile(dir.path() / "N45E007.hgt", pattern_tile());
    StderrCapture errors;
    EXPECT_EQ(reader.get_elevation(45.5, 7.5), pattern_sample(1800, 1800));
    EXPECT_EQ(errors.text(), "");
}

TEST(ElevationReaderTest, LoadedTileIsServedFromMemory)
{
    TempDir dir;
    const fs::path tile = dir.path() / "N45E007.hgt";
    write_tile(tile, pattern_tile());
    ElevationReader reader(dir.str());
    ASSERT_EQ(reader.get_elevation(45.5, 7.5), pattern_sample(1800, 1800));

    fs::remove(tile);
    EXPECT_EQ(reader.get_elevation(45.25, 7.75), pattern_sample(2700, 2700));

    // A different file under the same name does not replace the cached tile.
    TileSamples changed = pattern_tile();
    set_sample(changed, 1800, 1800, 4321);
    write_tile(tile, changed);
    EXPECT_EQ(reader.get_elevation(45.5, 7.5), pattern_sample(1800, 1800));

    // A new reader has its own cache and sees the file as it is now.
    ElevationReader fresh(dir.str());
    EXPECT_EQ(fresh.get_elevation(45.5, 7.5), 4321.0);
}

#if SIZE_MAX <= 0xFFFFFFFFu

// A 32-bit process cannot hold 170 tiles of 25.9 MB. The load that finds no
// memory must throw, leave the cache as it was, and leave the reader usable.
TEST(ElevationReaderTest, RunningOutOfAddressSpaceThrowsAndKeepsCache)
{
    constexpr int tile_count = 170;
    TempDir dir;
    write_tile(dir.path() / "N00E000.hgt", pattern_tile());
    for (int lon = 1; lon < tile_count; ++lon) {
        std::ostringstream name;
        name << "N00E" << std::setfill('0') << std::setw(3) << lon << ".hgt";
        fs::create_hard_link(dir.path() / "N00E000.hgt", dir.path() / name.str());
    }

    ElevationReader reader(dir.str());
    int loaded = 0;
    bool exhausted = false;
    for (; loaded < tile_count && !exhausted; ++loaded) {
        try {
            ASSERT_EQ(reader.get_elevation(0.5, loaded + 0.5), pattern_sample(1800, 1800));
        } catch (const std::bad_alloc&) {
            exhausted = true;
            --loaded;
        }
    }
    ASSERT_TRUE(exhausted) << "all " << tile_count << " tiles fitted";
    EXPECT_GT(loaded, 10);
    std::cout << "memory ran out after " << loaded << " tiles" << std::endl;

    for (int lon = 0; lon < loaded; ++lon) {
        EXPECT_EQ(reader.get_elevation(0.25, lon + 0.75), pattern_sample(2700, 2700)) << lon;
    }
    // Had the failed load left anything in the cache, this would answer.
    EXPECT_THROW((void)reader.get_elevation(0.5, loaded + 0.5), std::bad_alloc);
}

#endif

// A NUL would cut the path short at the system call, here to a file that is
// a tile in its own right: a path with a NUL names no file.
TEST(ElevationReaderTest, DirectoryWithNulNamesNoFile)
{
    TempDir dir;
    write_tile(dir.path() / "x.hgt", pattern_tile());
    ElevationReader reader(dir.str() + std::string("/x.hgt\0", 7));
    StderrCapture errors;
    EXPECT_EQ(reader.get_elevation(45.5, 7.5), no_data);
    EXPECT_EQ(errors.text(), tile_warning("N45E007"));
}

#ifdef _WIN32

// A "\\?\" path takes no "/" and does not collapse doubled separators: the
// tile name is joined with one "\", whether or not the directory ends in one.
// (Tested here rather than on the command line, where Wine's quoting of an
// argument that ends in "\" gets in the way.)
TEST(ElevationReaderTest, WindowsLongPathPrefixWithOrWithoutTrailingSeparator)
{
    TempDir dir;
    write_tile(dir.path() / "N45E007.hgt", pattern_tile(2));
    write_file_of_size(dir.path() / "N10E010.hgt", 10);
    std::string windows = dir.str();
    for (char& c : windows) {
        c = c == '/' ? '\\' : c;
    }
    for (const std::string& directory : {"\\\\?\\" + windows, "\\\\?\\" + windows + "\\"}) {
        SCOPED_TRACE(directory);
        ElevationReader reader(directory);
        EXPECT_EQ(reader.get_elevation(45.5, 7.5), pattern_sample(1800, 1800, 2));
        StderrCapture errors;
        EXPECT_EQ(reader.get_elevation(10.5, 10.5), no_data);
        EXPECT_EQ(errors.text(), size_warning("\\\\?\\" + windows + "\\N10E010.hgt", 10) +
                                     tile_warning("N10E010"));
        varnquery::TileStore store(directory, varnquery::TileStore::default_budget_bytes,
                                   [](const varnquery::TileProblem&) {});
        EXPECT_EQ(store.get_elevation(45.25, 7.25), pattern_sample(2700, 900, 2));
    }
}

#endif

#ifndef _WIN32

TEST(ElevationReaderTest, SymlinkToTileIsFollowed)
{
    TempDir dir;
    write_tile(dir.path() / "real-tile", pattern_tile());
    fs::create_symlink(dir.path() / "real-tile", dir.path() / "N45E007.hgt");
    ElevationReader reader(dir.str());
    EXPECT_EQ(reader.get_elevation(45.5, 7.5), pattern_sample(1800, 1800));
}

// Anything but a regular file is no tile: one warning, no size message, and
// a FIFO must not block (this test would hang if the reader opened it).
TEST(ElevationReaderTest, RefusesWhatIsNotARegularFile)
{
    TempDir dir;
    const fs::path base = dir.path();
    fs::create_directory(base / "N01E001.hgt");
    ASSERT_EQ(mkfifo((base / "N02E002.hgt").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", base / "N03E003.hgt");
    fs::create_symlink(base / "nowhere", base / "N04E004.hgt");
    fs::create_symlink(base / "N05E005.hgt", base / "N05E005.hgt"); // a loop

    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (base / "N06E006.hgt").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    ElevationReader reader(base.string());
    alarm(30); // a reader that opened the FIFO for reading would block: fail fast
    for (int degree = 1; degree <= 6; ++degree) {
        SCOPED_TRACE(degree);
        StderrCapture errors;
        EXPECT_EQ(reader.get_elevation(degree + 0.5, degree + 0.5), no_data);
        const std::string name = "N0" + std::to_string(degree) + "E00" + std::to_string(degree);
        EXPECT_EQ(errors.text(), tile_warning(name));
    }
    alarm(0);
    close(sock);
}

TEST(ElevationReaderTest, UnreadableTileGivesOnlyTheTileWarning)
{
    TempDir dir;
    write_tile(dir.path() / "N45E007.hgt", pattern_tile());
    fs::permissions(dir.path() / "N45E007.hgt", fs::perms::none);
    const auto refused = [&dir] {
        StderrCapture errors;
        ElevationReader reader(dir.str());
        return reader.get_elevation(45.5, 7.5) == no_data &&
               errors.text() == tile_warning("N45E007");
    };
    if (geteuid() != 0) {
        EXPECT_TRUE(refused());
        return;
    }
    // Root reads any file: look as the unprivileged user "nobody" instead.
    const ChildOutcome outcome = run_in_child([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            return 2;
        }
        if (access(dir.str().c_str(), X_OK) != 0) {
            return 3; // the directory itself is out of reach: nothing to learn
        }
        return refused() ? 0 : 1;
    });
    ASSERT_TRUE(outcome.exited) << outcome.describe();
    if (outcome.status == 3) {
        GTEST_SKIP() << "the temporary directory is not reachable by nobody";
    }
    EXPECT_EQ(outcome.status, 0);
}

TEST(ElevationReaderTest, FileNameCaseMatters)
{
    TempDir dir;
    write_tile(dir.path() / "n45e007.hgt", pattern_tile());
    write_tile(dir.path() / "N45E007.HGT", pattern_tile());
    ElevationReader reader(dir.str());
    StderrCapture errors;
    EXPECT_EQ(reader.get_elevation(45.5, 7.5), no_data);
    EXPECT_EQ(errors.text(), tile_warning("N45E007"));
}

#if defined(__linux__) && !VARNQUERY_TEST_UNDER_ASAN

template <typename Body> void expect_child_succeeds(Body body)
{
    const ChildOutcome outcome = run_in_child(body);
    EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
}

// A load that finds no memory must leave nothing in the cache: the next
// query tries again (and throws again) rather than reading an empty entry.
TEST(ElevationReaderTest, FailedAllocationLeavesNothingCached)
{
    TempDir dir;
    write_tile(dir.path() / "N45E007.hgt", pattern_tile(3));
    expect_child_succeeds([&dir] {
        ElevationReader reader(dir.str());
        rlimit saved{};
        getrlimit(RLIMIT_AS, &saved);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(mapped_bytes() + (std::uintmax_t{8} << 20));
        setrlimit(RLIMIT_AS, &tight);
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                (void)reader.get_elevation(45.5, 7.5);
                return 10 + attempt; // answered without memory for the tile
            } catch (const std::bad_alloc&) {
            }
        }
        setrlimit(RLIMIT_AS, &saved);
        return reader.get_elevation(45.5, 7.5) == pattern_sample(1800, 1800, 3) ? 0 : 20;
    });
}

// Tile memory given back is given back whole: loading and dropping tiles
// over and over must not leave address space behind.
TEST(ElevationReaderTest, TileMemoryIsReturnedWhole)
{
    auto cycle = [] {
        constexpr auto bytes = static_cast<std::size_t>(tile_bytes);
        void* memory = varnquery::detail::allocate_tile_memory(bytes);
        static_cast<volatile char*>(memory)[bytes - 1] = 1;
        varnquery::detail::release_tile_memory(memory, bytes);
    };
    cycle();
    const std::uintmax_t before = mapped_bytes();
    for (int i = 0; i < 64; ++i) {
        cycle();
    }
    EXPECT_LE(mapped_bytes(), before + (std::uintmax_t{1} << 20));
}

#endif

#endif

// The names a tile directory's listing is read by: each form the readers
// look for, and only for a cell of the world, named as the readers name it.
TEST(TileNamesTest, FileNamesOfRealCellsOnly)
{
    const struct {
        const char* file;
        const char* tile;
    } names[] = {
        {"N45E007.hgt", "N45E007"},
        {"S01W001.hgt.gz", "S01W001"},
        {"N45/N45E007.hgt.gz", "N45E007"},
        {"S90W180.hgt.zip", "S90W180"},
        {"N89E179.SRTMGL1.hgt.zip", "N89E179"},
        {"N00E000.hgt", "N00E000"},
        {"N99E999.hgt", ""},        // no such cell
        {"N90E000.hgt", ""},        // beyond the pole
        {"S91E000.hgt", ""},        //
        {"N00E180.hgt", ""},        // the antimeridian is W180
        {"N00W181.hgt", ""},        //
        {"S00E000.hgt", ""},        // the readers name that cell N00E000
        {"N00W000.hgt", ""},        //
        {"n45e007.hgt", ""},        // names are matched in their case
        {"N4AE007.hgt", ""},        //
        {"N45E007.hgt.bz2", ""},    // no such form
        {"N45E007.HGT", ""},        //
        {"N45/N45E007.hgt", ""},    // a latitude folder holds .hgt.gz only
        {"N46/N45E007.hgt.gz", ""}, // the folder of another latitude
        {"N45EE007.hgt", ""},       //
        {".hgt.gz", ""},            //
        {"", ""},                   //
    };
    for (const auto& name : names) {
        EXPECT_EQ(varnquery::tile_of_file_name(name.file), name.tile) << name.file;
    }
}

} // namespace
