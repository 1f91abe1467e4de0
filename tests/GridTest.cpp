// The grid rules on the grids the store reads and on the kinds a GeoTIFF
// tile brings: pixel-is-area, and edges the neighbours own.

#include "Grid.h"
#include "Interpolation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using varnquery::Interpolation;
using varnquery::detail::Grid;
using varnquery::detail::GridAxis;
using varnquery::detail::hgt_one_arc_second;
using varnquery::detail::hgt_three_arc_seconds;

// Pixels of 1/3600 degree whose area starts at the cell's edges, and samples
// on the edges that leave the south row and east column to the neighbours.
constexpr Grid pixel_is_area{{3600, 3600, -0.5}, {3600, 3600, -0.5}};
constexpr Grid point_not_repeated{{3600, 3600, 0.0}, {3600, 3600, 0.0}};

struct NearestCase {
    const char* name;
    Grid grid;
    double into; // degrees south of the cell's north edge
    std::int32_t row;
};

TEST(GridTest, NearestSampleOnEachGrid)
{
    const NearestCase cases[] = {
        {"HgtOnASample", hgt_one_arc_second, 0.25, 900},
        {"HgtHalfwayGoesSouth", hgt_one_arc_second, 900.5 / 3600, 901},
        {"HgtSouthEdge", hgt_one_arc_second, 1.0, 3600},
        {"ThreeArcSecondsOnASample", hgt_three_arc_seconds, 0.25, 300},
        {"ThreeArcSecondsHalfway", hgt_three_arc_seconds, 300.5 / 1200, 301},
        // The pixel that contains the point; on a boundary, the pixel south of it.
        {"AreaNorthEdgeIsInPixelZero", pixel_is_area, 0.0, 0},
        {"AreaInsidePixelZero", pixel_is_area, 0.9 / 3600, 0},
        {"AreaBoundaryGoesSouth", pixel_is_area, 1.0 / 4, 900},
        {"AreaJustNorthOfABoundary", pixel_is_area, 899.999 / 3600, 899},
        {"AreaNearTheSouthEdge", pixel_is_area, 3599.999 / 3600, 3599},
        // Nearest to the south edge is the neighbour's row 0: row 3600 here.
        {"PointNearTheSouthEdge", point_not_repeated, 3599.7 / 3600, 3600},
    };
    for (const NearestCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GridAxis::nearest(c.grid.rows.position(c.into)), c.row);
    }
}

// The 1 arc-second grid's positions are the products the nearest-sample rule
// has always rounded, (1 - fraction) * 3600 and fraction * 3600, to the bit:
// over every halfway case of a few cells and random coordinates.
TEST(GridTest, HgtPositionsAreTheProductsOfTheRule)
{
    std::vector<double> values;
    for (const int cell : {-90, -1, 0, 45, 89}) {
        for (int k = 0; k <= 7200; ++k) {
            values.push_back(cell + k / 7200.0);
        }
    }
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> anywhere(-90.0, 90.0);
    for (int i = 0; i < 50000; ++i) {
        values.push_back(anywhere(random));
    }
    int differ = 0;
    for (const double value : values) {
        const double floor = std::floor(value);
        if (hgt_one_arc_second.row_position(value, floor) != (1.0 - (value - floor)) * 3600.0 ||
            hgt_one_arc_second.col_position(value, floor) != (value - floor) * 3600.0) {
            ++differ;
        }
    }
    EXPECT_EQ(differ, 0);
}

// A window stays in its tile where the tile holds its samples; past the
// south edge only where the neighbour owns that row.
TEST(GridTest, WindowsAtTheSouthEdge)
{
    const double lat = 45.0 + 0.4 / 3600; // 0.4 of a spacing north of the south edge
    const auto hgt =
        varnquery::detail::window_of(hgt_one_arc_second, lat, 7.5, Interpolation::bilinear);
    EXPECT_EQ(hgt.row, 3599);
    EXPECT_TRUE(varnquery::detail::window_is_inside(hgt_one_arc_second, hgt));
    const auto owned =
        varnquery::detail::window_of(point_not_repeated, lat, 7.5, Interpolation::bilinear);
    EXPECT_EQ(owned.row, 3599);
    EXPECT_FALSE(varnquery::detail::window_is_inside(point_not_repeated, owned));
    // Pixel-is-area: the point lies between the centres of rows 3598 and 3599.
    const auto area =
        varnquery::detail::window_of(pixel_is_area, lat, 7.5, Interpolation::bilinear);
    EXPECT_EQ(area.row, 3599);
    EXPECT_NEAR(area.row_weights[1], 0.1, 1e-9);
    EXPECT_FALSE(varnquery::detail::window_is_inside(pixel_is_area, area));
    // Near the north edge a pixel-is-area window starts in the tile north.
    const auto north = varnquery::detail::window_of(pixel_is_area, 46.0 - 0.2 / 3600, 7.5,
                                                    Interpolation::bilinear);
    EXPECT_EQ(north.row, -1);
    EXPECT_NEAR(north.row_weights[1], 0.7, 1e-9);
}

} // namespace
