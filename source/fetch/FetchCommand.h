#pragma once

// The varnquery-fetch command-line front end, kept apart from main() so
// that tests drive the very code path the executable runs.
//
// Usage: varnquery-fetch [options] DIR WHAT...
// Downloads into DIR exactly the tiles that the boxes, points files and GPX
// tracks given need, and that DIR does not hold yet. Returns the exit
// status: 0 when every tile needed is there or known to be absent from the
// dataset, 1 when any failed (each named with its reason) or an input file
// had bad lines, 2 for a usage error.

namespace varnquery::fetch {

[[nodiscard]] int run_fetch(int argc, const char* const argv[]);

} // namespace varnquery::fetch
