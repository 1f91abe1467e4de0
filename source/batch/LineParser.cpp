#include "LineParser.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace varnquery::batch {

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view field)
{
    while (!field.empty() && is_blank(field.front())) {
        field.remove_prefix(1);
    }
    while (!field.empty() && is_blank(field.back())) {
        field.remove_suffix(1);
    }
    return field;
}

// The next field of `rest`, which loses it and its separator.
std::string_view next_field(std::string_view& rest, char separator)
{
    if (separator == ' ') {
        while (!rest.empty() && rest.front() == ' ') {
            rest.remove_prefix(1);
        }
    }
    const std::size_t end = rest.find(separator);
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return trim(field);
}

// Clinger's fast path: a decimal of at most 15 digits, scaled by at most
// 10^22, is two exactly representable doubles, and one IEEE multiplication
// or division of them is correctly rounded: the same double that strtod and
// from_chars give, in a fraction of their time. False when the text is not
// of that form; `value` is then unset.
bool parse_short_decimal(const char* first, const char* last, double& value)
{
    static constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const bool negative = first != last && *first == '-';
    if (negative) {
        ++first;
    }
    std::uint64_t mantissa = 0;
    bool any_digit = false; // "." alone is no number
    int digits = 0;
    int scale = 0; // digits after the point
    bool point = false;
    for (; first != last; ++first) {
        const char c = *first;
        if (c >= '0' && c <= '9') {
            any_digit = true;
            if (digits > 0 || c != '0') {
                ++digits;
            }
            mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
            scale += point ? 1 : 0;
            if (digits > 15) {
                return false;
            }
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!any_digit) {
        return false;
    }
    int exponent = 0;
    if (first != last) {
        if (*first != 'e' && *first != 'E') {
            return false;
        }
        ++first;
        bool negative_exponent = false;
        if (first != last && (*first == '+' || *first == '-')) {
            negative_exponent = *first == '-';
            ++first;
        }
        if (first == last || last - first > 3) {
            return false;
        }
        for (; first != last; ++first) {
            if (*first < '0' || *first > '9') {
                return false;
            }
            exponent = exponent * 10 + (*first - '0');
        }
        exponent = negative_exponent ? -exponent : exponent;
    }
    const int power = exponent - scale;
    if (power < -22 || power > 22) {
        return false;
    }
    const auto exact = static_cast<double>(mantissa);
    const double magnitude =
        power < 0 ? exact / powers_of_ten[-power] : exact * powers_of_ten[power];
    value = negative ? -magnitude : magnitude;
    return true;
}

} // namespace

char separator_of(std::string_view line)
{
    if (line.find(',') != std::string_view::npos) {
        return ',';
    }
    if (line.find('\t') != std::string_view::npos) {
        return '\t';
    }
    return ' ';
}

bool parse_number(std::string_view field, double& value)
{
    const char* first = field.data();
    const char* const last = field.data() + field.size();
    if (first != last && *first == '+') {
        ++first; // from_chars takes '-' only
        if (first != last && *first == '-') {
            return false;
        }
    }
    const char* digits = first != last && *first == '-' ? first + 1 : first;
    // A digit or a point must come first: no "inf", "nan" or hexadecimal.
    if (digits == last || !((*digits >= '0' && *digits <= '9') || *digits == '.')) {
        return false;
    }
    if (parse_short_decimal(first, last, value)) {
        return true;
    }
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    return error == std::errc() && end == last;
}

ParsedLine parse_line(std::string_view line)
{
    ParsedLine parsed;
    parsed.separator = separator_of(line);
    if (trim(line).empty()) {
        parsed.kind = ParsedLine::Kind::blank;
        return parsed;
    }
    if (line.front() == '#') {
        parsed.kind = ParsedLine::Kind::comment;
        return parsed;
    }
    std::string_view rest = line;
    const std::string_view latitude = next_field(rest, parsed.separator);
    const std::string_view longitude = next_field(rest, parsed.separator);
    if (parse_number(latitude, parsed.latitude) && parse_number(longitude, parsed.longitude)) {
        parsed.kind = ParsedLine::Kind::point;
    }
    return parsed;
}

} // namespace varnquery::batch
