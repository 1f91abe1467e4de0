// Tiles as they are distributed (.hgt.gz, .hgt.zip), through the store: each
// layout, the order they are looked for in, and each way an archive can be
// broken, on small synthetic archives made here.

#include "Archives.h"
#include "Isolation.h"
#include "TileMaker.h"

#include <varnquery/TileStore.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using namespace varnquery::test_support;
using varnquery::TileProblem;
using varnquery::TileStore;
namespace fs = std::filesystem;

// The pattern tile number `tile` as HGT bytes, made once.
const std::vector<char>& tile_data(int tile)
{
    static std::vector<std::vector<char>> made;
    while (made.size() <= static_cast<std::size_t>(tile)) {
        made.push_back(hgt_bytes(pattern_tile(static_cast<int>(made.size()))));
    }
    return made[static_cast<std::size_t>(tile)];
}

// A store over `dir` that keeps its warnings as the command-line tools word them.
class Store {
public:
    explicit Store(const TempDir& dir)
    {
        TileStore::Settings settings;
        settings.on_warning = [this](const TileProblem& problem) {
            const std::lock_guard<std::mutex> lock(mutex_);
            warnings_ += varnquery::warning_lines(problem);
        };
        store_ = std::make_unique<TileStore>(dir.str(), settings);
    }
    double at(double lat, double lon) { return store_->get_elevation(lat, lon); }
    std::string warnings()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return warnings_;
    }
    TileStore& store() { return *store_; }

private:
    std::mutex mutex_;
    std::string warnings_;
    std::unique_ptr<TileStore> store_;
};

struct LayoutCase {
    const char* name;
    void (*make)(const fs::path& dir);
};

const LayoutCase layouts[] = {
    {"Gzip", [](const fs::path& dir) { write_gzip(dir / "N45E007.hgt.gz", tile_data(1)); }},
    {"GzipInLatitudeFolder",
     [](const fs::path& dir) {
         fs::create_directory(dir / "N45");
         write_gzip(dir / "N45" / "N45E007.hgt.gz", tile_data(1));
     }},
    {"ZipDeflated",
     [](const fs::path& dir) {
         write_zip(dir / "N45E007.hgt.zip", {{"N45E007.hgt", tile_data(1)}});
     }},
    {"ZipStored",
     [](const fs::path& dir) {
         write_zip(dir / "N45E007.hgt.zip", {{"N45E007.hgt", tile_data(1), false}});
     }},
    // NASA's name, and a member whose name goes on past the cell's.
    {"SrtmGl1ZipWithALongerMemberName",
     [](const fs::path& dir) {
         write_zip(dir / "N45E007.SRTMGL1.hgt.zip", {{"N45E007.SRTMGL1.hgt", tile_data(1)}});
     }},
    // The cell's name in another case, or no cell's name: no other cell named.
    {"ZipWithTheCellInLowerCase",
     [](const fs::path& dir) {
         write_zip(dir / "N45E007.hgt.zip", {{"srtm/n45e007.hgt", tile_data(1)}});
     }},
    {"ZipWithAMemberOfNoCellsName",
     [](const fs::path& dir) {
         write_zip(dir / "N45E007.hgt.zip", {{"tile.hgt", tile_data(1)}});
     }},
    {"ZipWithOtherMembersBesideTheTile",
     [](const fs::path& dir) {
         write_zip(dir / "N45E007.hgt.zip", {{"README.txt", {'h', 'i'}},
                                             {"data/N45E007.hgt", tile_data(1)},
                                             {"N45E007.hgt.xml", {'<', '>'}}});
     }},
    {"ZipWithZip64Sizes",
     [](const fs::path& dir) {
         write_zip(dir / "N45E007.hgt.zip", {{"N45E007.hgt", tile_data(1), true, false, true}});
     }},
    // An end record is looked for past the archive's comment too.
    {"ZipWithAnArchiveComment",
     [](const fs::path& dir) {
         write_zip(dir / "N45E007.hgt.zip", {{"N45E007.hgt", tile_data(1)}}, std::string(300, 'c'));
     }},
    // Flag bit 1 is a compression option, not encryption.
    {"ZipWithFlagBitOne",
     [](const fs::path& dir) {
         write_zip(dir / "N45E007.hgt.zip",
                   {{"N45E007.hgt", tile_data(1), true, false, false, -1, 0x0002}});
     }},
};

