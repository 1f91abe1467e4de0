#pragma once

// The options every long-running front end takes for its resources, read
// and worded in one place: --memory MIB (the tile budget) and --threads N.

#include "OptionReader.h"

#include <cstddef>
#include <string>

namespace varnquery {

constexpr unsigned most_threads = 1024;
constexpr std::size_t mebibyte = std::size_t{1} << 20;

// The value of --memory as bytes. Empty on success, else the message for
// a usage error (without "Error: ").
[[nodiscard]] std::string read_memory_option(const OptionReader& option, std::size_t& bytes);

// The value of --threads, from 1 to most_threads; the same contract.
[[nodiscard]] std::string read_threads_option(const OptionReader& option, unsigned& threads);

// Without --threads: one thread per CPU the process may use, at most most_threads.
[[nodiscard]] unsigned default_threads();

} // namespace varnquery
