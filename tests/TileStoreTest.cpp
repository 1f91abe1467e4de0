#include "TileMaker.h"

#include <varnquery/ElevationReader.h>
#include <varnquery/TileStore.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using varnquery::ElevationReader;
using varnquery::TileStore;
using namespace varnquery::test_support;

constexpr std::size_t one_tile = static_cast<std::size_t>(tile_bytes);

// Collects the store's warnings.
struct Warnings {
    std::mutex mutex;
    std::vector<std::string> received;
    TileStore::WarningHandler handler()
    {
        return [this](const std::string& lines) {
            const std::lock_guard<std::mutex> lock(mutex);
            received.push_back(lines);
        };
    }
};

// Four tiles in a row along the equator, each with samples of its own (tile
// number = longitude), a tile with planted special values, one of the wrong
// size and one missing (N00E006).
class StoreTiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<TempDir>();
        for (int lon = 0; lon < 4; ++lon) {
            write_tile(dir_->path() / ("N00E00" + std::to_string(lon) + ".hgt"), pattern_tile(lon));
        }
        TileSamples special = pattern_tile(4);
        set_sample(special, 1800, 1800, -32768);
        set_sample(special, 1800, 1801, -999);
        set_sample(special, 1800, 1802, -32767);
        write_tile(dir_->path() / "N00E004.hgt", special);
        write_file_of_size(dir_->path() / "N00E005.hgt", tile_bytes + 2);
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> StoreTiles::dir_;

// Points over the tiles above and beyond them: random ones, exact halfway
// products, edges, and coordinates out of range.
std::vector<std::pair<double, double>> test_points()
{
    std::vector<std::pair<double, double>> points = {
        {0.5, 4.5},
        {0.5, 4.5 + 1 / 3600.0},
        {0.5, 4.5 + 2 / 3600.0}, // void, -999, -32767
        {0.00625, 0.5},
        {0.5, 0.00375},
        {0.15125, 1.15125},
        {0.0, 3.99999},
        {0.99999, 2.0},
        {0.5, 5.5},
        {0.5, 6.5},
        {90.0, 1.0},
        {-90.5, 1.0},
        {0.5, 180.0},
        {std::nan(""), 1.0},
        {0.5, -1e-300},
    };
    std::mt19937_64 random(12345);
    std::uniform_real_distribution<double> lat(-0.2, 1.2);
    std::uniform_real_distribution<double> lon(-0.2, 6.9);
    for (int i = 0; i < 20000; ++i) {
        points.emplace_back(lat(random), lon(random));
    }
    return points;
}

TEST_F(StoreTiles, AnswersAsElevationReaderDoes)
{
    const auto points = test_points();
    std::ostringstream reader_warnings;
    std::streambuf* saved = std::cerr.rdbuf(reader_warnings.rdbuf());
    ElevationReader reader(dir_->str());
    std::vector<double> expected;
    for (const auto& [lat, lon] : points) {
        expected.push_back(reader.get_elevation(lat, lon));
    }
    std::cerr.rdbuf(saved);

    Warnings warnings;
    TileStore store(dir_->str(), TileStore::default_budget_bytes, warnings.handler());
    std::vector<double> lats;
    std::vector<double> lons;
    for (std::size_t i = 0; i < points.size(); ++i) {
        ASSERT_EQ(store.get_elevation(points[i].first, points[i].second), expected[i])
            << points[i].first << ", " << points[i].second;
        lats.push_back(points[i].first);
        lons.push_back(points[i].second);
    }
    std::vector<double> bulk(points.size());
    store.get_elevations(lats.data(), lons.data(), bulk.data(), points.size());
    EXPECT_EQ(bulk, expected);

    // The same texts as the reader's, but once per tile rather than once per point.
    const std::string size_warning =
        "Warning: Invalid file size for " + dir_->str() +
        "/N00E005.hgt. Expected 25934402 bytes, but got 25934404 bytes.\n"
        "Warning: Tile file for N00E005.hgt not found or is invalid.\n";
    std::vector<std::string> received = warnings.received;
    std::sort(received.begin(), received.end());
    EXPECT_EQ(std::adjacent_find(received.begin(), received.end()), received.end());
    EXPECT_EQ(std::count(received.begin(), received.end(), size_warning), 1);
    for (const std::string& lines : received) {
        EXPECT_NE(reader_warnings.str().find(lines), std::string::npos) << lines;
    }
    EXPECT_EQ(store.statistics().failures, received.size());
    EXPECT_GE(received.size(), 2u);
}

