// Bilinear and cubic values, worked out by hand from the rules on tiles of
// constant samples with a few planted ones. Each tile has a base value of its
// own, so a sample taken from the wrong tile shows; where a tile meets its
// neighbour, the shared edge row or column holds the same value in both, as
// in real tiles, and the row or column behind it the neighbour's own base.
//
// Positions are in samples of N45E007 (row from its north edge, column from
// its west edge): latitude 46 - row / 3600, longitude 7 + col / 3600.
// Keys' weights (a = -0.5) halfway between samples: -1/16, 9/16, 9/16, -1/16.

#include "TileMaker.h"

#include <varnquery/TileStore.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace varnquery::test_support;
using varnquery::Interpolation;
using varnquery::LookupOptions;
using varnquery::MetProblem;
using varnquery::TileStore;

constexpr double no_data = std::numeric_limits<double>::quiet_NaN();

TileSamples constant_tile(std::int16_t value)
{
    return TileSamples(tile_samples, value);
}

void fill_row(TileSamples& samples, int row, std::int16_t value)
{
    for (int col = 0; col < tile_side; ++col) {
        set_sample(samples, row, col, value);
    }
}

void fill_col(TileSamples& samples, int col, std::int16_t value)
{
    for (int row = 0; row < tile_side; ++row) {
        set_sample(samples, row, col, value);
    }
}

class InterpolationTiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<TempDir>();
        // N45E007, base 100, with planted samples:
        //   rows 900-901, cols 900-901: 1000 2000 / 3000 5000
        //   (0, 1800) 1000 and (1, 1800) 2000, on the north edge
        //   (1800, 3599) 1000 and (1800, 3600) 3000, on the east edge
        //   (3600, 3599) 1000 and (3600, 3600) 2000, at the south-east corner
        //   voids at (1800, 1800) and (1801, 2700), a stored -999 at (2700, 2700)
        TileSamples home = constant_tile(100);
        set_sample(home, 900, 900, 1000);
        set_sample(home, 900, 901, 2000);
        set_sample(home, 901, 900, 3000);
        set_sample(home, 901, 901, 5000);
        set_sample(home, 0, 1800, 1000);
        set_sample(home, 1, 1800, 2000);
        set_sample(home, 1800, 3599, 1000);
        set_sample(home, 1800, 3600, 3000);
        set_sample(home, 3600, 3599, 1000);
        set_sample(home, 3600, 3600, 2000);
        set_sample(home, 1800, 1800, -32768);
        set_sample(home, 1801, 2700, -32768);
        set_sample(home, 2700, 2700, -999);
        write_tile(dir_->path() / "N45E007.hgt", home);

        // Neighbours: north 200, south 300, west 400, east 500, north-east
        // 600; each with the edge it shares with N45E007 at 100.
        TileSamples north = constant_tile(200);
        fill_row(north, 3600, 100);
        write_tile(dir_->path() / "N46E007.hgt", north);
        TileSamples south = constant_tile(300);
        fill_row(south, 0, 100);
        write_tile(dir_->path() / "N44E007.hgt", south);
        TileSamples west = constant_tile(400);
        fill_col(west, 3600, 100);
        write_tile(dir_->path() / "N45E006.hgt", west);
        TileSamples east = constant_tile(500);
        fill_col(east, 0, 100);
        write_tile(dir_->path() / "N45E008.hgt", east);
        TileSamples north_east = constant_tile(600);
        fill_row(north_east, 3600, 500); // shared with N45E008's north edge
        fill_col(north_east, 0, 200);    // shared with N46E007's east edge
        write_tile(dir_->path() / "N46E008.hgt", north_east);
        // N45E009, east of N45E008, is missing.

        // Across the antimeridian: N00W180, base 700, and west of it
        // N00E179, base 800, sharing the meridian at 700.
        write_tile(dir_->path() / "N00W180.hgt", constant_tile(700));
        TileSamples far_east = constant_tile(800);
        fill_col(far_east, 3600, 700);
        write_tile(dir_->path() / "N00E179.hgt", far_east);
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> InterpolationTiles::dir_;

