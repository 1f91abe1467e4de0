#pragma once

// The files of points that varnquery-fetch reads the cells from.
//
// A points file holds the lines varnquery-batch reads, parsed by its own
// parser: a header may come first, blank lines and '#' comments are
// skipped, and any other line that is no point is a bad line. A GPX file
// gives the lat and lon attributes of its trkpt, rtept and wpt elements;
// it is read by expat, which is not let near entities: a document that
// declares any is refused, and external ones are never loaded.
//
// Both give every point they read to `cells`, and each problem found in the
// file, as a message naming the file and line, to `problems`. They return
// false when the file cannot be opened or read, with the reason in `error`.

#include "NeededCells.h"

#include <string>
#include <vector>

namespace varnquery::fetch {

[[nodiscard]] bool read_points_file(const std::string& path, NeededCells& cells,
                                    std::vector<std::string>& problems, std::string& error);

[[nodiscard]] bool read_gpx_file(const std::string& path, NeededCells& cells,
                                 std::vector<std::string>& problems, std::string& error);

} // namespace varnquery::fetch
