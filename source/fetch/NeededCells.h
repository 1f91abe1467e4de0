#pragma once

// The 1-degree cells whose tiles the readers need for some boxes and points.
//
// A point needs the cell the readers answer it from (latitude 90 and
// longitude 180 have none); with interpolation, also each neighbour its
// window reaches into near a cell edge. A box needs every cell it covers:
// its south and west edges are in it, and so are its north and east edges
// unless they lie on a whole degree, where the box ends at the cell
// boundary (45,7,46,8 is one cell). A box whose west edge is east of its
// east edge crosses the antimeridian.

#include "TileGeometry.h"

#include <varnquery/TileStore.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varnquery::fetch {

struct Box {
    double south = 0.0;
    double west = 0.0;
    double north = 0.0;
    double east = 0.0;
};

// "SOUTH,WEST,NORTH,EAST" in decimal degrees; an empty string when good,
// else what is wrong.
[[nodiscard]] std::string parse_box(std::string_view text, Box& box);

class NeededCells {
public:
    // `grid`: the dataset's tile grid, for the reach of interpolation windows.
    explicit NeededCells(Interpolation interpolation,
                         const detail::Grid& grid = detail::hgt_one_arc_second);

    // A point outside the readers' range needs nothing.
    void add_point(double latitude, double longitude);
    void add_box(const Box& box);

    // South to north, west to east within a row.
    [[nodiscard]] std::vector<detail::Cell> cells() const;

private:
    void add(detail::Cell cell) { needed_.insert(detail::cell_number(cell)); }
    void add_part(double south, double west, double north, double east);

    Interpolation interpolation_;
    detail::Grid grid_;
    std::set<int> needed_; // cell numbers
};

} // namespace varnquery::fetch