TEST_F(StoreTiles, MissingValueStandsForEveryNoDataCase)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double lats[] = {0.5, 0.5, 0.5, 0.5, 0.5, 91.0, nan};
    const double lons[] = {4.5, 4.5 + 1 / 3600.0, 4.5 + 2 / 3600.0, 5.5, 6.5, 1.0, 1.0};
    double out[7];
    Warnings warnings;
    TileStore store(dir_->str(), TileStore::default_budget_bytes, warnings.handler());
    store.get_elevations(lats, lons, out, 7, nan);
    EXPECT_TRUE(std::isnan(out[0])) << "void";
    EXPECT_TRUE(std::isnan(out[1])) << "stored -999";
    EXPECT_EQ(out[2], -32767.0);
    for (int i = 3; i < 7; ++i) {
        EXPECT_TRUE(std::isnan(out[i])) << i;
    }
}

// Four tiles round robin through a budget of two: every visit misses, the
// least recently used tile goes, and no more than two are ever kept.
TEST_F(StoreTiles, BudgetBoundsTheTilesKept)
{
    TileStore store(dir_->str(), 2 * one_tile);
    for (int round = 0; round < 3; ++round) {
        for (int lon = 0; lon < 4; ++lon) {
            ASSERT_EQ(store.get_elevation(0.25, lon + 0.75), pattern_sample(2700, 2700, lon));
            EXPECT_LE(store.statistics().resident_tiles, 2u);
        }
    }
    TileStore::Statistics statistics = store.statistics();
    EXPECT_EQ(statistics.loads, 12u);
    EXPECT_EQ(statistics.evictions, 10u);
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

TEST_F(StoreTiles, BudgetBelowOneTileStillServes)
{
    TileStore store(dir_->str(), 0);
    EXPECT_EQ(store.get_elevation(0.5, 1.5), pattern_sample(1800, 1800, 1));
    EXPECT_EQ(store.get_elevation(0.5, 2.5), pattern_sample(1800, 1800, 2));
    EXPECT_EQ(store.statistics().resident_tiles, 1u);
}

// Threads that all want the same tiles at once: every answer right, and
// each tile read from disk once.
TEST_F(StoreTiles, ThreadsShareEachLoad)
{
    Warnings warnings;
    TileStore store(dir_->str(), TileStore::default_budget_bytes, warnings.handler());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&store, &wrong, t] {
            std::vector<double> lats;
            std::vector<double> lons;
            std::vector<int> tiles;
            for (int i = 0; i < 4000; ++i) {
                const int lon = (i + t) % 6;
                lats.push_back(0.25 + (i % 7) / 3600.0);
                lons.push_back(lon + 0.75);
                tiles.push_back(lon);
            }
            std::vector<double> out(lats.size());
            store.get_elevations(lats.data(), lons.data(), out.data(), out.size());
            for (std::size_t i = 0; i < out.size(); ++i) {
                const double expected =
                    tiles[i] >= 5 ? TileStore::no_data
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
    EXPECT_EQ(statistics.loads, 5u);
    EXPECT_EQ(statistics.evictions, 0u);
    EXPECT_EQ(warnings.received.size(), 1u); // N00E005, of the wrong size
}

#if defined(__linux__) && !VARNQUERY_TEST_UNDER_ASAN

// With room for about two tiles in the address space and a budget of many,
// a load that finds no memory drops tiles and tries again instead of failing.
TEST_F(StoreTiles, LoadWithoutMemoryDropsTilesAndRetries)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TileStore store(dir_->str());
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = static_cast<rlim_t>(mapped_bytes() + 2 * one_tile + (8u << 20));
        setrlimit(RLIMIT_AS, &limit);
        for (int round = 0; round < 3; ++round) {
            for (int lon = 0; lon < 4; ++lon) {
                if (store.get_elevation(0.5, lon + 0.5) != pattern_sample(1800, 1800, lon)) {
                    _exit(1);
                }
            }
        }
        _exit(store.statistics().evictions > 0 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

#endif

} // namespace
