#pragma once

// A point's elevation in a dataset of GeoTIFF tiles, one a cell, each with
// its own grid (Grid.h; Copernicus tiles narrow toward the poles), by the
// grid rules every kind of tile shares:
//
// Nearest: the sample nearest to the point's position, which for a
// pixel-is-area grid is the pixel that holds it; halfway cases go south and
// east. A position past a tile's last row or column that the tile does not
// repeat (Copernicus leaves its south row and east column to the neighbours)
// is the neighbour's.
//
// Bilinear and cubic: the window over sample centres, reaching into the
// neighbours past an edge (a row or column past the edge is the
// neighbour's, per_degree samples on). Along each row the samples are
// weighed in the grid of the tile that holds the row, at the point's
// longitude, so a window across a change of width (50 degrees north and
// south, for Copernicus) still weighs each row where the point is. A sample
// of weight exactly zero is not read; any other that is no data, or in no
// usable tile, makes the answer no data.
//
// `Tiles` gives, for a cell, the grid of its usable tile (or null) and its
// samples (NaN for no data):
//   const Grid* grid(Cell cell);
//   double sample(Cell cell, std::int32_t row, std::int32_t col);

#include "Grid.h"
#include "Interpolation.h"
#include "TileGeometry.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace varnquery::detail {

namespace tiff_lookup {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The cell one step away, wrapping at the antimeridian; false past a pole.
inline bool step(Cell& cell, int north, int east)
{
    cell.lat += north;
    if (cell.lat < -90 || cell.lat > 89) {
        return false;
    }
    cell.lon += east;
    if (cell.lon > 179) {
        cell.lon -= 360;
    } else if (cell.lon < -180) {
        cell.lon += 360;
    }
    return true;
}

// Moves `index` into the axis's range of the tile at `cell`, stepping to the
// neighbour (north or west for -1, south or east for +1) it lies in: once
// at most. False when it lies in no tile.
template <typename Tiles>
bool into_tile(Tiles& tiles, Cell& cell, const Grid*& grid, std::int32_t& index, bool rows)
{
    const GridAxis& axis = rows ? grid->rows : grid->cols;
    if (index >= 0 && index < axis.count) {
        return true;
    }
    const int toward = index < 0 ? -1 : 1;
    if (!(rows ? step(cell, -toward, 0) : step(cell, 0, toward))) {
        return false;
    }
    const Grid* next = tiles.grid(cell);
    if (next == nullptr) {
        return false;
    }
    const GridAxis& next_axis = rows ? next->rows : next->cols;
    index = toward < 0 ? index + next_axis.per_degree : index - axis.per_degree;
    grid = next;
    return index >= 0 && index < next_axis.count;
}

// The samples of row `row` of the tile at `cell` (where `grid` is its grid)
// weighed at the point's longitude, `into` degrees past the cell's west edge.
template <typename Tiles>
double row_value(Tiles& tiles, Cell cell, const Grid* grid, std::int32_t row, double into,
                 Interpolation interpolation)
{
    if (!into_tile(tiles, cell, grid, row, true)) {
        return nan;
    }
    std::int32_t first = 0;
    int count = 0;
    double weights[largest_window];
    window_axis(grid->cols.position(into), interpolation, first, count, weights);
    double value = 0.0;
    for (int i = 0; i < count; ++i) {
        Cell at = cell;
        const Grid* at_grid = grid;
        std::int32_t col = first + i;
        if (!into_tile(tiles, at, at_grid, col, false)) {
            return nan;
        }
        value += weights[i] * tiles.sample(at, row, col);
    }
    return value;
}

} // namespace tiff_lookup

// The elevation at an in-range point, or NaN.
template <typename Tiles>
double tiff_elevation(Tiles& tiles, double latitude, double longitude, Interpolation interpolation)
{
    const Cell cell = cell_of(latitude, longitude);
    const Grid* grid = tiles.grid(cell);
    if (grid == nullptr) {
        return tiff_lookup::nan;
    }
    const double into_row = 1.0 - (latitude - cell.lat);
    const double into_col = longitude - cell.lon;
    std::int32_t first = 0;
    int count = 0;
    double weights[largest_window];
    window_axis(grid->rows.position(into_row), interpolation, first, count, weights);
    double value = 0.0;
    for (int i = 0; i < count; ++i) {
        value += weights[i] *
                 tiff_lookup::row_value(tiles, cell, grid, first + i, into_col, interpolation);
    }
    return value;
}

} // namespace varnquery::detail
