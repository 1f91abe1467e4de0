#include "LineParser.h"

#include "PlainPoint.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

namespace varnquery::lines {

namespace {

#ifdef VARNQUERY_EIGHT_DIGITS_AT_ONCE
using namespace plain_point;
#endif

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

bool is_digit(char c)
{
    return static_cast<unsigned char>(c - '0') <= 9;
}

#ifdef VARNQUERY_EIGHT_DIGITS_AT_ONCE

// The value of the first `count` (0 to 8) characters of the word, all digits.
std::uint64_t digits_value(std::uint64_t word, unsigned count)
{
    if (count == 0) {
        return 0;
    }
    // Leading zero bytes in front, so that the digits end the eight.
    return eight_digits_value((word ^ every_byte('0')) << (8 * (8 - count)));
}

// The eight bytes from `first` on, the first in the lowest; where fewer than
// eight are left before `last`, the last eight bytes shifted down, so that
// zero bytes (no digits) follow. False when not even those can be read:
// bytes from `bound` on may be.
bool word_at(const char* bound, const char* first, const char* last, std::uint64_t& word)
{
    const auto left = last - first;
    if (left >= 8) {
        std::memcpy(&word, first, sizeof word);
    } else if (left > 0 && last - bound >= 8) {
        std::memcpy(&word, last - 8, sizeof word);
        word >>= 8 * (8 - left);
    } else {
        return false;
    }
    return true;
}

// The form nearly every coordinate has: up to seven digits, a point and up
// to eight digits, or up to seven digits alone, with no exponent after. One
// word each for the two runs of digits, no loop. Returns where the number
// ends; nullptr when the text is not of this form, for the general scan to
// decide. At most 15 digits, so the mantissa is below 2^53.
const char* scan_plain_decimal(const char* bound, const char* first, const char* last,
                               bool negative, double& value)
{
    static constexpr double powers_of_ten[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    static constexpr std::uint64_t scale[] = {1,      10,      100,      1000,     10000,
                                              100000, 1000000, 10000000, 100000000};
    std::uint64_t integer_word = 0;
    if (!word_at(bound, first, last, integer_word)) {
        return nullptr;
    }
    const unsigned integer_digits = leading_digits(integer_word);
    if (integer_digits == 8) {
        return nullptr;
    }
    const std::uint64_t integer = digits_value(integer_word, integer_digits);
    const char* end = first + integer_digits;
    unsigned fraction_digits = 0;
    std::uint64_t fraction = 0;
    if (end != last && *end == '.') {
        const char* const start = end + 1;
        std::uint64_t word = 0; // no bytes left: no digits
        if (start != last && !word_at(bound, start, last, word)) {
            return nullptr;
        }
        fraction_digits = leading_digits(word);
        if (fraction_digits == 8 && last - start > 8 && is_digit(start[8])) {
            return nullptr;
        }
        fraction = digits_value(word, fraction_digits);
        end = start + fraction_digits;
    }
    if (integer_digits + fraction_digits == 0 || (end != last && (*end == 'e' || *end == 'E'))) {
        return nullptr;
    }
    const auto exact = static_cast<double>(integer * scale[fraction_digits] + fraction);
    const double magnitude = exact / powers_of_ten[fraction_digits];
    value = negative ? -magnitude : magnitude;
    return end;
}

#endif

// Reads the run of digits at `first` into `mantissa` (which wraps beyond 19
// digits: the caller counts them and gives up then).
const char* read_digits(const char* first, const char* last, std::uint64_t& mantissa)
{
    for (; first != last && is_digit(*first); ++first) {
        mantissa = mantissa * 10 + static_cast<unsigned>(*first - '0');
    }
    return first;
}

// Clinger's fast path: a decimal whose digits make an integer below 2^53,
// scaled by at most 10^22, is two exactly representable doubles, and one IEEE
// multiplication or division of them is correctly rounded: the same double
// that strtod and from_chars give, in a fraction of their time.
//
// Scans such a decimal (an optional sign, digits with an optional point, an
// optional exponent of up to three digits) at `first` and returns where it
// ends; nullptr when the text there is not of that form, which leaves the
// verdict to the full parse. Bytes from `bound` on may be read.
const char* scan_short_decimal(const char* bound, const char* first, const char* last,
                               double& value)
{
    static constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr std::uint64_t exact_limit = std::uint64_t{1} << 53;
    const bool negative = first != last && *first == '-';
    if (first != last && (*first == '-' || *first == '+')) {
        ++first;
    }
#ifdef VARNQUERY_EIGHT_DIGITS_AT_ONCE
    if (const char* const end = scan_plain_decimal(bound, first, last, negative, value)) {
        return end;
    }
#else
    (void)bound;
#endif
    std::uint64_t mantissa = 0;
    const char* const integer_end = read_digits(first, last, mantissa);
    const char* end = integer_end;
    std::ptrdiff_t scale = 0; // digits after the point
    if (end != last && *end == '.') {
        const char* const fraction = end + 1;
        end = read_digits(fraction, last, mantissa);
        scale = end - fraction;
    }
    const std::ptrdiff_t digits = (integer_end - first) + scale;
    if (digits == 0 || digits > 19 || mantissa > exact_limit) {
        return nullptr; // "." alone is no number; long ones go the slow way
    }
    std::ptrdiff_t exponent = 0;
    if (end != last && (*end == 'e' || *end == 'E')) {
        ++end;
        bool negative_exponent = false;
        if (end != last && (*end == '+' || *end == '-')) {
            negative_exponent = *end == '-';
            ++end;
        }
        const char* const exponent_digits = end;
        for (; end != last && is_digit(*end); ++end) {
            if (end - exponent_digits == 3) {
                return nullptr;
            }
            exponent = exponent * 10 + (*end - '0');
        }
        if (end == exponent_digits) {
            return nullptr;
        }
        exponent = negative_exponent ? -exponent : exponent;
    }
    const std::ptrdiff_t power = exponent - scale;
    if (power < -22 || power > 22) {
        return nullptr;
    }
    const auto exact = static_cast<double>(mantissa);
    const double magnitude =
        power < 0 ? exact / powers_of_ten[-power] : exact * powers_of_ten[power];
    value = negative ? -magnitude : magnitude;
    return end;
}

const char* skip_blanks(const char* first, const char* last)
{
    while (first != last && is_blank(*first)) {
        ++first;
    }
    return first;
}

// The common line, two plain decimals and a comma ("45.07,7.68", maybe with
// blanks and more fields), in one pass; false leaves the line to the
// general rules, which give the same verdict on every line taken here.
bool parse_comma_point(std::string_view line, ParsedLine& parsed)
{
    const char* const first = line.data();
    const char* const last = first + line.size();
    const char* at = scan_short_decimal(first, skip_blanks(first, last), last, parsed.latitude);
    if (at == nullptr) {
        return false;
    }
    at = skip_blanks(at, last);
    if (at == last || *at != ',') {
        return false; // the separator may be another, or the field may go on
    }
    at = scan_short_decimal(first, skip_blanks(at + 1, last), last, parsed.longitude);
    if (at == nullptr) {
        return false;
    }
    at = skip_blanks(at, last);
    if (at != last && *at != ',') {
        return false;
    }
    parsed.kind = ParsedLine::Kind::point;
    parsed.separator = ',';
    return true;
}

} // namespace

LineMarks marks_of(std::string_view line)
{
    LineMarks marks;
    marks.comma = line.find(',') != std::string_view::npos;
    marks.tab = line.find('\t') != std::string_view::npos;
    marks.semicolon = line.find(';') != std::string_view::npos;
    return marks;
}

char separator_for(LineMarks marks)
{
    if (marks.semicolon && !marks.comma) {
        return ';';
    }
    return marks.comma ? ',' : marks.tab ? '\t' : ' ';
}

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
    if (scan_short_decimal(field.data(), first, last, value) == last) {
        return true;
    }
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    return error == std::errc() && end == last;
}

bool parse_number_with_decimal_comma(std::string_view field, double& value)
{
    const std::size_t comma = field.find(',');
    if (comma == std::string_view::npos) {
        return parse_number(field, value);
    }
    // One decimal comma, and then no point: "45,25" reads as 45.25.
    if (field.find(',', comma + 1) != std::string_view::npos ||
        field.find('.') != std::string_view::npos) {
        return false;
    }
    constexpr std::size_t on_the_stack = 64;
    if (field.size() > on_the_stack) {
        std::string text(field);
        text[comma] = '.';
        return parse_number(text, value);
    }
    char text[on_the_stack];
    field.copy(text, field.size());
    text[comma] = '.';
    return parse_number(std::string_view(text, field.size()), value);
}

namespace {

// The first two semicolon fields as numbers, decimal commas allowed.
bool parse_semicolon_point(std::string_view line, ParsedLine& parsed)
{
    std::string_view rest = line;
    const std::string_view latitude = next_field(rest, ';');
    const std::string_view longitude = next_field(rest, ';');
    return parse_number_with_decimal_comma(latitude, parsed.latitude) &&
           parse_number_with_decimal_comma(longitude, parsed.longitude);
}

} // namespace

ParsedLine parse_line(std::string_view line)
{
    ParsedLine parsed;
    if (parse_comma_point(line, parsed)) {
        return parsed;
    }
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
        return parsed;
    }
    const LineMarks marks = marks_of(line);
    if (marks.semicolon && parse_semicolon_point(line, parsed)) {
        parsed.kind = ParsedLine::Kind::point;
        parsed.separator = ';';
        return parsed;
    }
    parsed.separator = separator_for(marks);
    return parsed;
}

} // namespace varnquery::lines
