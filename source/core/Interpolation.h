#pragma once

// Values between the samples, over sample centres, on any grid (Grid.h). A
// point's window is the samples around it that weigh in; a sample whose
// weight is exactly zero is not part of it, so a point on a sample returns
// that sample, as the nearest-sample rule does. The result is no data when
// any sample of the window gives none.
//
// Bilinear: the 2 x 2 samples around the point. Cubic: cubic convolution
// with Keys' kernel, a = -0.5, over the 4 x 4 around it. A window may reach
// past its tile's edges; the grid says where it goes on in the neighbours.
// On an HGT tile, whose edges the neighbours repeat, bilinear always stays in
// the point's own tile, and cubic's row or column past an edge is the
// neighbour's row or column 1.

#include "Grid.h"
#include "TileGeometry.h"

#include <varnquery/TileStore.h>

#include <cstdint>

namespace varnquery::detail {

constexpr int largest_window = 4;

struct Window {
    // The first row and column, in the point's own tile's grid; they may lie
    // outside it, before its first sample or past its last.
    std::int32_t row = 0;
    std::int32_t col = 0;
    int rows = 1;
    int cols = 1;
    double row_weights[largest_window] = {1.0};
    double col_weights[largest_window] = {1.0};
};

// Keys' cubic convolution weights, a = -0.5, of the samples at -1, 0, 1 and
// 2 from the point's lower neighbour, for the point at t (0 <= t < 1) past it.
inline void cubic_weights(double t, double weights[largest_window])
{
    weights[0] = ((-0.5 * t + 1.0) * t - 0.5) * t;
    weights[1] = (1.5 * t - 2.5) * t * t + 1.0;
    weights[2] = ((-1.5 * t + 2.0) * t + 0.5) * t;
    weights[3] = (0.5 * t - 0.5) * t * t;
}

// One axis of a window: `position` is the point's row or column position.
inline void window_axis(double position, Interpolation interpolation, std::int32_t& first,
                        int& count, double weights[largest_window])
{
    if (interpolation == Interpolation::nearest) {
        first = GridAxis::nearest(position);
        count = 1;
        weights[0] = 1.0;
        return;
    }
    const auto lower = static_cast<std::int32_t>(floor_in_range(position));
    const double t = position - lower;
    if (t == 0.0) {
        first = lower;
        count = 1;
        weights[0] = 1.0;
        return;
    }
    if (interpolation == Interpolation::bilinear) {
        first = lower;
        count = 2;
        weights[0] = 1.0 - t;
        weights[1] = t;
        return;
    }
    first = lower - 1;
    count = 4;
    cubic_weights(t, weights);
}

// The window of an in-range point in its own cell's tile, of that grid.
inline Window window_of(const Grid& grid, double latitude, double longitude,
                        Interpolation interpolation)
{
    Window window;
    window_axis(grid.row_position(latitude, floor_in_range(latitude)), interpolation, window.row,
                window.rows, window.row_weights);
    window_axis(grid.col_position(longitude, floor_in_range(longitude)), interpolation, window.col,
                window.cols, window.col_weights);
    return window;
}

// Whether every sample of the window lies in the point's own tile.
inline bool window_is_inside(const Grid& grid, const Window& window)
{
    return window.row >= 0 && window.row + window.rows <= grid.rows.count && window.col >= 0 &&
           window.col + window.cols <= grid.cols.count;
}

// Which neighbouring tiles a window reaches into, one flag a side.
struct WindowReach {
    bool north = false;
    bool south = false;
    bool west = false;
    bool east = false;
};

inline WindowReach window_reach(const Grid& grid, const Window& window)
{
    WindowReach reach;
    reach.north = window.row < 0;
    reach.south = window.row + window.rows > grid.rows.count;
    reach.west = window.col < 0;
    reach.east = window.col + window.cols > grid.cols.count;
    return reach;
}

// The window's samples, row by row (`samples[r * largest_window + c]`),
// weighed into `value`; false when one of them gives no elevation.
template <typename Sample, typename IsNoData>
bool weigh(const Window& window, const Sample* samples, IsNoData is_no_data, double& value)
{
    value = 0.0;
    for (int r = 0; r < window.rows; ++r) {
        double row_value = 0.0;
        for (int c = 0; c < window.cols; ++c) {
            const Sample sample = samples[r * largest_window + c];
            if (is_no_data(sample)) {
                return false;
            }
            row_value += window.col_weights[c] * static_cast<double>(sample);
        }
        value += window.row_weights[r] * row_value;
    }
    return true;
}

// The same for HGT samples: a void or a stored -999 gives no elevation.
inline bool weigh(const Window& window, const std::int16_t* samples, double& value)
{
    return weigh(window, samples, is_no_data_sample, value);
}

} // namespace varnquery::detail
