// Fuzzes the front end through run_command_line, the path main() takes.
// The input is split at NUL bytes into the arguments (so argument counts vary
// too); a first argument starting with '@' has the '@' replaced by a tile
// directory, so that inputs reach real tiles. Every outcome must be one of
// the documented ones, and the tile directory must stay as it was.

#include "CommandLine.h"
#include "FuzzTiles.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace varnquery::test_support;

// The expected texts are compared with standard error as whole strings, so a changed space or line
// end in the tool's messages aborts the run.
const std::string usage = "Usage: varnquery <path_to_hgt_directory> <latitude> <longitude>\n"
                          "Example: varnquery ../varnholt_dem_cache/hgt_tiles 45.07 7.68\n";
const std::string invalid_format = "Error: Invalid latitude or longitude format.\n";
const std::string out_of_range = "Error: Latitude or longitude value is out of range.\n";

// Filled by LLVMFuzzerInitialize before the first input and shared by all inputs, so the same
// tiles serve the whole run.
std::unique_ptr<varnquery::fuzzing::FuzzTiles> tiles;

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "violated: %s\n", what);
        std::abort();
    }
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    // compare clamps the count to the text's length, so a text shorter than the prefix compares
    // unequal instead of being read past its end.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Status of strtod on the text: 0 number, 1 no number, 2 range error.
int parse_status(const std::string& text)
{
    char* end = nullptr;
    // strtod leaves errno alone on success, so a stale ERANGE from an earlier call would otherwise
    // turn a good number into status 2.
    errno = 0;
    (void)std::strtod(text.c_str(), &end);
    // Only a text with no number at its start fails here; trailing characters are accepted, so
    // "45abc" has status 0.
    if (end == text.c_str()) {
        return 1;
    }
    return errno == ERANGE ? 2 : 0;
}

bool is_result_line(const std::string& line)
{
    if (line == "Result: Elevation data not available for this location.") {
        return true;
    }
    const std::string prefix = "Result: Elevation is ";
    const std::string suffix = " meters.";
    // The length must exceed prefix plus suffix (21 + 8 characters), which leaves at least one
    // character for the number and keeps the two from sharing a space.
    if (!starts_with(line, prefix) || line.size() <= prefix.size() + suffix.size() ||
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    const std::string number =
        line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    const long value = std::strtol(number.c_str(), nullptr, 10);
    // Converting back and comparing rejects whatever strtol tolerates, such as "007", "+5", "-0"
    // or "12x". The range leaves out -32768, so that sample may not be printed as an elevation.
    return std::to_string(value) == number && value >= -32767 && value <= 32767;
}

bool warnings_only(const std::string& err)
{
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (!starts_with(line, "Warning: ") &&
            !starts_with(line, "Error: Failed to read all data from ")) {
            return false;
        }
    }
    // getline also returns a last line without its newline, so the line end is checked here; empty
    // output passes.
    return err.empty() || err.back() == '\n';
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tiles = std::make_unique<varnquery::fuzzing::FuzzTiles>([](const std::filesystem::path& dir) {
        // The fixtures cover a whole tile with -32768 at its centre (45.5, 7.5), a file one byte
        // short, and a directory bearing a tile's name.
        TileSamples samples = pattern_tile();
        set_sample(samples, 1800, 1800, -32768);
        write_tile(dir / "N45E007.hgt", samples);
        write_file_of_size(dir / "N10E010.hgt", tile_bytes - 1);
        std::filesystem::create_directory(dir / "N20E020.hgt");
    });
    // Resetting the pointer runs the fixture's final comparison; a handler registered now runs
    // before the destructors of the globals above.
    std::atexit([] { tiles.reset(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> args{"varnquery"};
    std::string current;
    // Stops at six arguments, program name included, and drops the remaining input. Four is the
    // valid count, so both too few and too many occur.
    for (std::size_t i = 0; i < size && args.size() < 6; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    // The last argument has no NUL after it. Empty input therefore still gives one empty argument.
    if (args.size() < 6) {
        args.push_back(current);
    }
    if (args.size() > 1 && starts_with(args[1], "@")) {
        args[1] = tiles->str() + args[1].substr(1);
    }
    // These pointers refer to the strings in args, which must not change from here until the call
    // returns.
    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);

    std::ostringstream out;
    std::ostringstream err;
    std::streambuf* saved_out = std::cout.rdbuf(out.rdbuf());
    std::streambuf* saved_err = std::cerr.rdbuf(err.rdbuf());
    const int status = varnquery::run_command_line(static_cast<int>(args.size()), argv.data());
    // The buffers are locals, so the streams must get their own back before this function returns.
    std::cout.rdbuf(saved_out);
    std::cerr.rdbuf(saved_err);
    std::cout.clear();

    const std::string o = out.str();
    const std::string e = err.str();
    if (args.size() != 4) {
        require(status == 1 && o.empty() && e == usage, "wrong argument count gives usage");
        return 0;
    }
    const int lat = parse_status(args[2]);
    const int lon = parse_status(args[3]);
    // Latitude's failure wins: "1e999" with "abc" expects the range error, not the format error.
    const int first_failure = lat != 0 ? lat : lon;
    if (first_failure == 1) {
        require(status == 1 && o.empty() && e == invalid_format + usage, "invalid format");
    } else if (first_failure == 2) {
        require(status == 1 && o.empty() && e == out_of_range + usage, "out of range");
    } else {
        require(status == 0, "a parsed query exits 0");
        const std::size_t first_end = o.find('\n');
        require(first_end != std::string::npos && starts_with(o, "Querying for Latitude="),
                "query line first");
        const std::string rest = o.substr(first_end + 1);
        // The only newline allowed after the query line is the final character, so a second result
        // line fails.
        require(!rest.empty() && rest.back() == '\n' && rest.find('\n') == rest.size() - 1 &&
                    is_result_line(rest.substr(0, rest.size() - 1)),
                "one result line");
        require(warnings_only(e), "standard error holds warnings only");
    }
    return 0;
}
