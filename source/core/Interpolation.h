#pragma once

// Values between the samples. Samples are points: sample (row r, column c)
// of tile N45E007 sits at latitude 46 - r/3600, longitude 7 + c/3600. A
// point's window is the samples around it that weigh in; a sample whose
// weight is exactly zero is not part of it, so a point on a sample returns
// that sample, as the nearest-sample rule does. The result is no data when
// any sample of the window is a void or a stored -999.
//
// Bilinear: the 2 x 2 samples around the point, always in its own tile (the
// tiles share their edge rows and columns). Cubic: cubic convolution with
// Keys' kernel, a = -0.5, over the 4 x 4 around it, which near an edge
// reaches into the neighbouring tile: one row or column past the edge is the
// neighbour's row or column 1 (its row or column 0 repeats this tile's edge).

#include "TileGeometry.h"

#include <varnquery/TileStore.h>

#include <cstdint>

namespace varnquery::detail {

constexpr int largest_window = 4;

struct Window {
    // The first row and column, in the point's own tile's grid; cubic may
    // start at -1 and end at 3601, outside it.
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

// One axis of a window: `position` is the grid row or column (0 to 3600).
inline void window_axis(double position, Interpolation interpolation, std::int32_t& first,
                        int& count, double weights[largest_window])
{
    if (interpolation == Interpolation::nearest) {
        first = round_non_negative(position);
        count = 1;
        weights[0] = 1.0;
        return;
    }
    const auto lower = static_cast<std::int32_t>(position); // floor: never negative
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

// The window of an in-range point in its own cell's tile.
inline Window window_of(double latitude, double longitude, Interpolation interpolation)
{
    Window window;
    window_axis(grid_row(latitude), interpolation, window.row, window.rows, window.row_weights);
    window_axis(grid_col(longitude), interpolation, window.col, window.cols, window.col_weights);
    return window;
}

// Whether every sample of the window lies in the point's own tile.
inline bool window_is_inside(const Window& window)
{
    return window.row >= 0 && window.row + window.rows - 1 <= last_sample && window.col >= 0 &&
           window.col + window.cols - 1 <= last_sample;
}

// Which neighbouring tiles a window reaches into, one flag a side.
struct WindowReach {
    bool north = false;
    bool south = false;
    bool west = false;
    bool east = false;
};

inline WindowReach window_reach(const Window& window)
{
    WindowReach reach;
    reach.north = window.row < 0;
    reach.south = window.row + window.rows - 1 > last_sample;
    reach.west = window.col < 0;
    reach.east = window.col + window.cols - 1 > last_sample;
    return reach;
}

// The window's samples, row by row (`samples[r * largest_window + c]`),
// weighed into `value`; false when one of them gives no elevation.
inline bool weigh(const Window& window, const std::int16_t* samples, double& value)
{
    value = 0.0;
    for (int r = 0; r < window.rows; ++r) {
        double row_value = 0.0;
        for (int c = 0; c < window.cols; ++c) {
            const std::int16_t sample = samples[r * largest_window + c];
            if (is_no_data_sample(sample)) {
                return false;
            }
            row_value += window.col_weights[c] * static_cast<double>(sample);
        }
        value += window.row_weights[r] * row_value;
    }
    return true;
}

} // namespace varnquery::detail
