// SRTM 3 arc-second tiles (1201 x 1201 samples) in the store: every name and
// compressed form, the nearest sample and the interpolations on their own
// grid, a directory that mixes them with 1 arc-second tiles, and the budget
// counted in bytes.

#include "Archives.h"
#include "TileMaker.h"

#include <varnquery/TileStore.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace varnquery::test_support;
using varnquery::Interpolation;
using varnquery::LookupOptions;
using varnquery::TileProblem;
using varnquery::TileStore;

constexpr int side = 1201;
constexpr std::size_t samples = static_cast<std::size_t>(side) * side;
constexpr std::size_t one_tile = static_cast<std::size_t>(tile_bytes); // 1 arc-second
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Tile number `tile`'s sample at (row, col): neighbours differ, tiles differ.
std::int16_t coarse_sample(int row, int col, int tile)
{
    return static_cast<std::int16_t>((row * side + col + tile * 1009) % 30011);
}

TileSamples coarse_tile(int tile)
{
    TileSamples out(samples);
    for (int row = 0; row < side; ++row) {
        for (int col = 0; col < side; ++col) {
            out[static_cast<std::size_t>(row) * side + static_cast<std::size_t>(col)] =
                coarse_sample(row, col, tile);
        }
    }
    return out;
}

// Tiles N10E010 to N10E015, one per form a tile is read in, each with
// samples of its own (tile number = longitude - 10).
class CoarseTiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<TempDir>();
        const std::filesystem::path& dir = dir_->path();
        write_tile(dir / "N10E010.hgt", coarse_tile(0));
        write_gzip(dir / "N10E011.hgt.gz", hgt_bytes(coarse_tile(1)));
        std::filesystem::create_directories(dir / "N10");
        write_gzip(dir / "N10" / "N10E012.hgt.gz", hgt_bytes(coarse_tile(2)));
        write_zip(dir / "N10E013.hgt.zip", {{"N10E013.hgt", hgt_bytes(coarse_tile(3))}});
        write_zip(dir / "N10E014.SRTMGL3.hgt.zip",
                  {{"N10E014.hgt", hgt_bytes(coarse_tile(4)), false}}); // stored
        write_zip(dir / "N10E015.SRTMGL3.hgt.zip", {{"N10E015.hgt", hgt_bytes(coarse_tile(5))}});
    }
    static void TearDownTestSuite() { dir_.reset(); }
    static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> CoarseTiles::dir_;

// Each point 0.1 to 0.4 of a spacing away from a sample: that sample is
// the nearest, whatever the rounding.
TEST_F(CoarseTiles, NearestSampleInEveryForm)
{
    std::mt19937_64 random(3);
    std::uniform_int_distribution<int> place(0, side - 1);
    std::uniform_real_distribution<double> off(0.1, 0.4);
    std::vector<double> lats;
    std::vector<double> lons;
    std::vector<double> expected;
    for (int i = 0; i < 6000; ++i) {
        const int tile = i % 6;
        const int row = place(random);
        const int col = place(random);
        const double row_off = row == side - 1 ? -off(random) : off(random);
        const double col_off = col == side - 1 ? -off(random) : off(random);
        lats.push_back(11.0 - (row + row_off) / 1200.0);
        lons.push_back(10 + tile + (col + col_off) / 1200.0);
        expected.push_back(coarse_sample(row, col, tile));
    }
    for (const std::uint64_t reads_per_load : {std::uint64_t{1}, std::uint64_t{1} << 30}) {
        SCOPED_TRACE(reads_per_load); // every tile loaded; the plain one read in place
        TileStore::Settings settings;
        settings.reads_per_load = reads_per_load;
        std::vector<TileProblem> warnings;
        settings.on_warning = [&warnings](const TileProblem& p) { warnings.push_back(p); };
        TileStore store(dir_->str(), settings);
        std::vector<double> out(lats.size());
        store.get_elevations(lats.data(), lons.data(), out.data(), out.size());
        EXPECT_EQ(out, expected);
        for (std::size_t i = 0; i < 12; ++i) {
            EXPECT_EQ(store.get_elevation(lats[i], lons[i]), expected[i]);
        }
        EXPECT_TRUE(warnings.empty());
        const TileStore::Statistics statistics = store.statistics();
        const std::size_t loaded = reads_per_load == 1 ? 6 : 5; // archives are always loaded
        EXPECT_EQ(statistics.loads, loaded);
        EXPECT_EQ(statistics.resident_bytes, loaded * samples * 2);
        EXPECT_EQ(statistics.sample_reads > 0, reads_per_load != 1);
    }
}

// A budget of one 1 arc-second tile holds eight 3 arc-second ones: the
// budget counts bytes, not tiles.
TEST_F(CoarseTiles, BudgetCountsBytes)
{
    TempDir dir;
    for (int lon = 0; lon < 9; ++lon) {
        write_tile(dir.path() / ("N10E00" + std::to_string(lon) + ".hgt"), coarse_tile(lon));
    }
    TileStore::Settings settings;
    settings.budget_bytes = one_tile;
    settings.reads_per_load = 1;
    TileStore store(dir.str(), settings);
    for (int lon = 0; lon < 8; ++lon) {
        ASSERT_EQ(store.get_elevation(10.5, lon + 0.5), coarse_sample(600, 600, lon));
    }
    EXPECT_EQ(store.statistics().resident_tiles, 8u);
    EXPECT_EQ(store.statistics().evictions, 0u);
    ASSERT_EQ(store.get_elevation(10.5, 8.5), coarse_sample(600, 600, 8));
    EXPECT_EQ(store.statistics().resident_tiles, 8u);
    EXPECT_EQ(store.statistics().evictions, 1u);
    EXPECT_EQ(store.statistics().peak_resident_tiles, 8u);
    EXPECT_EQ(store.statistics().resident_bytes, 8 * samples * 2);
}