double latitude_at(double row)
{
    return 46.0 - row / 3600.0;
}
double longitude_at(double col)
{
    return 7.0 + col / 3600.0;
}

struct Case {
    const char* name;
    Interpolation interpolation;
    double latitude;
    double longitude;
    double expected; // NaN: no data
    // On a sample given exactly (the products are whole numbers): the
    // value must be exact too. Elsewhere the coordinates are within
    // 1e-12 of the position, so the value is within 1e-6.
    bool exact;
};

const Case cases[] = {
    // Bilinear
    {"BilinearOnASample", Interpolation::bilinear, 45.75, 7.25, 1000, true},
    {"BilinearHalfwayBetweenFour", Interpolation::bilinear, latitude_at(900.5), longitude_at(900.5),
     (1000 + 2000 + 3000 + 5000) / 4.0, false},
    // Rows 0.75 / 0.25, columns 0.5 / 0.5: 0.75 * 1500 + 0.25 * 4000.
    {"BilinearQuarterRowHalfColumn", Interpolation::bilinear, latitude_at(900.25),
     longitude_at(900.5), 2125, false},
    // 0.75 * (0.75 * 1000 + 0.25 * 2000) + 0.25 * (0.75 * 3000 + 0.25 * 5000): not a whole metre.
    {"BilinearIsNotRounded", Interpolation::bilinear, latitude_at(900.25), longitude_at(900.25),
     1812.5, false},
    // On a row line (45.5 is row 1800 exactly): the two samples of the row only.
    {"BilinearOnARowBetweenColumns", Interpolation::bilinear, 45.5, longitude_at(3599.75),
     0.25 * 1000 + 0.75 * 3000, false},
    {"BilinearNearTheNorthEdge", Interpolation::bilinear, latitude_at(0.25), 7.5,
     0.75 * 1000 + 0.25 * 2000, false},
    // 45.0 is row 3600 exactly: the south edge row, nothing from the tile south.
    {"BilinearAtTheSouthEastCorner", Interpolation::bilinear, 45.0, longitude_at(3599.75),
     0.25 * 1000 + 0.75 * 2000, false},
    {"BilinearNextToAVoid", Interpolation::bilinear, latitude_at(1800.5), 7.5, no_data, false},
    {"BilinearOnTheVoidItself", Interpolation::bilinear, 45.5, 7.5, no_data, true},
    // (1800, 2700) exactly: the void south of it weighs nothing and is not used.
    {"BilinearOnASampleNextToAVoid", Interpolation::bilinear, 45.5, 7.75, 100, true},
    {"BilinearNextToAStoredMinus999", Interpolation::bilinear, latitude_at(2699.5), 7.75, no_data,
     false},
    // Row 1799 / 1800 around the void's north, column 1800.25: the void is in the window.
    {"BilinearVoidInTheOtherRow", Interpolation::bilinear, latitude_at(1799.5),
     longitude_at(1799.75), no_data, false},

    // Cubic, inside the tile
    {"CubicOnASample", Interpolation::cubic, 45.75, 7.25, 1000, true},
    {"CubicOnASampleNextToAVoid", Interpolation::cubic, 45.5, 7.75, 100, true},
    {"CubicOnAConstantPart", Interpolation::cubic, latitude_at(2000.5), longitude_at(2000.5), 100,
     false},
    // 100 + (9/16)^2 * (900 + 1900 + 2900 + 4900)
    {"CubicHalfwayAmongPlantedSamples", Interpolation::cubic, latitude_at(900.5),
     longitude_at(900.5), 100 + 81.0 / 256.0 * 10600, false},
    // The void two rows away is in the 4 x 4 window.
    {"CubicWithAVoidTwoRowsAway", Interpolation::cubic, latitude_at(1798.5), 7.5, no_data, false},
    {"CubicWithAStoredMinus999InTheWindow", Interpolation::cubic, latitude_at(2701.5),
     longitude_at(2700.5), no_data, false},

    // Cubic across each edge: the neighbour's row or column 1 past the shared one.
    // North: rows -1..2 are 200, 100, 100, 100 on column 1800.25.
    {"CubicAcrossTheNorthEdge", Interpolation::cubic, latitude_at(0.5), longitude_at(2000),
     -200.0 / 16 + 100 * 17.0 / 16, false},
    // South: rows 3598..3601 are 100, 100, 100, 300.
    {"CubicAcrossTheSouthEdge", Interpolation::cubic, latitude_at(3599.5), longitude_at(2000),
     100 * 17.0 / 16 - 300.0 / 16, false},
    // West: columns -1..2 are 400, 100, 100, 100 in every row of the window.
    {"CubicAcrossTheWestEdge", Interpolation::cubic, latitude_at(2000.5), longitude_at(0.5),
     -400.0 / 16 + 100 * 17.0 / 16, false},
    {"CubicAcrossTheEastEdge", Interpolation::cubic, latitude_at(2000.5), longitude_at(3599.5),
     100 * 17.0 / 16 - 500.0 / 16, false},
    // North-east corner: row -1 holds 200, 200, 200 and N46E008's 600; rows
    // 0..2 hold 100, 100, 100 and N45E008's 500. Row values 175 and 75.
    {"CubicAcrossTheNorthEastCorner", Interpolation::cubic, latitude_at(0.5), longitude_at(3599.5),
     -175.0 / 16 + 75 * 17.0 / 16, false},
    // N45E008's east neighbour is missing: no data, and the missing tile is a problem met.
    {"CubicWithANeighbourMissing", Interpolation::cubic, 45.5, 8.0 + 3599.5 / 3600, no_data, false},
    {"CubicOnASampleWhereTheNeighbourIsMissing", Interpolation::cubic, 45.5, 8.75, 500, true},
    // N00W180's west neighbour is N00E179, across the antimeridian.
    {"CubicAcrossTheAntimeridian", Interpolation::cubic, 0.5, -180.0 + 0.5 / 3600,
     -800.0 / 16 + 700 * 17.0 / 16, false},

    // The nearest sample stays as it is.
    {"NearestOnAPlantedSample", Interpolation::nearest, latitude_at(900.4), longitude_at(900.6),
     2000, true},
};

