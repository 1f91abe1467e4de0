#pragma once

// The grid rules, in one place for every kind of tile: where a tile's samples
// lie in its one-degree cell, which sample is nearest to a point, the samples
// around it, and where a window past the tile's edge goes on in the
// neighbour. Every tile is a grid; an HGT tile is one grid among others.
//
// Rows run south from the cell's north edge and columns east from its west
// edge. A position is in samples from sample 0's centre: the north-west
// sample is at (0, 0), and a point halfway between rows 4 and 5 is at row
// 4.5. Only the grid, never a constant of one kind of tile, reaches the
// sample rules.
//
// Edges: a tile with one sample more than its spacings in a degree (HGT:
// 3601 samples, 3600 spacings) has its last row and column on the south and
// east edges, repeated as the first of the neighbours there. One with as many
// samples as spacings (GeoTIFF tiles such as Copernicus' 3600) leaves its
// south row and east column to the neighbours. Either way a row or column
// past the edge is the neighbour's, `per_degree` samples on.

#include <cstddef>
#include <cstdint>

namespace varnquery::detail {

// floor for what a query meets (finite, well within 32-bit integers): an
// integer conversion instead of a library call on the hot path, exact there.
inline double floor_in_range(double value)
{
    const double truncated = static_cast<double>(static_cast<std::int32_t>(value));
    return truncated > value ? truncated - 1.0 : truncated;
}

struct GridAxis {
    std::int32_t count = 0;      // samples a tile has along the axis
    std::int32_t per_degree = 0; // sample spacings in one degree
    // The cell's north (rows) or west (columns) edge, in samples from sample
    // 0: 0 where sample 0 lies on the edge (pixel-is-point, as in HGT), -0.5
    // where samples are the centres of pixels that start at the edge
    // (pixel-is-area); from a geotransform, whatever its origin gives.
    double edge = 0.0;

    // The position of a point `into` degrees (0 to 1) past the north or west
    // edge. For HGT (edge 0) this is exactly the product the nearest-sample
    // rule has always rounded.
    [[nodiscard]] double position(double into) const { return into * per_degree + edge; }

    // The nearest sample to a position: halfway cases go to the larger
    // index (south, east). For a pixel-is-area grid this is the pixel that
    // contains the point, a point on a pixel's north or west boundary
    // belonging to that pixel, as GIS readers have it.
    [[nodiscard]] static std::int32_t nearest(double position)
    {
        return position >= 0.0
                   ? nearest_of_non_negative(position)
                   : round_up_from(static_cast<std::int32_t>(floor_in_range(position)), position);
    }
    // The same for a position >= 0, as every HGT position is: truncation is
    // the floor there, one step less on the one-point tool's hot path.
    [[nodiscard]] static std::int32_t nearest_of_non_negative(double position)
    {
        return round_up_from(static_cast<std::int32_t>(position), position);
    }

    // The halfway rule: from the sample at or before the position, the next
    // one when the position is at least halfway to it.
    [[nodiscard]] static std::int32_t round_up_from(std::int32_t whole, double position)
    {
        return position - whole >= 0.5 ? whole + 1 : whole;
    }

    // Whether the last sample lies on the far edge, repeating the neighbour's first.
    [[nodiscard]] bool repeats_far_edge() const { return count == per_degree + 1; }

    friend bool operator==(const GridAxis& a, const GridAxis& b)
    {
        return a.count == b.count && a.per_degree == b.per_degree && a.edge == b.edge;
    }
    friend bool operator!=(const GridAxis& a, const GridAxis& b) { return !(a == b); }
};

struct Grid {
    GridAxis rows;
    GridAxis cols;

    [[nodiscard]] std::size_t samples() const
    {
        return static_cast<std::size_t>(rows.count) * static_cast<std::size_t>(cols.count);
    }
    // The index of a sample in row order (row 0 first).
    [[nodiscard]] std::size_t index(std::int32_t row, std::int32_t col) const
    {
        return static_cast<std::size_t>(row) * static_cast<std::size_t>(cols.count) +
               static_cast<std::size_t>(col);
    }
    [[nodiscard]] bool holds(std::int32_t row, std::int32_t col) const
    {
        return row >= 0 && row < rows.count && col >= 0 && col < cols.count;
    }
    // The point's position in its cell's tile; the latitude and longitude
    // in range, their cell's floors given.
    [[nodiscard]] double row_position(double latitude, double lat_floor) const
    {
        return rows.position(1.0 - (latitude - lat_floor));
    }
    [[nodiscard]] double col_position(double longitude, double lon_floor) const
    {
        return cols.position(longitude - lon_floor);
    }

    friend bool operator==(const Grid& a, const Grid& b)
    {
        return a.rows == b.rows && a.cols == b.cols;
    }
    friend bool operator!=(const Grid& a, const Grid& b) { return !(a == b); }
};

// An SRTM HGT tile of `per_degree` spacings a degree: square, samples on the
// edges, edges shared with the neighbours.
constexpr Grid hgt_grid(std::int32_t per_degree)
{
    return {{per_degree + 1, per_degree, 0.0}, {per_degree + 1, per_degree, 0.0}};
}
// 1 arc-second (SRTMGL1: 3601 x 3601) and 3 arc-seconds (SRTMGL3: 1201 x 1201).
constexpr Grid hgt_one_arc_second = hgt_grid(3600);
constexpr Grid hgt_three_arc_seconds = hgt_grid(1200);

} // namespace varnquery::detail
