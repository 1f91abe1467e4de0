#pragma once

// How many CPUs this process may run on, as `nproc` counts them: the CPUs
// of its affinity mask, fewer where a cgroup v2 `cpu.max` quota allows
// less time than that (rounded up), and at least 1. Every front end sizes
// its default thread count with it.

#include <string>
#include <string_view>

namespace varnquery {

[[nodiscard]] unsigned usable_cpus();

// The CPUs a cgroup v2 `cpu.max` text ("QUOTA PERIOD" or "max PERIOD")
// allows, rounded up; 0 where it sets no limit or cannot be read.
[[nodiscard]] unsigned cpus_of_quota(std::string_view cpu_max);

// The tightest cpu.max quota of the cgroup v2 that `self_cgroup` (the text of
// /proc/self/cgroup) names and of every cgroup above it, read below `root`
// (/sys/fs/cgroup); 0 where none sets a limit.
[[nodiscard]] unsigned cpus_of_cgroup(std::string_view self_cgroup, const std::string& root);

} // namespace varnquery