void expect_case(const Case& c, double got)
{
    if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(got)) << got;
    } else if (c.exact) {
        EXPECT_EQ(got, c.expected);
    } else {
        EXPECT_NEAR(got, c.expected, 1e-6);
    }
}

TEST_F(InterpolationTiles, ValuesWorkedOutByHand)
{
    // Every tile loaded and kept, and every tile read in place: the same values.
    for (const std::size_t budget : {TileStore::default_budget_bytes, std::size_t{0}}) {
        SCOPED_TRACE(budget);
        TileStore::Settings settings;
        settings.budget_bytes = budget;
        settings.on_warning = [](const varnquery::TileProblem&) {};
        settings.reads_per_load = budget == 0 ? 1u << 30 : 1;
        TileStore store(dir_->str(), settings);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const double lat = c.latitude;
            const double lon = c.longitude;
            double got = 0.0;
            LookupOptions options;
            options.missing = no_data;
            options.interpolation = c.interpolation;
            store.get_elevations(&lat, &lon, &got, 1, options);
            expect_case(c, got);
        }
    }
}

TEST_F(InterpolationTiles, BulkCallsAgreeWithSinglePoints)
{
    for (const Interpolation interpolation : {Interpolation::bilinear, Interpolation::cubic}) {
        std::vector<double> lats;
        std::vector<double> lons;
        std::vector<const Case*> picked;
        for (const Case& c : cases) {
            if (c.interpolation == interpolation) {
                // Each case twice, among points of other tiles.
                for (int copy = 0; copy < 2; ++copy) {
                    lats.push_back(c.latitude);
                    lons.push_back(c.longitude);
                    picked.push_back(&c);
                    lats.push_back(0.5 + copy);
                    lons.push_back(-179.5);
                    picked.push_back(nullptr);
                }
            }
        }
        TileStore::Settings settings;
        settings.on_warning = [](const varnquery::TileProblem&) {};
        settings.reads_per_load = 1; // the tiles in memory
        TileStore store(dir_->str(), settings);
        std::vector<double> out(lats.size());
        std::vector<MetProblem> met;
        LookupOptions options;
        options.missing = no_data;
        options.interpolation = interpolation;
        options.problems = &met;
        store.get_elevations(lats.data(), lons.data(), out.data(), out.size(), options);
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (picked[i] != nullptr) {
                SCOPED_TRACE(picked[i]->name);
                expect_case(*picked[i], out[i]);
            }
        }
        // The missing neighbour for cubic; N01W180 for the filler points.
        std::vector<std::string> tiles;
        for (const MetProblem& m : met) {
            tiles.push_back(m.problem.tile);
        }
        if (interpolation == Interpolation::cubic) {
            EXPECT_NE(std::find(tiles.begin(), tiles.end(), "N45E009"), tiles.end());
        }
        EXPECT_NE(std::find(tiles.begin(), tiles.end(), "N01W180"), tiles.end());
    }
}

