/*
 * Turns the text of --memory and --threads into checked numbers, or into the message for a usage
 * error. The output argument is written only on success, so a caller's default survives a bad
 * value.
 */
#include "ResourceOptions.h"

#include "UsableCpus.h"

#include <algorithm>
#include <cstdint>

namespace varnquery {

namespace {

// Largest MiB count whose byte count fits size_t: 4095 where size_t has 32 bits. Testing against
// it first keeps the multiplication from wrapping.
constexpr std::size_t most_mib = static_cast<std::size_t>(-1) / mebibyte;

// ", not 'VALUE'." or "." when the value is missing.
std::string not_value(const OptionReader& option)
{
    return option.missing() ? std::string(".") : ", not '" + std::string(option.value()) + "'.";
}

} // namespace

std::string read_memory_option(const OptionReader& option, std::size_t& bytes)
{
    std::size_t mib = 0;
    std::uint64_t wide = 0;
    if (!option.missing() && option.number(mib) && mib <= most_mib) {
        bytes = mib * mebibyte;
        return {};
    }
    // A number too large for this process's size_t is said so.
    if (!option.missing() && (option.number(mib) || option.number(wide))) {
        return "--memory " + std::string(option.value()) + " is too large for a " +
               std::to_string(8 * sizeof(std::size_t)) + "-bit process; the largest is " +
               std::to_string(most_mib) + ".";
    }
    return "--memory needs a number of MiB" + not_value(option);
}

std::string read_threads_option(const OptionReader& option, unsigned& threads)
{
    unsigned value = 0;
    if (!option.missing() && option.number(value) && value >= 1 && value <= most_threads) {
        threads = value;
        return {};
    }
    return "--threads needs a number from 1 to " + std::to_string(most_threads) + not_value(option);
}

unsigned default_threads()
{
    return std::min(usable_cpus(), most_threads);
}

} // namespace varnquery
