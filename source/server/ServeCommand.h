#pragma once

// The varnquery-serve command line, kept apart from main() so that tests
// drive the very code path the executable runs.
//
// Usage: varnquery-serve [options] NAME=DIR [NAME=DIR...]
// Serves elevations over HTTP until SIGTERM or SIGINT. Returns the exit
// status: 0 after a stop by signal (or for --help and --version), 1 for bad
// usage or an address it cannot listen on.

namespace varnquery::server {

[[nodiscard]] int run_serve(int argc, const char* const argv[]);

} // namespace varnquery::server