// Tiles N45E007, N45E008, N46E007 and N46E008 sampled from one plane that
// rises at a different rate along each axis, 2 a row southward and 1 a
// column eastward: bilinear and cubic (Keys' kernel keeps linear functions)
// must give the plane itself anywhere, across the edges too. A weight put on
// the wrong sample of either axis shows, wherever the point is not halfway.
// Positions are in samples from N45E007's north-west corner, as above.
class PlaneTiles : public ::testing::Test {
protected:
    static double plane(double row, double col) { return 2.0 * row + col + 11000.0; }

    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<TempDir>();
        for (const int lat : {45, 46}) {
            for (const int lon : {7, 8}) {
                TileSamples samples(tile_samples);
                for (int row = 0; row < tile_side; ++row) {
                    for (int col = 0; col < tile_side; ++col) {
                        set_sample(samples, row, col,
                                   static_cast<std::int16_t>(
                                       plane((45 - lat) * 3600 + row, (lon - 7) * 3600 + col)));
                    }
                }
                const std::string name = "N" + std::to_string(lat) + "E00" + std::to_string(lon);
                write_tile(dir_->path() / (name + ".hgt"), samples);
            }
        }
    }
    static void TearDownTestSuite() { dir_.reset(); }

    struct Place {
        const char* name;
        double row;
        double col;
    };

    // The value at each place, one call a place and then all in one call.
    static void expect_plane(TileStore& store, Interpolation interpolation,
                             const std::vector<Place>& places)
    {
        LookupOptions options;
        options.missing = no_data;
        options.interpolation = interpolation;
        std::vector<double> lats;
        std::vector<double> lons;
        for (const Place& place : places) {
            lats.push_back(latitude_at(place.row));
            lons.push_back(longitude_at(place.col));
        }
        std::vector<double> one(places.size());
        std::vector<double> all(places.size());
        for (std::size_t i = 0; i < places.size(); ++i) {
            store.get_elevations(&lats[i], &lons[i], &one[i], 1, options);
        }
        store.get_elevations(lats.data(), lons.data(), all.data(), all.size(), options);
        for (std::size_t i = 0; i < places.size(); ++i) {
            SCOPED_TRACE(places[i].name);
            const double expected = plane(places[i].row, places[i].col);
            EXPECT_NEAR(one[i], expected, 1e-6);
            EXPECT_NEAR(all[i], expected, 1e-6);
        }
    }

    static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> PlaneTiles::dir_;

