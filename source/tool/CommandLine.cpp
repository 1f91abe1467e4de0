#include "CommandLine.h"

#include <varnquery/ElevationReader.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <ostream>
#include <string>

namespace varnquery {

namespace {

enum class ParseOutcome { number, no_number, out_of_range };

// strtod rules: leading white space skipped, trailing text ignored; hex,
// infinity and NaN forms accepted; overflow and underflow are range errors.
ParseOutcome parse_coordinate(const char* text, double& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    if (end == text) {
        return ParseOutcome::no_number;
    }
    if (errno == ERANGE) {
        return ParseOutcome::out_of_range;
    }
    return ParseOutcome::number;
}

// Prints the message for a failed parse; true when the text held a number.
bool parse_argument(const char* text, double& value)
{
    switch (parse_coordinate(text, value)) {
    case ParseOutcome::number:
        return true;
    case ParseOutcome::no_number:
        std::cerr << "Error: Invalid latitude or longitude format." << std::endl;
        break;
    case ParseOutcome::out_of_range:
        std::cerr << "Error: Latitude or longitude value is out of range." << std::endl;
        break;
    }
    print_usage();
    return false;
}

// Default stream format (%g style) for finite values; infinities and NaN get
// one spelling on every platform, whatever the C runtime would print.
struct Number {
    double value;
};

std::ostream& operator<<(std::ostream& out, Number number)
{
    if (std::isnan(number.value)) {
        return out << "nan";
    }
    if (std::isinf(number.value)) {
        return out << (number.value < 0 ? "-inf" : "inf");
    }
    return out << number.value;
}

} // namespace

void print_usage()
{
    std::cerr << "Usage: varnquery <path_to_hgt_directory> <latitude> <longitude>" << std::endl;
    std::cerr << "Example: varnquery ../varnholt_dem_cache/hgt_tiles 45.07 7.68" << std::endl;
}

int run_command_line(int argc, const char* const argv[])
{
    if (argc != 4) {
        print_usage();
        return 1;
    }
    const std::string hgt_dir = argv[1];
    double lat = 0.0;
    double lon = 0.0;
    if (!parse_argument(argv[2], lat) || !parse_argument(argv[3], lon)) {
        return 1;
    }

    try {
        ElevationReader reader(hgt_dir);
        const double elevation = reader.get_elevation(lat, lon);
        // After the query, so that the reader's warnings come first.
        std::cout << "Querying for Latitude=" << Number{lat} << ", Longitude=" << Number{lon}
                  << std::endl;
        if (elevation == ElevationReader::no_data) {
            std::cout << "Result: Elevation data not available for this location." << std::endl;
        } else {
            std::cout << "Result: Elevation is " << Number{elevation} << " meters." << std::endl;
        }
    } catch (const std::exception& error) {
        std::cerr << "An unexpected error occurred: " << error.what() << std::endl;
        return 1;
    }

    // A result that never reached its reader is a failure, not a success.
    if (!std::cout) {
        std::cerr << "Error: Failed to write to standard output." << std::endl;
        return 1;
    }
    return 0;
}

} // namespace varnquery
