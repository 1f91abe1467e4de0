// Fuzzes varnquery-batch's line parser. Every input is a line: parsing must
// not crash, and each of its first two fields must be a number exactly when
// the C library's strtod reads the whole field as a decimal number that
// neither overflows nor underflows to zero, with the same value to the bit.

#include "LineParser.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using namespace varnquery::batch;

void require(bool condition, const char* what, std::string_view field)
{
    if (!condition) {
        std::fprintf(stderr, "violated: %s for field '%.*s'\n", what,
                     static_cast<int>(field.size()), field.data());
        std::abort();
    }
}

// Decimal text only: digits, point, sign and exponent characters.
bool looks_decimal(std::string_view field)
{
    if (field.empty()) {
        return false;
    }
    const char first =
        field[0] == '+' || field[0] == '-' ? (field.size() > 1 ? field[1] : 'x') : field[0];
    if (!((first >= '0' && first <= '9') || first == '.')) {
        return false;
    }
    for (const char c : field) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
            return false;
        }
    }
    return true;
}

void check_field(std::string_view field)
{
    double value = 0.0;
    const bool number = parse_number(field, value);
    const std::string text(field);
    errno = 0;
    char* end = nullptr;
    const double expected = std::strtod(text.c_str(), &end);
    // glibc flags a subnormal result as a range error too; only overflow and
    // underflow to zero make a field no number.
    const bool out_of_range = errno == ERANGE && (expected == 0.0 || std::isinf(expected));
    const bool strtod_number = looks_decimal(field) && end == text.c_str() + text.size() &&
                               !out_of_range && text.find('\0') == std::string::npos &&
                               !(field.size() > 1 && field[0] == '+' && field[1] == '-');
    require(number == strtod_number, "a number exactly when strtod reads all of it", field);
    if (number) {
        require(std::memcmp(&value, &expected, sizeof value) == 0, "the value strtod gives", field);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (line.find('\n') != std::string_view::npos) {
        return 0; // lines come without their line end
    }
    const ParsedLine parsed = parse_line(line);
    check_field(line);
    if (parsed.kind == ParsedLine::Kind::point) {
        require(line.find_first_not_of(" \t") != std::string_view::npos && line[0] != '#',
                "a point is neither blank nor a comment", line);
    }
    return 0;
}