TEST(ArchiveTest, EachLayoutIsReadAsThePlainTile)
{
    for (const LayoutCase& layout : layouts) {
        SCOPED_TRACE(layout.name);
        TempDir dir;
        layout.make(dir.path());
        Store store(dir);
        EXPECT_EQ(store.at(45.5, 7.5), pattern_sample(1800, 1800, 1));
        EXPECT_EQ(store.at(45.0, 7.99999), pattern_sample(3600, 3600, 1));
        EXPECT_EQ(store.warnings(), "");
        EXPECT_EQ(store.store().statistics().loads, 1u);
    }
}

// Every form present at once, each with samples of its own: the first in
// the order wins, and taking each away hands over to the next.
TEST(ArchiveTest, FirstFormThatExistsIsTheTile)
{
    TempDir dir;
    const fs::path& base = dir.path();
    write_tile(base / "N45E007.hgt", pattern_tile(0));
    write_gzip(base / "N45E007.hgt.gz", tile_data(1));
    fs::create_directory(base / "N45");
    write_gzip(base / "N45" / "N45E007.hgt.gz", tile_data(2));
    write_zip(base / "N45E007.hgt.zip", {{"N45E007.hgt", tile_data(3)}});
    write_zip(base / "N45E007.SRTMGL1.hgt.zip", {{"N45E007.hgt", tile_data(4)}});
    const fs::path order[] = {base / "N45E007.hgt", base / "N45E007.hgt.gz",
                              base / "N45" / "N45E007.hgt.gz", base / "N45E007.hgt.zip",
                              base / "N45E007.SRTMGL1.hgt.zip"};
    for (int tile = 0; tile < 5; ++tile) {
        SCOPED_TRACE(order[tile].string());
        Store store(dir);
        EXPECT_EQ(store.at(45.5, 7.5), pattern_sample(1800, 1800, tile));
        fs::remove(order[tile]);
    }
    Store store(dir);
    EXPECT_EQ(store.at(45.5, 7.5), TileStore::no_data);
    EXPECT_EQ(store.warnings(), "Warning: Tile file for N45E007.hgt not found or is invalid.\n");
}

std::string size_line(const std::string& path, const std::string& size)
{
    return "Warning: Invalid file size for " + path + ". Expected 25934402 bytes, but got " + size +
           " bytes.\n";
}
std::string read_line(const std::string& path)
{
    return "Error: Failed to read all data from " + path + "\n";
}
const std::string tile_warning = "Warning: Tile file for N45E007.hgt not found or is invalid.\n";

