#pragma once

// A point's elevation in a dataset of GeoTIFF tiles, one a cell, each with
// its own grid (Copernicus tiles narrow toward the poles). The rules:
//
// Nearest: the sample whose pixel holds the point, as GIS readers find it;
// on the line between two pixels, the east and the south one. A point that
// no pixel of its cell's tile holds (within half a sample of a Copernicus
// tile's east or south edge) is in the neighbour's.
//
// Bilinear and cubic: over sample centres, across tile edges. Rows are
// found by latitude, in whichever tile holds them; along each row the
// samples are weighed in that row's own tile's grid, so a window that spans
// two tiles of different widths still weighs each row at the point's
// longitude. A sample of weight exactly zero is not read (a point on a
// sample returns it); any other that is no data, or in no usable tile,
// makes the answer no data.
//
// `Tiles` gives, for a cell, the georeference of its usable tile (or null)
// and its samples (NaN for no data):
//   const TiffGeoreference* georeference(Cell cell);
//   double sample(Cell cell, std::uint32_t row, std::uint32_t col);

#include "Interpolation.h"
#include "TiffTile.h"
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

// `longitude` moved by whole turns to the side of the tile's grid.
inline double beside(double longitude, const TiffGeoreference& g)
{
    if (longitude < g.west - 180.0) {
        return longitude + 360.0;
    }
    if (longitude > g.west + 180.0) {
        return longitude - 360.0;
    }
    return longitude;
}

// The sample at `latitude`, `longitude` (a sample centre, up to rounding),
// looked for first in `cell`'s tile, then in the neighbours it lies toward.
template <typename Tiles>
double sample_at(Tiles& tiles, Cell cell, double latitude, double longitude)
{
    int came_north = 0;
    int came_east = 0;
    for (int hops = 0; hops < 3; ++hops) {
        const TiffGeoreference* g = tiles.georeference(cell);
        if (g == nullptr) {
            return nan;
        }
        double row = std::floor((g->north - latitude) / g->pixel_height);
        double col = std::floor((beside(longitude, *g) - g->west) / g->pixel_width);
        int north = row < 0.0 ? 1 : row >= g->rows ? -1 : 0;
        int east = col < 0.0 ? -1 : col >= g->columns ? 1 : 0;
        // Back toward the tile just left: a point on the edge between two
        // tiles, rounded differently in each; it is this one's edge sample.
        if (north != 0 && north == -came_north) {
            north = 0;
            row = row < 0.0 ? 0.0 : g->rows - 1.0;
        }
        if (east != 0 && east == -came_east) {
            east = 0;
            col = col < 0.0 ? 0.0 : g->columns - 1.0;
        }
        if (north == 0 && east == 0) {
            return tiles.sample(cell, static_cast<std::uint32_t>(row),
                                static_cast<std::uint32_t>(col));
        }
        if (!step(cell, north, east)) {
            return nan;
        }
        came_north = north;
        came_east = east;
    }
    return nan;
}

// One axis of a window at `position` (in samples, from the first centre):
// the first sample's offset from floor(position), the count and weights.
inline int axis(double position, Interpolation interpolation, double& lower, int& first,
                double weights[largest_window])
{
    lower = std::floor(position);
    const double t = position - lower;
    if (t == 0.0) {
        first = 0;
        weights[0] = 1.0;
        return 1;
    }
    if (interpolation == Interpolation::bilinear) {
        first = 0;
        weights[0] = 1.0 - t;
        weights[1] = t;
        return 2;
    }
    first = -1;
    cubic_weights(t, weights);
    return 4;
}

// The row of samples centred at `row_latitude`, weighed at `longitude` in
// the grid of the tile that holds that row.
template <typename Tiles>
double row_value(Tiles& tiles, Cell cell, double row_latitude, double longitude,
                 Interpolation interpolation)
{
    // The tile that holds the row: the point's, or its north or south neighbour.
    const TiffGeoreference* g = nullptr;
    for (int hops = 0; hops < 2; ++hops) {
        g = tiles.georeference(cell);
        if (g == nullptr) {
            return nan;
        }
        const double row = std::floor((g->north - row_latitude) / g->pixel_height);
        if (row >= 0.0 && row < g->rows) {
            break;
        }
        if (!step(cell, row < 0.0 ? 1 : -1, 0)) {
            return nan;
        }
    }
    const double x = (beside(longitude, *g) - g->west) / g->pixel_width - 0.5;
    double lower = 0.0;
    int first = 0;
    double weights[largest_window];
    const int count = axis(x, interpolation, lower, first, weights);
    double value = 0.0;
    for (int i = 0; i < count; ++i) {
        const double centre = g->west + (lower + first + i + 0.5) * g->pixel_width;
        const double sample = sample_at(tiles, cell, row_latitude, centre);
        if (std::isnan(sample)) {
            return nan;
        }
        value += weights[i] * sample;
    }
    return value;
}

} // namespace tiff_lookup

// The elevation at an in-range point, or NaN.
template <typename Tiles>
double tiff_elevation(Tiles& tiles, double latitude, double longitude, Interpolation interpolation)
{
    const Cell cell = cell_of(latitude, longitude);
    if (interpolation == Interpolation::nearest) {
        return tiff_lookup::sample_at(tiles, cell, latitude, longitude);
    }
    const TiffGeoreference* g = tiles.georeference(cell);
    if (g == nullptr) {
        return tiff_lookup::nan;
    }
    const double y = (g->north - latitude) / g->pixel_height - 0.5;
    double lower = 0.0;
    int first = 0;
    double weights[largest_window];
    const int count = tiff_lookup::axis(y, interpolation, lower, first, weights);
    double value = 0.0;
    for (int i = 0; i < count; ++i) {
        const double row_latitude = g->north - (lower + first + i + 0.5) * g->pixel_height;
        const double row =
            tiff_lookup::row_value(tiles, cell, row_latitude, longitude, interpolation);
        if (std::isnan(row)) {
            return tiff_lookup::nan;
        }
        value += weights[i] * row;
    }
    return value;
}

} // namespace varnquery::detail
