// Which neighbouring tiles an interpolation window reaches (window_reach),
// and the cell beside a cell (neighbour_cell): the rules varnquery-fetch
// takes its neighbour tiles from. Each reach is checked against the store
// itself: with only the point's own tile there, the store answers exactly
// when the window reaches no neighbour.

#include "Interpolation.h"
#include "TileGeometry.h"
#include "TileMaker.h"

#include <varnquery/TileStore.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace varnquery::test_support;
using varnquery::Interpolation;
using varnquery::detail::Cell;

// Positions in samples of N45E007: latitude 46 - row / 3600, longitude 7 + col / 3600.
double latitude_at(double row)
{
    // Rows count southwards from the north edge, so row 0 is latitude 46 and row 3600 is exactly
    // 45, the south edge.
    return 46.0 - row / 3600.0;
}
double longitude_at(double col)
{
    return 7.0 + col / 3600.0;
}

struct ReachCase {
    const char* name;
    Interpolation interpolation;
    double row;
    double col;
    // The sides on which the window needs a sample from another tile; near a corner two are set.
    bool north, south, west, east;
};

// Cubic takes two samples on either side of the point. At row 0.5 those are rows -1 to 2, and -1
// lies in the northern tile; at row 1.5 they are 0 to 3, all inside. At row 3599.5 they run to
// 3601, one past the last row, while bilinear there needs only 3599 and 3600.
const ReachCase reach_cases[] = {
    {"NearestNeverReaches", Interpolation::nearest, 0.4, 3599.6, false, false, false, false},
    {"BilinearStaysInItsTileAtTheEdges", Interpolation::bilinear, 0.5, 3599.5, false, false, false,
     false},
    {"CubicInside", Interpolation::cubic, 1.5, 3598.5, false, false, false, false},
    {"CubicNearTheNorthEdge", Interpolation::cubic, 0.5, 1800.5, true, false, false, false},
    {"CubicNearTheSouthEdge", Interpolation::cubic, 3599.5, 1800.5, false, true, false, false},
    {"CubicNearTheWestEdge", Interpolation::cubic, 1800.5, 0.5, false, false, true, false},
    {"CubicNearTheEastEdge", Interpolation::cubic, 1800.5, 3599.5, false, false, false, true},
    {"CubicNearTheSouthWestCorner", Interpolation::cubic, 3599.5, 0.5, false, true, true, false},
    // On an edge sample the weight of the row past it is zero: no reach.
    {"CubicOnTheSouthEdgeRow", Interpolation::cubic, 3600.0, 1800.5, false, false, false, false},
    {"CubicOnTheWestEdgeColumn", Interpolation::cubic, 1800.5, 0.0, false, false, false, false},
};

// Holds one directory with the single tile N45E007 for the whole suite. Adding a neighbouring tile
// to it would break the test, which relies on the store having no answer when a window leaves this
// tile.
class WindowReachTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        write_tile(dir_->path() / "N45E007.hgt", pattern_tile(1));
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // Owned by the suite: made in SetUpTestSuite and deleted in TearDownTestSuite.
    static TempDir* dir_;
};
TempDir* WindowReachTest::dir_ = nullptr;

TEST_F(WindowReachTest, ReachesExactlyTheNeighboursTheStoreReads)
{
    varnquery::TileStore::Settings settings;
    settings.on_warning = [](const varnquery::TileProblem&) {};
    varnquery::TileStore store(dir_->str(), settings);
    for (const ReachCase& c : reach_cases) {
        SCOPED_TRACE(c.name);
        const double lat = latitude_at(c.row);
        const double lon = longitude_at(c.col);
        const auto& grid = varnquery::detail::hgt_one_arc_second;
        const varnquery::detail::WindowReach reach = varnquery::detail::window_reach(
            grid, varnquery::detail::window_of(grid, lat, lon, c.interpolation));
        EXPECT_EQ(reach.north, c.north);
        EXPECT_EQ(reach.south, c.south);
        EXPECT_EQ(reach.west, c.west);
        EXPECT_EQ(reach.east, c.east);
        varnquery::LookupOptions options;
        // NaN cannot be mistaken for a height, so isnan tells a missing answer from a real one,
        // even from a height of 0.
        options.missing = std::numeric_limits<double>::quiet_NaN();
        options.interpolation = c.interpolation;
        double got = 0.0;
        store.get_elevations(&lat, &lon, &got, 1, options);
        // Compares the computed reach with what the store does, while the checks above compare it
        // with the table, so both must agree.
        EXPECT_EQ(std::isnan(got), reach.north || reach.south || reach.west || reach.east) << got;
    }
}

struct NeighbourCase {
    const char* name;
    Cell home;
    int north;
    int east;
    bool exists;
    Cell expected;
};

// A cell is named by its south-west corner, so latitudes run from -90 to 89 and longitudes from
// -180 to 179. One step east of 179 would be 180, which wraps to -180; one step north of 89 would
// be 90, where no cell begins.
const NeighbourCase neighbour_cases[] = {
    {"Itself", {45, 7}, 0, 0, true, {45, 7}},
    {"NorthEast", {45, 7}, 1, 1, true, {46, 8}},
    {"SouthWest", {45, 7}, -1, -1, true, {44, 6}},
    {"EastAcrossTheAntimeridian", {10, 179}, 0, 1, true, {10, -180}},
    {"WestAcrossTheAntimeridian", {-10, -180}, 1, -1, true, {-9, 179}},
    {"NothingPastTheNorthPole", {89, 0}, 1, 0, false, {}},
    {"NothingPastTheSouthPole", {-90, 0}, -1, 1, false, {}},
    {"TheSouthernmostRow", {-89, 0}, -1, 0, true, {-90, 0}},
};

TEST(NeighbourCellTest, WrapsAtTheAntimeridianAndStopsAtThePoles)
{
    for (const NeighbourCase& c : neighbour_cases) {
        SCOPED_TRACE(c.name);
        // Starts outside the valid range, so a call that reports a neighbour but leaves the result
        // unset fails the comparisons below.
        Cell got{-1000, -1000};
        ASSERT_EQ(varnquery::detail::neighbour_cell(c.home, c.north, c.east, got), c.exists);
        if (c.exists) {
            EXPECT_EQ(got.lat, c.expected.lat);
            EXPECT_EQ(got.lon, c.expected.lon);
        }
    }
}

} // namespace
