#include "Archives.h"
#include "Isolation.h"
#include "TileMaker.h"

#include <varnquery/ElevationReader.h>
#include <varnquery/TileStore.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using varnquery::ElevationReader;
using varnquery::LookupOptions;
using varnquery::MetProblem;
using varnquery::TileProblem;
using varnquery::TileStore;
using namespace varnquery::test_support;
namespace fs = std::filesystem;

constexpr std::size_t one_tile = static_cast<std::size_t>(tile_bytes);
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Collects the problems given to a store's warning handler.
struct Warnings {
    std::mutex mutex;
    std::vector<TileProblem> received;
    TileStore::WarningHandler handler()
    {
        return [this](const TileProblem& problem) {
            const std::lock_guard<std::mutex> lock(mutex);
            received.push_back(problem);
        };
    }
    std::size_t count()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }
};

TileStore::Settings settings(std::size_t budget, Warnings* warnings = nullptr)
{
    TileStore::Settings s;
    s.budget_bytes = budget;
    if (warnings != nullptr) {
        s.on_warning = warnings->handler();
    }
    return s;
}

// Lets threads start together.
class StartLine {
public:
    explicit StartLine(int waiting) : waiting_(waiting) {}
    void arrive_and_wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0) {
            ready_.notify_all();
        }
        ready_.wait(lock, [this] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    int waiting_;
};

std::string tile_name(int lat, int lon)
{
    char name[32];
    std::snprintf(name, sizeof name, "%c%02d%c%03d", lat < 0 ? 'S' : 'N', std::abs(lat),
                  lon < 0 ? 'W' : 'E', std::abs(lon));
    return name;
}

// Tiles N00E000 to N00E011 along the equator, each with samples of its own
// (tile number = longitude); N00E012 with planted special values; N00E013
// of the wrong size; N00E014 missing.
class StoreTiles : public ::testing::Test {
protected:
    static constexpr int pattern_tiles = 12;
    static constexpr int special_tile = 12;
    static constexpr int wrong_size_tile = 13; // and N00E014 is missing

    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<TempDir>();
        for (int lon = 0; lon < pattern_tiles; ++lon) {
            write_tile(path_of(lon), pattern_tile(lon));
        }
        TileSamples special = pattern_tile(special_tile);
        set_sample(special, 1800, 1800, -32768);
        set_sample(special, 1800, 1801, -999);
        set_sample(special, 1800, 1802, -32767);
        write_tile(path_of(special_tile), special);
        write_file_of_size(path_of(wrong_size_tile), tile_bytes + 2);
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static fs::path path_of(int lon) { return dir_->path() / (tile_name(0, lon) + ".hgt"); }

