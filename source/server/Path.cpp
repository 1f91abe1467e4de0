/*
 * Turns polyline text into points and back, and resamples a path at even spacing. Both polyline
 * directions work in whole units of 1e-5 degree and keep a running latitude and longitude, since
 * each number in the text is a difference from the point before. Sampling turns the points into
 * unit vectors, adds up the angles between neighbours and interpolates inside the segment that
 * each sample falls in.
 */
#include "Path.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace varnquery::server {

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double radians = pi / 180.0;

// One varint of the polyline at `at`; false when the text ends inside it or
// it runs past 7 characters (35 bits, far beyond any coordinate).
bool read_value(std::string_view text, std::size_t& at, std::int64_t& value)
{
    std::uint64_t result = 0;
    for (int shift = 0; shift < 35; shift += 5) {
        if (at == text.size()) {
            return false;
        }
        const int chunk = static_cast<unsigned char>(text[at++]) - 63;
        if (chunk < 0 || chunk > 63) {
            return false;
        }
        result |= static_cast<std::uint64_t>(chunk & 0x1f) << shift;
        if (chunk < 0x20) {
            // The lowest bit carries the sign: 2 gives 1, while 1 gives ~0, which is -1.
            value = (result & 1) != 0 ? ~static_cast<std::int64_t>(result >> 1)
                                      : static_cast<std::int64_t>(result >> 1);
            return true;
        }
    }
    return false;
}

void write_value(std::int64_t value, std::string& out)
{
    auto bits = static_cast<std::uint64_t>(value) << 1;
    // Inverting leaves a small number with its lowest bit set: -1 shifts to -2, then becomes 1.
    if (value < 0) {
        bits = ~bits;
    }
    // Five bits go out at a time, lowest first, with 0x20 marking that more follow: 16 doubles to
    // 32 and is written "_@".
    while (bits >= 0x20) {
        out += static_cast<char>((0x20 | (bits & 0x1f)) + 63);
        bits >>= 5;
    }
    out += static_cast<char>(bits + 63);
}

struct Vector {
    double x, y, z;
};

Vector to_vector(const Point& point)
{
    const double lat = point.latitude * radians;
    const double lon = point.longitude * radians;
    return {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
}

Point to_point(const Vector& v)
{
    // atan2 depends only on the ratios, so a vector slightly off unit length from rounding still
    // converts.
    return {std::atan2(v.z, std::hypot(v.x, v.y)) / radians, std::atan2(v.y, v.x) / radians};
}

// The angle between two points, robust for near and far ones alike.
double angle_between(const Vector& a, const Vector& b)
{
    // For unit vectors the cross product's length is the angle's sine and the dot product its
    // cosine.
    const Vector cross{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    return std::atan2(std::sqrt(cross.x * cross.x + cross.y * cross.y + cross.z * cross.z),
                      a.x * b.x + a.y * b.y + a.z * b.z);
}

// The point a fraction of the way from a to b along their great circle.
Point between(const Vector& a, const Vector& b, double angle, double fraction)
{
    // At angle zero the weights below would be 0/0.
    if (angle < 1e-12) {
        return to_point(a);
    }
    // Halfway along a 90° arc both weights are about 0.707, which keeps the sum at unit length.
    const double wa = std::sin((1.0 - fraction) * angle) / std::sin(angle);
    const double wb = std::sin(fraction * angle) / std::sin(angle);
    return to_point({wa * a.x + wb * b.x, wa * a.y + wb * b.y, wa * a.z + wb * b.z});
}

} // namespace

std::optional<std::vector<Point>> decode_polyline(std::string_view text)
{
    std::vector<Point> points;
    std::int64_t lat = 0;
    std::int64_t lon = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::int64_t dlat = 0;
        std::int64_t dlon = 0;
        if (!read_value(text, at, dlat) || !read_value(text, at, dlon)) {
            return std::nullopt;
        }
        lat += dlat;
        lon += dlon;
        // Checking after each step also keeps the sums far from overflow.
        if (lat < -9000000 || lat > 9000000 || lon < -18000000 || lon > 18000000) {
            return std::nullopt; // no point on Earth: no polyline
        }
        points.push_back({static_cast<double>(lat) / 1e5, static_cast<double>(lon) / 1e5});
    }
    if (points.empty()) {
        return std::nullopt;
    }
    return points;
}

std::string encode_polyline(const std::vector<Point>& points)
{
    std::string out;
    std::int64_t lat = 0;
    std::int64_t lon = 0;
    for (const Point& point : points) {
        // Rounding the coordinate itself, not the difference, stops errors from adding up along
        // the path.
        const auto next_lat = static_cast<std::int64_t>(std::llround(point.latitude * 1e5));
        const auto next_lon = static_cast<std::int64_t>(std::llround(point.longitude * 1e5));
        write_value(next_lat - lat, out);
        write_value(next_lon - lon, out);
        lat = next_lat;
        lon = next_lon;
    }
    return out;
}

std::vector<Point> sample_path(const std::vector<Point>& points, std::size_t count)
{
    std::vector<Point> samples;
    if (points.empty() || count == 0) {
        return samples;
    }
    // Past this point there is at least one segment, and count - 1 is not zero.
    if (points.size() == 1 || count == 1) {
        samples.assign(count, points.front());
        return samples;
    }
    std::vector<Vector> vectors;
    std::vector<double> angles; // of each segment
    // The angle from the path's start to each point, so one entry more than angles.
    std::vector<double> reached{0.0};
    for (const Point& point : points) {
        vectors.push_back(to_vector(point));
    }
    for (std::size_t i = 1; i < vectors.size(); ++i) {
        angles.push_back(angle_between(vectors[i - 1], vectors[i]));
        reached.push_back(reached.back() + angles.back());
    }
    const double total = reached.back();
    std::size_t segment = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == 0) {
            samples.push_back(points.front());
            continue;
        }
        if (i + 1 == count) {
            samples.push_back(points.back());
            continue;
        }
        const double at = total * static_cast<double>(i) / static_cast<double>(count - 1);
        // Targets grow with i, so the segment never moves back. With segments of 1 and 3 and five
        // samples, i = 2 aims at 2, moves to the second segment and goes (2 - 1) / 3 into it.
        while (segment + 1 < angles.size() && reached[segment + 1] < at) {
            ++segment;
        }
        const double into = angles[segment] > 0.0 ? (at - reached[segment]) / angles[segment] : 0.0;
        samples.push_back(between(vectors[segment], vectors[segment + 1], angles[segment],
                                  std::clamp(into, 0.0, 1.0)));
    }
    return samples;
}

} // namespace varnquery::server
