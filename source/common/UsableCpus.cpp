/*
 * Works out a CPU count from the process's affinity mask and, on Linux, from cgroup v2 quotas,
 * taking the smaller. Throughout, 0 means "no limit known", so a source that can't be read drops
 * out instead of lowering the result. Only usable_cpus turns a final 0 into a real count.
 */
#include "UsableCpus.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

namespace varnquery {

namespace {

// Takes leading digits off the front of text and leaves the rest for the caller; on failure text
// is unchanged.
bool read_number(std::string_view& text, std::uint64_t& number)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end == text.data()) {
        return false;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

std::string file_text(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    // An unreadable file gives empty text, which cpus_of_quota takes as no limit.
    return file ? text.str() : std::string();
}

#ifdef __linux__
unsigned affinity_cpus()
{
    // Masks grow until they hold every CPU the kernel knows.
    for (std::size_t size = 1024; size <= (std::size_t{1} << 20); size *= 2) {
        cpu_set_t* const set = CPU_ALLOC(size);
        if (set == nullptr) {
            return 0;
        }
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        const bool got = sched_getaffinity(0, bytes, set) == 0;
        const int count = got ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (got) {
            return static_cast<unsigned>(count);
        }
        // EINVAL means the mask was too small for the kernel's, so a doubled one is tried; other
        // errors would not change with size.
        if (errno != EINVAL) {
            return 0;
        }
    }
    return 0;
}
#endif

} // namespace

unsigned cpus_of_cgroup(std::string_view self_cgroup, const std::string& root)
{
    // cgroup v2 has one line, "0::/path".
    std::string path;
    while (!self_cgroup.empty()) {
        const std::size_t end = self_cgroup.find('\n');
        const std::string_view line = self_cgroup.substr(0, end);
        if (line.substr(0, 3) == "0::") {
            path = std::string(line.substr(3));
        }
        self_cgroup.remove_prefix(end == std::string_view::npos ? self_cgroup.size() : end + 1);
    }
    if (path.empty() || path.front() != '/') {
        return 0;
    }
    // A parent's quota holds its children too: the tightest of them all.
    unsigned tightest = 0;
    // For "/a/b" this reads cpu.max under /a/b, then /a, then the root itself.
    for (;;) {
        const unsigned cpus =
            cpus_of_quota(file_text(root + (path == "/" ? std::string() : path) + "/cpu.max"));
        if (cpus != 0 && (tightest == 0 || cpus < tightest)) {
            tightest = cpus;
        }
        if (path == "/") {
            return tightest;
        }
        const std::size_t slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

unsigned cpus_of_quota(std::string_view cpu_max)
{
    std::uint64_t quota = 0;
    std::uint64_t period = 0;
    if (!read_number(cpu_max, quota) || cpu_max.empty() || cpu_max.front() != ' ') {
        return 0; // "max": no limit
    }
    cpu_max.remove_prefix(1);
    if (!read_number(cpu_max, period) || period == 0 || quota == 0) {
        return 0;
    }
    // Rounds up: "150000 100000" gives 1 + 1 = 2 CPUs. The cap below keeps the value within
    // unsigned.
    const std::uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
    return static_cast<unsigned>(std::min<std::uint64_t>(cpus, 1u << 30));
}

unsigned usable_cpus()
{
    unsigned cpus = 0;
#ifdef _WIN32
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0) {
        // Each step clears the lowest set bit, so the loop runs once per CPU in the mask.
        for (; process != 0; process &= process - 1) {
            ++cpus;
        }
    }
#elif defined(__linux__)
    cpus = affinity_cpus();
    const unsigned quota = cpus_of_cgroup(file_text("/proc/self/cgroup"), "/sys/fs/cgroup");
    // A quota can only lower the count: 8 CPUs with a quota of 2 gives 2. It stands alone when the
    // affinity is unknown.
    if (quota != 0 && (cpus == 0 || quota < cpus)) {
        cpus = quota;
    }
#endif
    if (cpus == 0) {
        cpus = std::thread::hardware_concurrency();
    }
    // hardware_concurrency may itself return 0.
    return std::max(cpus, 1u);
}

} // namespace varnquery
