#pragma once

// The varnquery-batch command-line front end, kept apart from main() so that
// tests and fuzzers drive the very code path the executable runs.
//
// Usage: varnquery-batch [options] <path_to_hgt_directory>
// Reads one point per line from standard input and writes each line back to
// standard output with the elevation appended. Returns the exit status: 0
// when every line was read and answered, 1 for malformed lines, a read or
// write error, or bad usage.

namespace varnquery::batch {

// Reads from file descriptor `input` and writes to `output`; messages go to
// standard error.
[[nodiscard]] int run_batch(int argc, const char* const argv[], int input, int output);

} // namespace varnquery::batch