    static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> StoreTiles::dir_;

// Points over the tiles above and beyond them, in no order: random ones,
// exact halfway products, edges, and coordinates out of range.
std::vector<std::pair<double, double>> test_points(int count)
{
    std::vector<std::pair<double, double>> points = {
        {0.5, 12.5},
        {0.5, 12.5 + 1 / 3600.0},
        {0.5, 12.5 + 2 / 3600.0}, // void, -999, -32767
        {0.00625, 0.5},
        {0.5, 0.00375},
        {0.15125, 1.15125},
        {0.0, 3.99999},
        {0.99999, 2.0},
        {0.5, 13.5},
        {0.5, 14.5},
        {90.0, 1.0},
        {-90.5, 1.0},
        {0.5, 180.0},
        {nan, 1.0},
        {0.5, -1e-300},
    };
    std::mt19937_64 random(12345);
    std::uniform_real_distribution<double> lat(-0.2, 1.2);
    std::uniform_real_distribution<double> lon(-0.2, 14.9);
    for (int i = 0; i < count; ++i) {
        points.emplace_back(lat(random), lon(random));
    }
    return points;
}

std::vector<double> reader_answers(const std::string& dir,
                                   const std::vector<std::pair<double, double>>& points,
                                   std::string* warnings = nullptr)
{
    StderrCapture captured;
    ElevationReader reader(dir);
    std::vector<double> expected;
    for (const auto& [lat, lon] : points) {
        expected.push_back(reader.get_elevation(lat, lon));
    }
    if (warnings != nullptr) {
        *warnings = captured.text();
    }
    return expected;
}

struct BudgetCase {
    const char* name;
    std::size_t budget_bytes;
    std::uint64_t reads_per_load;
};

// Whatever the store chooses, whole loads or reads in place, grouped or
// not, every answer is the one-point reader's.
TEST_F(StoreTiles, AnswersAsElevationReaderDoesOnEveryPath)
{
    const auto points = test_points(20000);
    std::string reader_warnings;
    const std::vector<double> expected = reader_answers(dir_->str(), points, &reader_warnings);
    std::vector<double> lats;
    std::vector<double> lons;
    for (const auto& [lat, lon] : points) {
        lats.push_back(lat);
        lons.push_back(lon);
    }
    const BudgetCase cases[] = {
        {"EveryTileKept", TileStore::default_budget_bytes, 1},
        {"EveryTileReadInPlace", 0, 1u << 30},
        {"ThreeTilesKeptSomeLoadedLater", 3 * one_tile, 1000},
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        Warnings warnings;
        TileStore::Settings s = settings(c.budget_bytes, &warnings);
        s.reads_per_load = c.reads_per_load;
        TileStore store(dir_->str(), s);
        std::vector<double> bulk(points.size());
        store.get_elevations(lats.data(), lons.data(), bulk.data(), points.size());
        EXPECT_EQ(bulk, expected);
        for (std::size_t i = 0; i < 200; ++i) {
            ASSERT_EQ(store.get_elevation(lats[i], lons[i]), expected[i])
                << lats[i] << ", " << lons[i];
        }
        // The reader's texts, once per tile rather than once per point.
        std::vector<std::string> tiles;
        for (const TileProblem& problem : warnings.received) {
            EXPECT_NE(reader_warnings.find(varnquery::warning_lines(problem)), std::string::npos)
                << varnquery::warning_lines(problem);
            tiles.push_back(problem.tile);
        }
        std::sort(tiles.begin(), tiles.end());
        EXPECT_EQ(std::adjacent_find(tiles.begin(), tiles.end()), tiles.end());
        EXPECT_EQ(std::count(tiles.begin(), tiles.end(), "N00E013"), 1);
        EXPECT_GT(tiles.size(), 10u); // the points reach past the tiles that exist
    }
}

// Points over tiles that are all in memory take another path than those
// over tiles to be found: the same answers, long calls and short ones.
TEST_F(StoreTiles, TilesInMemoryAnswerAsElevationReaderDoes)
{
    std::vector<std::pair<double, double>> points;
    std::mt19937_64 random(99);
    std::uniform_real_distribution<double> lat(0.0, 1.0);
    std::uniform_real_distribution<double> lon(0.0, 4.0);
    for (int i = 0; i < 20000; ++i) {
        points.emplace_back(lat(random), lon(random));
        if (i % 97 == 0) {
            points.emplace_back(91.0, 1.0);
            points.emplace_back(nan, 1.0);
            points.emplace_back(0.5, 12.5 + (i % 3) / 3600.0); // void, -999, -32767
        }
    }
    const std::vector<double> expected = reader_answers(dir_->str(), points);
    std::vector<double> lats;
    std::vector<double> lons;
    for (const auto& [a, b] : points) {
        lats.push_back(a);
        lons.push_back(b);
    }
    TileStore::Settings s = settings(TileStore::default_budget_bytes);
    s.on_warning = [](const TileProblem&) {};
    s.reads_per_load = 1; // one point loads its tile
    TileStore store(dir_->str(), s);
    for (const double lon_of_tile : {0.5, 1.5, 2.5, 3.5, 12.5}) {
        (void)store.get_elevation(0.5, lon_of_tile);
    }
    for (const std::size_t call : {points.size(), std::size_t{1000}}) {
        SCOPED_TRACE(call);
        std::vector<double> out(points.size());
        for (std::size_t first = 0; first < points.size(); first += call) {
            const std::size_t count = std::min(call, points.size() - first);
            store.get_elevations(lats.data() + first, lons.data() + first, out.data() + first,
                                 count);
        }
        EXPECT_EQ(out, expected);
    }
    EXPECT_EQ(store.statistics().loads, 5u);
}

// Several directories in one store: each lookup reads its own dataset's
// tiles, and one budget holds them all.
TEST(TileStoreTest, DatasetsShareOneBudget)
{
    TempDir first;
    TempDir second;
    write_tile(first.path() / "N45E007.hgt", pattern_tile(1));
    write_tile(second.path() / "N45E007.hgt", pattern_tile(2));
    write_tile(second.path() / "N45E008.hgt", pattern_tile(3));
    TileStore::Settings s = settings(one_tile);
    s.reads_per_load = 1;
    s.on_warning = [](const TileProblem&) {};
    TileStore store({first.str(), second.str()}, s);
    const double lat = 45.5;
    double out = 0.0;
    LookupOptions options;
    for (const auto& [dataset, lon, expected] :
         {std::tuple{0u, 7.5, pattern_sample(1800, 1800, 1)},
          std::tuple{1u, 7.5, pattern_sample(1800, 1800, 2)},
          std::tuple{1u, 8.5, pattern_sample(1800, 1800, 3)},
          std::tuple{0u, 8.5, std::int16_t{-999}},
          std::tuple{0u, 7.5, pattern_sample(1800, 1800, 1)}}) {
        options.dataset = dataset;
        store.get_elevations(&lat, &lon, &out, 1, options);
        EXPECT_EQ(out, expected) << dataset << " " << lon;
        EXPECT_EQ(store.statistics().resident_tiles, 1u);
    }
    EXPECT_EQ(store.statistics().loads, 4u);
    options.dataset = 2;
    EXPECT_THROW(store.get_elevations(&lat, &lat, &out, 1, options), std::out_of_range);
    EXPECT_THROW(TileStore(std::vector<std::string>{}, s), std::invalid_argument);
}

TEST_F(StoreTiles, MissingValueStandsForEveryNoDataCase)
{
    const double lats[] = {0.5, 0.5, 0.5, 0.5, 0.5, 91.0, nan};
    const double lons[] = {12.5, 12.5 + 1 / 3600.0, 12.5 + 2 / 3600.0, 13.5, 14.5, 1.0, 1.0};
    double out[7];
    Warnings warnings;
    TileStore store(dir_->str(), settings(TileStore::default_budget_bytes, &warnings));
    LookupOptions options;
    options.missing = nan;
    store.get_elevations(lats, lons, out, 7, options);
    EXPECT_TRUE(std::isnan(out[0])) << "void";
    EXPECT_TRUE(std::isnan(out[1])) << "stored -999";
    EXPECT_EQ(out[2], -32767.0);
    for (int i = 3; i < 7; ++i) {
        EXPECT_TRUE(std::isnan(out[i])) << i;
    }
}

// Four tiles round robin through a budget of two, each call with enough
// points to pay for a load: every visit misses, the least recently used
// tile goes, and no more than two are ever kept.
TEST_F(StoreTiles, BudgetBoundsTheTilesKept)
{
    TileStore::Settings s = settings(2 * one_tile);
    s.reads_per_load = 1;
    TileStore store(dir_->str(), s);
    for (int round = 0; round < 3; ++round) {
        for (int lon = 0; lon < 4; ++lon) {
            ASSERT_EQ(store.get_elevation(0.25, lon + 0.75), pattern_sample(2700, 2700, lon));
            EXPECT_LE(store.statistics().resident_tiles, 2u);
        }
    }
    TileStore::Statistics statistics = store.statistics();
    EXPECT_EQ(statistics.loads, 12u);
    EXPECT_EQ(statistics.evictions, 10u);
    EXPECT_EQ(statistics.sample_reads, 0u);
    EXPECT_EQ(statistics.resident_bytes, 2 * one_tile);

    // Tile 3 was used last and tile 2 before it: both are kept, and using tile
    // 2 makes tile 3 the one to go when tile 0 comes in.
    ASSERT_EQ(store.get_elevation(0.5, 3.5), pattern_sample(1800, 1800, 3));
    ASSERT_EQ(store.get_elevation(0.5, 2.5), pattern_sample(1800, 1800, 2));
    ASSERT_EQ(store.get_elevation(0.5, 0.5), pattern_sample(1800, 1800, 0));
    ASSERT_EQ(store.get_elevation(0.5, 2.25), pattern_sample(1800, 900, 2));
    statistics = store.statistics();
    EXPECT_EQ(statistics.loads, 13u);
    EXPECT_EQ(statistics.evictions, 11u);
}

// A tile with few points is read in place; its reads add up across calls,
// and the call that takes them to the price of a load loads it instead,
// dropping the oldest tile when the budget is full.
TEST_F(StoreTiles, FewPointsAreReadInPlaceUntilTheyPayForALoad)
{
    TileStore::Settings s = settings(one_tile);
    s.reads_per_load = 100;
    TileStore store(dir_->str(), s);
    {
        // Enough points to pay for a load at once: tile 0 fills the budget.
        std::vector<double> lats(100, 0.5);
        std::vector<double> lons(100, 0.5);
        std::vector<double> out(100);
        store.get_elevations(lats.data(), lons.data(), out.data(), out.size());
        ASSERT_EQ(out[99], pattern_sample(1800, 1800, 0));
        ASSERT_EQ(store.statistics().loads, 1u);
    }

    std::vector<double> lats;
    std::vector<double> lons;
    for (int i = 0; i < 99; ++i) {
        lats.push_back(0.5 - i / 3600.0);
        lons.push_back(1.5);
    }
    std::vector<double> out(lats.size());
    store.get_elevations(lats.data(), lons.data(), out.data(), 60);
    TileStore::Statistics statistics = store.statistics();
    EXPECT_EQ(statistics.loads, 1u);
    EXPECT_EQ(statistics.sample_reads, 60u);
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(out[static_cast<std::size_t>(i)], pattern_sample(1800 + i, 1800, 1)) << i;
    }
    // Each opening counts as four reads: 64 + 35 = 99, still below the price of 100.
    store.get_elevations(lats.data(), lons.data(), out.data(), 31);
    EXPECT_EQ(store.statistics().sample_reads, 91u);
    EXPECT_EQ(store.statistics().loads, 1u);
    // One more point crosses it: this call loads tile 1 whole.
    store.get_elevations(lats.data(), lons.data(), out.data(), 2);
    statistics = store.statistics();
    EXPECT_EQ(statistics.sample_reads, 91u);
    EXPECT_EQ(statistics.loads, 2u);
    EXPECT_EQ(statistics.evictions, 1u);
    EXPECT_EQ(statistics.resident_tiles, 1u);
    EXPECT_EQ(out[0], pattern_sample(1800, 1800, 1));
    EXPECT_EQ(out[1], pattern_sample(1801, 1800, 1));

