#include "CommandLine.h"
#include "TileMaker.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using namespace varnquery::test_support;

// Runs the command line in this process, as the fuzzer does, with its
// standard output and error captured.
struct CapturedRun {
    int status;
    std::string out;
    std::string err;
};

CapturedRun run_in_process(const std::string& dir, const char* lat, const char* lon,
                           int errno_before)
{
    std::ostringstream out;
    std::ostringstream err;
    auto* saved_out = std::cout.rdbuf(out.rdbuf());
    auto* saved_err = std::cerr.rdbuf(err.rdbuf());
    const char* const argv[] = {"varnquery", dir.c_str(), lat, lon};
    errno = errno_before;
    const int status = varnquery::run_command_line(4, argv);
    std::cout.rdbuf(saved_out);
    std::cerr.rdbuf(saved_err);
    return {status, out.str(), err.str()};
}

// An earlier call in the same process may leave ERANGE behind; a number in
// range must still parse as one.
TEST(CommandLineTest, StaleRangeErrorDoesNotSpoilTheNextParse)
{
    TempDir dir;
    write_tile(dir.path() / "N45E007.hgt", pattern_tile(3));
    struct Case {
        const char* lat;
        const char* lon;
        std::string out;
    };
    const Case cases[] = {
        {"91", "0",
         "Querying for Latitude=91, Longitude=0\n"
         "Result: Elevation data not available for this location.\n"},
        {"45", "7",
         "Querying for Latitude=45, Longitude=7\n"
         "Result: Elevation is " +
             std::to_string(pattern_sample(3600, 0, 3)) + " meters.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lat) + " " + c.lon);
        const CapturedRun run = run_in_process(dir.str(), c.lat, c.lon, ERANGE);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
}

} // namespace