// A plane on 3 arc-second tiles N20E020, N20E021 and N21E020, rising 2 a
// row southward and 1 a column eastward (in 3 arc-second samples from
// N20E020's north-west corner): bilinear and cubic give the plane, inside
// and across the edges, loaded or read in place.
TEST(ThreeArcSecondTest, InterpolationOnTheirOwnGrid)
{
    TempDir dir;
    const auto plane = [](double row, double col) { return 2.0 * row + col + 5000.0; };
    for (const auto& [lat, lon] : {std::pair{20, 20}, std::pair{20, 21}, std::pair{21, 20}}) {
        TileSamples tile(samples);
        for (int row = 0; row < side; ++row) {
            for (int col = 0; col < side; ++col) {
                tile[static_cast<std::size_t>(row) * side + static_cast<std::size_t>(col)] =
                    static_cast<std::int16_t>(
                        plane((20 - lat) * 1200 + row, (lon - 20) * 1200 + col));
            }
        }
        write_tile(dir.path() / ("N" + std::to_string(lat) + "E0" + std::to_string(lon) + ".hgt"),
                   tile);
    }
    struct Place {
        const char* name;
        double row;
        double col;
    };
    const Place places[] = {
        {"Inside", 300.25, 700.6},
        {"NearTheSouthEdge", 1198.7, 20.2},
        {"AcrossTheEastEdge", 600.3, 1199.4},
        {"AcrossTheNorthEdge", 0.3, 500.8},
        {"InTheEastTile", 200.2, 1500.7},
    };
    for (const std::uint64_t reads_per_load : {std::uint64_t{1}, std::uint64_t{1} << 30}) {
        SCOPED_TRACE(reads_per_load);
        TileStore::Settings settings;
        settings.reads_per_load = reads_per_load;
        TileStore store(dir.str(), settings);
        for (const Interpolation interpolation : {Interpolation::bilinear, Interpolation::cubic}) {
            for (const Place& place : places) {
                SCOPED_TRACE(place.name);
                const double lat = 21.0 - place.row / 1200.0;
                const double lon = 20.0 + place.col / 1200.0;
                if (interpolation == Interpolation::bilinear && place.row < 1) {
                    continue; // bilinear never leaves the tile; cubic's row -1 is north
                }
                EXPECT_NEAR(store.get_elevation(lat, lon, interpolation),
                            plane(place.row, place.col), 1e-6);
            }
        }
    }
}

// One directory, both spacings: each tile is read at its own, as its size
// tells. A window that would need samples of a neighbour of the other
// spacing gives no data, as a missing neighbour does, with no warning.
TEST(ThreeArcSecondTest, DirectoryMixingBothSpacings)
{
    TempDir dir;
    write_tile(dir.path() / "N30E030.hgt", pattern_tile(1)); // 1 arc-second
    write_tile(dir.path() / "N30E031.hgt", coarse_tile(2));  // 3 arc-seconds, east of it
    std::vector<TileProblem> warnings;
    TileStore::Settings settings;
    settings.on_warning = [&warnings](const TileProblem& p) { warnings.push_back(p); };
    for (const std::uint64_t reads_per_load : {std::uint64_t{1}, std::uint64_t{1} << 30}) {
        SCOPED_TRACE(reads_per_load);
        settings.reads_per_load = reads_per_load;
        TileStore store(dir.str(), settings);
        EXPECT_EQ(store.get_elevation(30.75, 30.25), pattern_sample(900, 900, 1));
        EXPECT_EQ(store.get_elevation(30.75, 31.25), coarse_sample(300, 300, 2));
        EXPECT_NEAR(
            store.get_elevation(30.5, 30.5 + 0.5 / 3600, Interpolation::cubic),
            -1 / 16.0 * pattern_sample(1800, 1799, 1) + 9 / 16.0 * pattern_sample(1800, 1800, 1) +
                9 / 16.0 * pattern_sample(1800, 1801, 1) - 1 / 16.0 * pattern_sample(1800, 1802, 1),
            1e-6);
        // Each side of the meridian 31, a cubic window reaching over it.
        LookupOptions options;
        options.missing = nan;
        options.interpolation = Interpolation::cubic;
        const double lats[] = {30.5 + 0.3 / 3600, 30.5 + 0.3 / 1200};
        const double lons[] = {31.0 - 0.5 / 3600, 31.0 + 0.5 / 1200};
        double out[2] = {0.0, 0.0};
        store.get_elevations(lats, lons, out, 2, options);
        EXPECT_TRUE(std::isnan(out[0])) << out[0];
        EXPECT_TRUE(std::isnan(out[1])) << out[1];
        // Bilinear stays in each tile: values on both sides.
        options.interpolation = Interpolation::bilinear;
        store.get_elevations(lats, lons, out, 2, options);
        EXPECT_FALSE(std::isnan(out[0]));
        EXPECT_FALSE(std::isnan(out[1]));
    }
    EXPECT_TRUE(warnings.empty());
}

} // namespace
