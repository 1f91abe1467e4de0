#pragma once

// The varnquery command-line front end, kept apart from main() so that tests
// and fuzzers drive the very code path the executable runs.
//
// Usage: varnquery <path_to_hgt_directory> <latitude> <longitude>
// Prints the query and its result to standard output; messages go to
// standard error. Returns the exit status: 0 when a query ran (with or
// without an elevation), 1 on bad arguments, an unexpected failure during
// the query, or a failed write to standard output.

namespace varnquery {

// Writes the usage and example lines to standard error.
void print_usage();

[[nodiscard]] int run_command_line(int argc, const char* const argv[]);

} // namespace varnquery