    // A block whose points in one tile pay for a load at once loads it.
    std::vector<double> many_lats(150, 0.25);
    std::vector<double> many_lons(150, 2.25);
    std::vector<double> many(150);
    store.get_elevations(many_lats.data(), many_lons.data(), many.data(), many.size());
    EXPECT_EQ(store.statistics().loads, 3u);
    EXPECT_EQ(store.statistics().sample_reads, 91u);
    EXPECT_EQ(many[149], pattern_sample(2700, 900, 2));
}

// Room in the budget changes nothing: a load costs the same whether or not
// another tile must go for it, so a few points over many tiles load none,
// in short calls and in long ones.
TEST_F(StoreTiles, FewPointsOverManyTilesLoadNothingWhileTheBudgetHasRoom)
{
    for (const int per_tile : {20, 400}) { // 240 points in all, and 4,800: more than a block
        SCOPED_TRACE(per_tile);
        TileStore store(dir_->str(), settings(TileStore::default_budget_bytes));
        std::vector<double> lats;
        std::vector<double> lons;
        std::vector<double> expected;
        for (int i = 0; i < per_tile * pattern_tiles; ++i) {
            const int lon = i % pattern_tiles;
            const int row = 100 + i / pattern_tiles;
            lats.push_back((tile_side - 1 - row) / 3600.0);
            lons.push_back(lon + 0.5);
            expected.push_back(pattern_sample(row, 1800, lon));
        }
        std::vector<double> out(lats.size());
        store.get_elevations(lats.data(), lons.data(), out.data(), out.size());
        EXPECT_EQ(out, expected);
        const TileStore::Statistics statistics = store.statistics();
        EXPECT_EQ(statistics.loads, 0u);
        EXPECT_EQ(statistics.sample_reads, lats.size());
        EXPECT_EQ(statistics.peak_resident_tiles, 0u);
    }
}