// Bilinear where the tiles are not in memory: every sample read in place.
TEST_F(PlaneTiles, BilinearReadInPlaceIsThePlane)
{
    TileStore::Settings settings;
    settings.budget_bytes = 0;
    settings.reads_per_load = 1u << 30;
    TileStore store(dir_->str(), settings);
    (void)store.get_elevation(46.5, 8.5); // takes up the budget, if anything does
    const std::uint64_t loads = store.statistics().loads;
    const std::uint64_t reads = store.statistics().sample_reads;
    expect_plane(store, Interpolation::bilinear,
                 {
                     {"Inside", 900.25, 1700.75},
                     {"NearTheNorthWestCorner", 0.2, 0.9},
                     {"NearTheSouthEastCorner", 3599.7, 3599.1},
                     {"OnARowLine", 1800.0, 2000.25},
                     {"OnAColumnLine", 1234.6, 17.0},
                     {"InTheTileNorthEast", -1000.3, 5000.8},
                 });
    EXPECT_EQ(store.statistics().loads, loads);
    EXPECT_GT(store.statistics().sample_reads, reads);
}

// Windows that reach past an edge into one, two or three neighbours, with
// the tiles in memory and read in place.
TEST_F(PlaneTiles, CubicAtTileEdgesIsThePlane)
{
    const std::vector<Place> places = {
        {"AcrossTheNorthEdge", 0.25, 1000.7},
        {"AcrossTheEastEdge", 2000.3, 3599.2},
        {"AcrossTheNorthEastCorner", 0.7, 3599.4},
        {"AcrossTheWestEdgeOfTheNorthEast", -2000.25, 3600.3},
        {"AcrossTheSouthEdgeOfTheNorthEast", -0.2, 5000.6},
        {"AcrossTheSouthWestCornerOfTheNorthEast", -0.4, 3600.75},
        {"InsideNearAnEdge", 1.3, 3598.2},
    };
    struct Budget {
        const char* name;
        std::size_t bytes;
        std::uint64_t reads_per_load;
    };
    for (const Budget& budget : {Budget{"Loaded", TileStore::default_budget_bytes, 1},
                                 Budget{"ReadInPlace", 0, 1u << 30}}) {
        SCOPED_TRACE(budget.name);
        TileStore::Settings settings;
        settings.budget_bytes = budget.bytes;
        settings.reads_per_load = budget.reads_per_load;
        TileStore store(dir_->str(), settings);
        expect_plane(store, Interpolation::cubic, places);
        expect_plane(store, Interpolation::bilinear, places);
    }
}

// A cubic window reaching north of 90 degrees has no samples there: no data,
// and a file named for a cell beyond the pole is never read.
TEST(InterpolationTest, NoCellBeyondThePoleIsLookedUp)
{
    TempDir dir;
    write_tile(dir.path() / "N89E000.hgt", constant_tile(100));
    write_tile(dir.path() / "N90E000.hgt", constant_tile(900));
    std::vector<varnquery::TileProblem> warnings;
    TileStore::Settings settings;
    settings.reads_per_load = 1; // every tile read is loaded, and counted
    settings.on_warning = [&warnings](const varnquery::TileProblem& problem) {
        warnings.push_back(problem);
    };
    TileStore store(dir.str(), settings);
    const double lat = 89.9999;
    const double lon = 0.5;
    std::vector<MetProblem> met;
    LookupOptions options;
    options.missing = no_data;
    options.problems = &met;
    double got = 0.0;
    options.interpolation = Interpolation::cubic;
    store.get_elevations(&lat, &lon, &got, 1, options);
    EXPECT_TRUE(std::isnan(got)) << got;
    options.interpolation = Interpolation::bilinear;
    store.get_elevations(&lat, &lon, &got, 1, options);
    EXPECT_EQ(got, 100.0);
    EXPECT_EQ(store.statistics().loads, 1u);
    EXPECT_TRUE(met.empty());
    EXPECT_TRUE(warnings.empty());
}

} // namespace
