#include "NeededCells.h"

#include "Interpolation.h"
#include "LineParser.h"

#include <algorithm>
#include <cmath>

namespace varnquery::fetch {
namespace {

// The cells of one axis that [low, high] covers, by the box rule, before
// any window reach: whole numbers from floor(low) up, ending below `high`
// when it is a whole degree past `low`.
void axis_cells(double low, double high, int& first, int& last)
{
    first = static_cast<int>(std::floor(low));
    const double top = std::floor(high);
    last = static_cast<int>(top == high && high > low ? top - 1.0 : top);
}

// Points of [low, high] nearest its ends that a reader answers: those whose
// windows reach furthest past the box's cells. `limit` is the first value
// out of range (90 or 180).
std::vector<double> axis_probes(double low, double high, double limit)
{
    std::vector<double> probes{low};
    if (high > low) {
        probes.push_back(std::nextafter(low, high));
        const double top = std::nextafter(high, low);
        probes.push_back(top);
        if (std::floor(high) != high) {
            probes.push_back(high);
        }
    }
    std::vector<double> in_range;
    for (const double probe : probes) {
        if (probe < limit) {
            in_range.push_back(probe);
        }
    }
    return in_range;
}

} // namespace

std::string parse_box(std::string_view text, Box& box)
{
    double values[4] = {};
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        const std::size_t comma = i < 3 ? text.find(',', at) : text.size();
        if (comma == std::string_view::npos) {
            return "it needs four numbers, SOUTH,WEST,NORTH,EAST";
        }
        if (!lines::parse_number(text.substr(at, comma - at), values[i])) {
            return "'" + std::string(text.substr(at, comma - at)) + "' is not a number";
        }
        at = comma + 1;
    }
    box = {values[0], values[1], values[2], values[3]};
    for (const double latitude : {box.south, box.north}) {
        if (!(latitude >= -90.0 && latitude <= 90.0)) {
            return "latitudes go from -90 to 90";
        }
    }
    for (const double longitude : {box.west, box.east}) {
        if (!(longitude >= -180.0 && longitude <= 180.0)) {
            return "longitudes go from -180 to 180";
        }
    }
    if (box.south > box.north) {
        return "SOUTH is north of NORTH";
    }
    return {};
}

NeededCells::NeededCells(Interpolation interpolation, const detail::Grid& grid)
    : interpolation_(interpolation), grid_(grid)
{
}

void NeededCells::add_point(double latitude, double longitude)
{
    if (!detail::in_range(latitude, longitude)) {
        return;
    }
    const detail::Cell home = detail::cell_of(latitude, longitude);
    const detail::WindowReach reach =
        detail::window_reach(grid_, detail::window_of(grid_, latitude, longitude, interpolation_));
    for (int north = -1; north <= 1; ++north) {
        if ((north == 1 && !reach.north) || (north == -1 && !reach.south)) {
            continue;
        }
        for (int east = -1; east <= 1; ++east) {
            if ((east == 1 && !reach.east) || (east == -1 && !reach.west)) {
                continue;
            }
            detail::Cell cell{};
            if (detail::neighbour_cell(home, north, east, cell)) {
                add(cell);
            }
        }
    }
}

void NeededCells::add_box(const Box& box)
{
    if (box.west <= box.east) {
        add_part(box.south, box.west, box.north, box.east);
    } else {
        add_part(box.south, box.west, box.north, 180.0);
        add_part(box.south, -180.0, box.north, box.east);
    }
}

// A box that does not cross the antimeridian: its cells, widened by one on
// each side that a window from inside the box reaches past.
void NeededCells::add_part(double south, double west, double north, double east)
{
    int lat_first = 0;
    int lat_last = 0;
    int lon_first = 0;
    int lon_last = 0;
    axis_cells(south, north, lat_first, lat_last);
    axis_cells(west, east, lon_first, lon_last);
    // Windows along each axis depend on that axis's coordinate only, so the
    // probes nearest the box's ends show every side a window reaches past.
    const std::vector<double> lat_probes = axis_probes(south, north, 90.0);
    const std::vector<double> lon_probes = axis_probes(west, east, 180.0);
    if (lat_probes.empty() || lon_probes.empty()) {
        return; // only latitude 90 or longitude 180: no cell
    }
    bool north_reach = false;
    bool south_reach = false;
    bool west_reach = false;
    bool east_reach = false;
    for (const double latitude : lat_probes) {
        for (const double longitude : lon_probes) {
            const detail::Cell home = detail::cell_of(latitude, longitude);
            const detail::WindowReach reach = detail::window_reach(
                grid_, detail::window_of(grid_, latitude, longitude, interpolation_));
            north_reach = north_reach || (reach.north && home.lat == lat_last);
            south_reach = south_reach || (reach.south && home.lat == lat_first);
            west_reach = west_reach || (reach.west && home.lon == lon_first);
            east_reach = east_reach || (reach.east && home.lon == lon_last);
        }
    }
    const int lon_count =
        std::min(360, lon_last - lon_first + 1 + (west_reach ? 1 : 0) + (east_reach ? 1 : 0));
    for (int lat = lat_first - (south_reach ? 1 : 0); lat <= lat_last + (north_reach ? 1 : 0);
         ++lat) {
        // Walked cell by cell with neighbour_cell, which wraps across the
        // antimeridian and knows that there is no cell past a pole.
        detail::Cell cell{};
        if (!detail::neighbour_cell({lat, lon_first}, 0, west_reach ? -1 : 0, cell)) {
            continue;
        }
        for (int i = 0; i < lon_count; ++i) {
            add(cell);
            const detail::Cell here = cell;
            (void)detail::neighbour_cell(here, 0, 1, cell);
        }
    }
}

std::vector<detail::Cell> NeededCells::cells() const
{
    std::vector<detail::Cell> cells;
    for (const int number : needed_) {
        cells.push_back(detail::cell_from_number(number));
    }
    return cells;
}

} // namespace varnquery::fetch