// A call's demand for a tile is all its points there, not one block's: a
// long call whose every block alone would be read in place loads the tile.
TEST_F(StoreTiles, LongCallLoadsATileItsBlocksAloneWouldReadInPlace)
{
    TileStore::Settings s = settings(one_tile);
    s.reads_per_load = 5000; // more than a block of 4,096 points
    TileStore store(dir_->str(), s);
    std::vector<double> lats;
    std::vector<double> lons;
    for (int i = 0; i < 12000; ++i) {
        lats.push_back(0.5 - (i % 100) / 3600.0);
        lons.push_back(1.5);
    }
    std::vector<double> out(lats.size());
    store.get_elevations(lats.data(), lons.data(), out.data(), out.size());
    EXPECT_EQ(store.statistics().sample_reads, 0u);
    EXPECT_EQ(store.statistics().loads, 1u);
    EXPECT_EQ(out[1], pattern_sample(1801, 1800, 1));
    EXPECT_EQ(out[11999], pattern_sample(1899, 1800, 1));
}

TEST_F(StoreTiles, BudgetBelowOneTileStillServes)
{
    TileStore::Settings s = settings(0);
    s.reads_per_load = 1;
    TileStore store(dir_->str(), s);
    EXPECT_EQ(store.get_elevation(0.5, 1.5), pattern_sample(1800, 1800, 1));
    EXPECT_EQ(store.get_elevation(0.5, 2.5), pattern_sample(1800, 1800, 2));
    EXPECT_EQ(store.statistics().resident_tiles, 1u);
}

