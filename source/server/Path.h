#pragma once

// Points along a path: Google's encoded polylines, and samples spaced evenly
// along a path by great-circle distance.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnquery::server {

struct Point {
    double latitude = 0.0;
    double longitude = 0.0;
};

// The points of an encoded polyline (precision 1e-5, as Google's): nothing
// when the text is not one (a character outside '?' to '~', a number cut
// short or of more than 7 characters, a latitude without its longitude, a
// point beyond ±90° latitude or ±180° longitude).
[[nodiscard]] std::optional<std::vector<Point>> decode_polyline(std::string_view text);

// The text of a polyline through the points, rounded to 1e-5 degrees.
[[nodiscard]] std::string encode_polyline(const std::vector<Point>& points);

// `count` points spaced evenly along the path through `points` by distance
// on a sphere, the first and last on its ends; each segment is followed
// along its great circle. A path of one point gives that point `count` times.
[[nodiscard]] std::vector<Point> sample_path(const std::vector<Point>& points, std::size_t count);

} // namespace varnquery::server