// The first form that exists is the tile even when it is broken, in every
// way a form can be: it hides the good forms after it, and its warning
// names the file to take away. Once it is gone, the next form is the tile.
TEST(ArchiveTest, BrokenFormHidesTheFormsAfterIt)
{
    const struct {
        const char* name;
        const char* broken;
        void (*make)(const fs::path& file);
        const char* line; // as in the fault table
    } cases[] = {
        {"EmptyPlainTile", "N45E007.hgt", [](const fs::path& file) { write_file_of_size(file, 0); },
         "size:0"},
        {"GzipCutShort", "N45E007.hgt.gz",
         [](const fs::path& file) {
             write_gzip(file, tile_data(1));
             truncate_file(file, 1000);
         },
         "read"},
        {"ZipOfAnotherCell", "N45E007.hgt.zip",
         [](const fs::path& file) {
             write_zip(file, {{"N00E000.hgt", tile_data(1)}});
         },
         "read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir.path() / c.broken);
        write_zip(dir.path() / "N45E007.SRTMGL1.hgt.zip", {{"N45E007.hgt", tile_data(4)}});
        {
            Store store(dir);
            EXPECT_EQ(store.at(45.5, 7.5), TileStore::no_data);
            const std::string line = c.line;
            const std::string path = dir.str() + "/" + c.broken;
            EXPECT_EQ(store.warnings(),
                      (line == "read" ? read_line(path) : size_line(path, line.substr(5))) +
                          tile_warning);
        }
        fs::remove(dir.path() / c.broken);
        Store store(dir);
        EXPECT_EQ(store.at(45.5, 7.5), pattern_sample(1800, 1800, 4));
        EXPECT_EQ(store.warnings(), "");
    }
}

std::vector<char> with_size(std::size_t size)
{
    std::vector<char> data = tile_data(1);
    data.resize(size, 7);
    return data;
}

struct FaultCase {
    const char* name;
    const char* file;
    void (*make)(const fs::path& file);
    // The loader's line for the file's path: "size:N", "size:more" or "read".
    const char* line;
};

const FaultCase faults[] = {
    {"GzipTruncated", "N45E007.hgt.gz",
     [](const fs::path& file) {
         write_gzip(file, tile_data(1));
         truncate_file(file, fs::file_size(file) / 2);
     },
     "read"},
    {"GzipTruncatedInItsTrailer", "N45E007.hgt.gz",
     [](const fs::path& file) {
         write_gzip(file, tile_data(1));
         truncate_file(file, fs::file_size(file) - 3);
     },
     "read"},
    {"GzipWithWrongCrc", "N45E007.hgt.gz",
     [](const fs::path& file) {
         write_gzip(file, tile_data(1));
         flip_byte(file, -8); // the first byte of the CRC-32 in the trailer
     },
     "read"},
    {"GzipCorruptData", "N45E007.hgt.gz",
     [](const fs::path& file) {
         write_gzip(file, tile_data(1));
         flip_byte(file, static_cast<std::int64_t>(fs::file_size(file) / 2));
     },
     "read"},
    {"GzipOneByteShort", "N45E007.hgt.gz",
     [](const fs::path& file) { write_gzip(file, with_size(25934401)); }, "size:25934401"},
    {"GzipOneByteLong", "N45E007.hgt.gz",
     [](const fs::path& file) { write_gzip(file, with_size(25934403)); }, "size:more"},
    // 200 MB of zeros in about 200 KB: stopped at one tile's size.
    {"GzipBomb", "N45E007.hgt.gz",
     [](const fs::path& file) { write_gzip(file, std::vector<char>(200u << 20, 0)); }, "size:more"},
    {"GzipOfTwoMembers", "N45E007.hgt.gz",
     [](const fs::path& file) {
         write_gzip_members(file, {tile_data(1), {'x'}});
     },
     "read"},
    {"GzipEmptyFile", "N45E007.hgt.gz", [](const fs::path& file) { write_file_of_size(file, 0); },
     "read"},
    {"GzipThatIsNoGzip", "N45E007.hgt.gz",
     [](const fs::path& file) { write_tile(file, pattern_tile(1)); }, "read"},
    {"ZipWithoutATileMember", "N45E007.hgt.zip",
     [](const fs::path& file) {
         write_zip(file, {{"N45E007.txt", tile_data(1)}});
     },
     "read"},
    {"ZipWithTwoTileMembers", "N45E007.hgt.zip",
     [](const fs::path& file) {
         write_zip(file, {{"a/N45E007.hgt", tile_data(1)}, {"b/N45E007.hgt", tile_data(2)}});
     },
     "read"},
    {"ZipEmpty", "N45E007.hgt.zip", [](const fs::path& file) { write_zip(file, {}); }, "read"},
    // A member that names another cell would answer this one with its samples.
    {"ZipWhoseMemberNamesAnotherCell", "N45E007.hgt.zip",
     [](const fs::path& file) {
         write_zip(file, {{"N00E000.hgt", tile_data(1)}});
     },
     "read"},
    {"SrtmGl1ZipWhoseMemberNamesAnotherCell", "N45E007.SRTMGL1.hgt.zip",
     [](const fs::path& file) {
         write_zip(file, {{"N38E050.SRTMGL1.hgt", tile_data(1)}});
     },
     "read"},
    {"ZipWhoseMemberInAFolderNamesAnotherCell", "N45E007.hgt.zip",
     [](const fs::path& file) {
         write_zip(file, {{"N45E007/s46w066.hgt", tile_data(1)}});
     },
     "read"},
    {"ZipWithWrongCrc", "N45E007.hgt.zip",
     [](const fs::path& file) {
         write_zip(file, {{"N45E007.hgt", tile_data(1), true, true}});
     },
     "read"},
    // Flag bit 0: encrypted. Stored with the right CRC, so that only the
    // flag can refuse it.
    {"ZipEncrypted", "N45E007.hgt.zip",
     [](const fs::path& file) {
         write_zip(file, {{"N45E007.hgt", tile_data(1), false, false, false, -1, 0x0001}});
     },
     "read"},
    {"ZipStoredWithWrongCrc", "N45E007.hgt.zip",
     [](const fs::path& file) {
         write_zip(file, {{"N45E007.hgt", tile_data(1), false, true}});
     },
     "read"},
    {"ZipTruncated", "N45E007.hgt.zip",
     [](const fs::path& file) {
         write_zip(file, {{"N45E007.hgt", tile_data(1)}});
         truncate_file(file, fs::file_size(file) - 30);
     },
     "read"},
    // Two bytes short of a 3 arc-second tile.
    {"ZipMemberOfTheWrongSize", "N45E007.hgt.zip",
     [](const fs::path& file) {
         write_zip(file, {{"N45E007.hgt", with_size(2884800)}});
     },
     "size:2884800"},
    // The directory claims a tile's size; the data goes on past it.
    {"ZipBomb", "N45E007.hgt.zip",
     [](const fs::path& file) {
         write_zip(file, {{"N45E007.hgt", std::vector<char>(200u << 20, 0), true, false, false,
                           25934402}});
     },
     "size:more"},
    {"ZipClaimingTooFew", "N45E007.hgt.zip",
     [](const fs::path& file) {
         write_zip(file, {{"N45E007.hgt", with_size(25934402), true, false, false, 25934400}});
     },
     "size:25934400"},
    {"ZipThatIsNoZip", "N45E007.hgt.zip",
     [](const fs::path& file) { write_file_of_size(file, 4096); }, "read"},
};

TEST(ArchiveTest, BrokenArchiveIsRefusedWithOneWarning)
{
    for (const FaultCase& fault : faults) {
        SCOPED_TRACE(fault.name);
        TempDir dir;
        const fs::path file = dir.path() / fault.file;
        fault.make(file);
        Store store(dir);
        EXPECT_EQ(store.at(45.5, 7.5), TileStore::no_data);
        EXPECT_EQ(store.at(45.25, 7.25), TileStore::no_data);
        const std::string line = fault.line;
        const std::string path = dir.str() + "/" + fault.file; // as the store joins it
        const std::string expected =
            line == "read"
                ? read_line(path)
                : size_line(path, line == "size:more" ? "more than 25934402" : line.substr(5));
        EXPECT_EQ(store.warnings(), expected + tile_warning);
        EXPECT_EQ(store.store().statistics().resident_tiles, 0u);
    }
}

#ifndef _WIN32

// In place of an archive, a FIFO or a directory is no tile: the tile warning
// alone, and no hang.
TEST(ArchiveTest, ArchiveThatIsNotAFileIsRefused)
{
    TempDir dir;
    ASSERT_EQ(mkfifo((dir.path() / "N45E007.hgt.gz").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "N46E007.hgt.zip");
    const ChildOutcome outcome = run_in_child(
        [&] {
            Store store(dir);
            const bool refused = store.at(45.5, 7.5) == TileStore::no_data &&
                                 store.at(46.5, 7.5) == TileStore::no_data;
            return refused &&
                           store.warnings() ==
                               tile_warning +
                                   "Warning: Tile file for N46E007.hgt not found or is invalid.\n"
                       ? 0
                       : 1;
        },
        20);
    EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
}

#endif

// An archive is loaded whole even while the budget is full: it cannot be
// read in place. The budget still bounds what is kept.
TEST(ArchiveTest, ArchiveIsLoadedWholeEvenWhenTheBudgetIsFull)
{
    TempDir dir;
    write_tile(dir.path() / "N45E007.hgt", pattern_tile(0));
    write_gzip(dir.path() / "N45E008.hgt.gz", tile_data(1));
    TileStore store(dir.str(), 0);
    // Enough points to pay for loading the plain tile, which fills the budget.
    const auto points = static_cast<std::size_t>(TileStore::Settings{}.reads_per_load);
    std::vector<double> lats(points, 45.5);
    std::vector<double> lons(points, 7.5);
    std::vector<double> out(lats.size());
    store.get_elevations(lats.data(), lons.data(), out.data(), out.size());
    EXPECT_EQ(out.back(), pattern_sample(1800, 1800, 0));
    EXPECT_EQ(store.get_elevation(45.5, 8.5), pattern_sample(1800, 1800, 1));
    EXPECT_EQ(store.get_elevation(45.5, 8.25), pattern_sample(1800, 900, 1));
    const TileStore::Statistics statistics = store.statistics();
    EXPECT_EQ(statistics.loads, 2u);
    EXPECT_EQ(statistics.sample_reads, 0u);
    EXPECT_EQ(statistics.resident_tiles, 1u);
}

} // namespace