// Threads that all want the same tiles at once: every answer right, and
// each tile read from disk once.
TEST_F(StoreTiles, ThreadsShareEachLoad)
{
    Warnings warnings;
    TileStore::Settings s = settings(TileStore::default_budget_bytes, &warnings);
    s.reads_per_load = 1; // every tile is loaded
    TileStore store(dir_->str(), s);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&store, &wrong, t] {
            std::vector<double> lats;
            std::vector<double> lons;
            std::vector<int> tiles;
            for (int i = 0; i < 4000; ++i) {
                const int lon = (i + t) % 6 + 9; // 9 to 14
                lats.push_back(0.25 + (i % 7) / 3600.0);
                lons.push_back(lon + 0.75);
                tiles.push_back(lon);
            }
            std::vector<double> out(lats.size());
            store.get_elevations(lats.data(), lons.data(), out.data(), out.size());
            for (std::size_t i = 0; i < out.size(); ++i) {
                const double expected =
                    tiles[i] >= 13 ? TileStore::no_data
                                   : pattern_sample(2700 - static_cast<int>(i % 7), 2700, tiles[i]);
                if (out[i] != expected || store.get_elevation(lats[i], lons[i]) != expected) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    const TileStore::Statistics statistics = store.statistics();
    EXPECT_EQ(statistics.loads, 4u);
    EXPECT_EQ(statistics.evictions, 0u);
    EXPECT_EQ(warnings.count(), 2u); // N00E013 of the wrong size, N00E014 missing
}

// Loads that ran side by side leave no more than the budget once they are
// done: the store trims after each load, not only before it.
TEST_F(StoreTiles, ConcurrentFirstLoadsLeaveNoMoreThanTheBudget)
{
    constexpr int threads_count = pattern_tiles;
    TileStore::Settings s = settings(0);
    s.reads_per_load = 1; // every call pays for a load: they all load
    TileStore store(dir_->str(), s);
    StartLine start(threads_count);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            if (store.get_elevation(0.5, t + 0.5) != pattern_sample(1800, 1800, t)) {
                ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(store.statistics().loads, static_cast<std::uint64_t>(threads_count));
    EXPECT_EQ(store.statistics().resident_tiles, 1u);
}

// Threads loading at once each count the tile they bring in: the tiles held,
// kept or being read in, never pass the budget.
TEST_F(StoreTiles, PeakResidentTilesStayWithinTheBudgetWhileThreadsLoad)
{
    constexpr int threads_count = 3;
    TileStore::Settings s = settings(3 * one_tile);
    s.reads_per_load = 1; // every tile not kept is loaded
    TileStore store(dir_->str(), s);
    StartLine start(threads_count);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < 2 * pattern_tiles; ++i) {
                const int lon = (i * (t + 1) + 4 * t) % pattern_tiles;
                if (store.get_elevation(0.5, lon + 0.5) != pattern_sample(1800, 1800, lon)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    const TileStore::Statistics statistics = store.statistics();
    EXPECT_GT(statistics.evictions, 0u);
    EXPECT_EQ(statistics.peak_resident_tiles, 3u);
}

// Lookups keep each tile they read from alive: readers go through long
// calls on a few tiles while other threads load one tile after another,
// each load pushing out a tile a reader may be reading, and every answer is
// still the tile's own sample. Under AddressSanitizer a read of a dropped
// tile is caught where it happens; elsewhere its memory is unmapped.
TEST_F(StoreTiles, TileInUseIsNeverEvicted)
{
    constexpr int readers = 4;
    constexpr int loaders = 4;
    TileStore::Settings s = settings(2 * one_tile);
    s.reads_per_load = 1; // every tile not kept is loaded, pushing out another
    TileStore store(dir_->str(), s);
    StartLine start(readers + loaders);
    std::atomic<int> reading{readers};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            // Away from the edges, so that cubic needs no neighbour.
            std::uniform_int_distribution<int> place(2, tile_side - 3);
            const varnquery::Interpolation kinds[] = {varnquery::Interpolation::nearest,
                                                      varnquery::Interpolation::bilinear,
                                                      varnquery::Interpolation::cubic};
            start.arrive_and_wait();
            for (int call = 0; call < 6; ++call) {
                // Two tiles (when both are kept, read through the table of
                // tiles) or one; tiles 0 to 5 are the readers' own.
                const int tiles = call % 2 == 0 ? 2 : 1;
                const int first = (t + call) % 5;
                std::vector<double> lats;
                std::vector<double> lons;
                std::vector<double> expected;
                for (int i = 0; i < 100000; ++i) {
                    const int lon = first + i % tiles;
                    const int row = place(random);
                    const int col = place(random);
                    lats.push_back((tile_side - 1 - row) / 3600.0);
                    lons.push_back(lon + col / 3600.0);
                    expected.push_back(pattern_sample(row, col, lon));
                }
                LookupOptions options;
                options.interpolation = kinds[(call / 2 + t) % 3];
                std::vector<double> out(lats.size());
                store.get_elevations(lats.data(), lons.data(), out.data(), out.size(), options);
                for (std::size_t i = 0; i < out.size(); ++i) {
                    // Interpolated values lie within 1e-12 of a sample.
                    if (!(std::abs(out[i] - expected[i]) < 1e-3)) {
                        ++wrong;
                    }
                }
            }
            --reading;
        });
    }
    for (int t = 0; t < loaders; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = t; reading > 0; ++i) {
                const int lon = 6 + i % 6; // tiles 6 to 11
                if (store.get_elevation(0.5, lon + 0.5) != pattern_sample(1800, 1800, lon)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(store.statistics().evictions, 0u);
}

TEST_F(StoreTiles, EachProblemReportedOnceToTheHandlerAndToEveryCallThatMeetsIt)
{
    Warnings warnings;
    TileStore store(dir_->str(), settings(TileStore::default_budget_bytes, &warnings));
    // Points 0 and 3 in the wrong-sized tile, 2 in the missing one, 1 good.
    const double lats[] = {0.5, 0.5, 0.5, 0.25};
    const double lons[] = {13.5, 1.5, 14.5, 13.25};
    double out[4];
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        std::vector<MetProblem> met;
        LookupOptions options;
        options.problems = &met;
        store.get_elevations(lats, lons, out, 4, options);
        ASSERT_EQ(met.size(), 2u);
        EXPECT_EQ(met[0].point, 0u);
        EXPECT_EQ(met[0].problem.tile, "N00E013");
        EXPECT_EQ(met[0].problem.kind, TileProblem::Kind::wrong_size);
        EXPECT_EQ(met[0].problem.size, static_cast<std::int64_t>(tile_bytes + 2));
        EXPECT_EQ(met[0].problem.path, dir_->str() + "/N00E013.hgt");
        EXPECT_EQ(met[1].point, 2u);
        EXPECT_EQ(met[1].problem.tile, "N00E014");
        EXPECT_EQ(met[1].problem.kind, TileProblem::Kind::missing);
        EXPECT_EQ(out[1], pattern_sample(1800, 1800, 1));
    }
    EXPECT_EQ(warnings.count(), 2u);
    EXPECT_EQ(store.statistics().failures, 2u);
}

// A tile remembered as unusable is looked at again after the interval,
// and loads once its file has been repaired; a warning comes again only for
// a problem that differs from the last.
TEST(TileStoreTest, RepairedTileIsPickedUp)
{
    TempDir dir;
    const fs::path tile = dir.path() / "N45E007.hgt";
    Warnings warnings;
    TileStore::Settings s = settings(TileStore::default_budget_bytes, &warnings);
    s.recheck_interval = std::chrono::milliseconds(0);
    s.reads_per_load = 1;
    TileStore store(dir.str(), s);
    EXPECT_EQ(store.get_elevation(45.5, 7.5), TileStore::no_data);
    EXPECT_EQ(store.get_elevation(45.5, 7.5), TileStore::no_data);
    EXPECT_EQ(warnings.count(), 1u);

    write_file_of_size(tile, 10);
    EXPECT_EQ(store.get_elevation(45.5, 7.5), TileStore::no_data);
    write_file_of_size(tile, 10); // rewritten as it was: the same problem
    EXPECT_EQ(store.get_elevation(45.5, 7.5), TileStore::no_data);
    write_file_of_size(tile, 12);
    EXPECT_EQ(store.get_elevation(45.5, 7.5), TileStore::no_data);
    ASSERT_EQ(warnings.count(), 3u);
    EXPECT_EQ(warnings.received[1].kind, TileProblem::Kind::wrong_size);
    EXPECT_EQ(warnings.received[1].size, 10);
    EXPECT_EQ(warnings.received[2].size, 12);

    write_tile(tile, pattern_tile(4));
    EXPECT_EQ(store.get_elevation(45.5, 7.5), pattern_sample(1800, 1800, 4));
    EXPECT_EQ(warnings.count(), 3u);
    EXPECT_EQ(store.statistics().loads, 1u);
}

TEST(TileStoreTest, UnusableTileIsRememberedUntilTheIntervalPasses)
{
    TempDir dir;
    TileStore::Settings s = settings(TileStore::default_budget_bytes);
    s.on_warning = [](const TileProblem&) {};
    s.recheck_interval = std::chrono::hours(1);
    TileStore store(dir.str(), s);
    EXPECT_EQ(store.get_elevation(45.5, 7.5), TileStore::no_data);
    write_tile(dir.path() / "N45E007.hgt", pattern_tile(4));
    EXPECT_EQ(store.get_elevation(45.5, 7.5), TileStore::no_data);
    EXPECT_EQ(store.statistics().failures, 1u);
}

#ifndef _WIN32

// A tile that turns into something else between a whole load and a read in
// place, either way round, gets its warning once, and a FIFO blocks neither
// kind of read.
TEST(TileStoreTest, TileChangedBetweenTheTwoKindsOfReadIsReportedOnce)
{
    struct Case {
        const char* name;
        bool fifo;
        bool whole_first;
    };
    const Case cases[] = {{"WrongSizeAfterWholeLoad", false, true},
                          {"FifoAfterWholeLoad", true, true},
                          {"WrongSizeAfterReadsInPlace", false, false},
                          {"FifoAfterReadsInPlace", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path changing = dir.path() / "N45E008.hgt";
        write_tile(dir.path() / "N45E007.hgt", pattern_tile(0));
        write_tile(changing, pattern_tile(1));
        Warnings warnings;
        TileStore::Settings s = settings(one_tile, &warnings);
        s.reads_per_load = 100;
        TileStore store(dir.str(), s);
        // Enough points in one call to pay for a load, or a single one.
        const auto ask = [&store](double lon, std::size_t points) {
            std::vector<double> lats(points, 45.5);
            std::vector<double> lons(points, lon);
            std::vector<double> out(points);
            store.get_elevations(lats.data(), lons.data(), out.data(), points);
            return out[0];
        };
        if (c.whole_first) {
            ASSERT_EQ(ask(8.5, 200), pattern_sample(1800, 1800, 1)); // loaded: there is room
            ASSERT_EQ(ask(7.5, 200), pattern_sample(1800, 1800, 0)); // loaded, tile 1 dropped
        } else {
            ASSERT_EQ(ask(7.5, 200), pattern_sample(1800, 1800, 0)); // loaded
            ASSERT_EQ(ask(8.5, 1), pattern_sample(1800, 1800, 1));   // read in place
            ASSERT_EQ(store.statistics().sample_reads, 1u);
        }
        fs::remove(changing);
        if (c.fifo) {
            ASSERT_EQ(mkfifo(changing.c_str(), 0600), 0);
        } else {
            write_file_of_size(changing, 100);
        }
        const ChildOutcome outcome = run_in_child(
            [&] {
                // After a whole load, now read in place; after reads in place, now loaded.
                const std::size_t points = c.whole_first ? 1 : 200;
                // Two lookups, each with its own effect on the store.
                const double first = ask(8.5, points);
                if (first != TileStore::no_data || ask(8.5, points) != TileStore::no_data) {
                    return 1;
                }
                const auto kind =
                    c.fifo ? TileProblem::Kind::not_a_file : TileProblem::Kind::wrong_size;
                return warnings.count() == 1 && warnings.received[0].kind == kind ? 0 : 2;
            },
            20);
        EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
    }
}

#endif

#if defined(__linux__) && !VARNQUERY_TEST_UNDER_ASAN

// The default budget, every tile asked for loaded whole.
TileStore::Settings loading_settings()
{
    TileStore::Settings s = settings(TileStore::default_budget_bytes);
    s.reads_per_load = 1;
    return s;
}

rlim_t address_space_for(std::size_t tiles)
{
    return static_cast<rlim_t>(mapped_bytes() + tiles * one_tile + (8u << 20));
}

// With room for about two tiles in the address space and a budget of many,
// a load that finds no memory drops tiles and tries again instead of failing.
TEST_F(StoreTiles, LoadWithoutMemoryDropsTilesAndRetries)
{
    const ChildOutcome outcome = run_in_child([] {
        TileStore store(dir_->str(), loading_settings());
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = address_space_for(2);
        setrlimit(RLIMIT_AS, &limit);
        for (int round = 0; round < 3; ++round) {
            for (int lon = 0; lon < 4; ++lon) {
                if (store.get_elevation(0.5, lon + 0.5) != pattern_sample(1800, 1800, lon)) {
                    return 1;
                }
            }
        }
        return store.statistics().evictions > 0 ? 0 : 2;
    });
    EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
}

// One bulk call over two tiles while memory holds one: the first tile is let
// go before the second loads, and both answer.
TEST_F(StoreTiles, TwoTilesInOneCallWhileMemoryIsShort)
{
    const ChildOutcome outcome = run_in_child([] {
        TileStore store(dir_->str(), loading_settings());
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = address_space_for(1);
        setrlimit(RLIMIT_AS, &limit);
        std::vector<double> lats;
        std::vector<double> lons;
        for (int i = 0; i < 1000; ++i) {
            lats.push_back(0.5);
            const int column = i / 2; // two points a column, one in each tile
            lons.push_back(i % 2 + 0.5 + column / 3600.0);
        }
        std::vector<double> out(lats.size());
        try {
            store.get_elevations(lats.data(), lons.data(), out.data(), out.size());
        } catch (const std::bad_alloc&) {
            return 3;
        }
        for (int i = 0; i < 1000; ++i) {
            if (out[static_cast<std::size_t>(i)] != pattern_sample(1800, 1800 + i / 2, i % 2)) {
                return 1;
            }
        }
        return 0;
    });
    EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
}

// A load that threw for want of memory is not remembered: once there is
// memory again, the tile loads.
TEST_F(StoreTiles, TileAskedForAgainAfterItsLoadFoundNoMemory)
{
    const ChildOutcome outcome = run_in_child([] {
        TileStore store(dir_->str(), loading_settings());
        rlimit saved{};
        getrlimit(RLIMIT_AS, &saved);
        rlimit tight = saved;
        tight.rlim_cur = address_space_for(0);
        setrlimit(RLIMIT_AS, &tight);
        try {
            (void)store.get_elevation(0.5, 3.5);
            return 1; // answered without memory for the tile
        } catch (const std::bad_alloc&) {
        }
        setrlimit(RLIMIT_AS, &saved);
        return store.get_elevation(0.5, 3.5) == pattern_sample(1800, 1800, 3) ? 0 : 2;
    });
    EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
}

// Out of file descriptors is a lack of resources, not the tile's fault: no
// data while it lasts, then the tile answers.
TEST_F(StoreTiles, RunningOutOfFileDescriptorsIsNotRemembered)
{
    const ChildOutcome outcome = run_in_child([] {
        std::vector<TileProblem::Kind> kinds;
        TileStore::Settings s = settings(TileStore::default_budget_bytes);
        s.on_warning = [&kinds](const TileProblem& problem) { kinds.push_back(problem.kind); };
        TileStore store(dir_->str(), s);
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        const int lowest_free = dup(0);
        close(lowest_free);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free); // no descriptor left
        setrlimit(RLIMIT_NOFILE, &tight);
        const double starved = store.get_elevation(0.5, 2.5);
        setrlimit(RLIMIT_NOFILE, &saved);
        if (starved != TileStore::no_data) {
            return 1;
        }
        if (store.get_elevation(0.5, 2.5) != pattern_sample(1800, 1800, 2)) {
            return 2;
        }
        return kinds == std::vector<TileProblem::Kind>{TileProblem::Kind::unavailable} ? 0 : 3;
    });
    EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
}

#endif

#ifndef _WIN32

// Many threads wait for one slow load; every one of them must wake when it
// ends, whether it succeeded or failed. A lost wake-up hangs a thread: the
// child is then killed after a few seconds instead of the suite's timeout.
TEST(TileStoreTest, EveryThreadWaitingForALoadWakes)
{
    TempDir dir;
    write_tile(dir.path() / "N45E007.hgt", pattern_tile(1));
    // A slow failure: the whole archive is inflated before its size is wrong.
    {
        std::vector<char> short_data = hgt_bytes(pattern_tile(2));
        short_data.resize(short_data.size() - 2);
        write_gzip(dir.path() / "N45E008.hgt.gz", short_data);
    }
    for (const double lon : {7.5, 8.5}) {
        SCOPED_TRACE(lon);
        const ChildOutcome outcome = run_in_child(
            [&] {
                for (int round = 0; round < 5; ++round) {
                    TileStore::Settings s = settings(TileStore::default_budget_bytes);
                    s.on_warning = [](const TileProblem&) {};
                    s.reads_per_load = 1; // the plain tile is loaded too
                    TileStore store(dir.str(), s);
                    constexpr int waiting = 16;
                    StartLine start(waiting);
                    std::atomic<int> answered{0};
                    std::vector<std::thread> threads;
                    for (int t = 0; t < waiting; ++t) {
                        threads.emplace_back([&] {
                            start.arrive_and_wait();
                            (void)store.get_elevation(45.5, lon);
                            ++answered;
                        });
                    }
                    for (std::thread& thread : threads) {
                        thread.join();
                    }
                    if (answered != waiting ||
                        store.statistics().loads + store.statistics().failures != 1) {
                        return 1;
                    }
                }
                return 0;
            },
            10);
        EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
    }
}

#endif

} // namespace
