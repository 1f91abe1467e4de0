// Fuzzes varnquery-batch's line parser. Every input is a line: parsing must
// not crash; a field must be a number exactly when the C library's strtod
// reads the whole field as a decimal number that neither overflows nor
// underflows to zero, with the same value to the bit; and the whole line must
// get the verdict that the line rules, spelled out plainly here, give, from
// parse_line and from the plain-point path that reads lines from a block.

#include "LineParser.h"
#include "PlainPoint.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace varnquery::lines;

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

std::string_view trimmed(std::string_view field)
{
    const std::size_t first = field.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return field.substr(first, field.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string_view> split(std::string_view line, char separator)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find(separator, start);
        const std::string_view field = line.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!(separator == ' ' && field.empty())) {
            fields.push_back(trimmed(field));
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    fields.resize(fields.size() < 2 ? 2 : fields.size());
    return fields;
}

// A field with a decimal comma: the same field with a point, where it has
// one comma and no point.
bool decimal_comma_number(std::string_view field, double& value)
{
    const auto commas = std::count(field.begin(), field.end(), ',');
    if (commas == 0) {
        return parse_number(field, value);
    }
    if (commas > 1 || field.find('.') != std::string_view::npos) {
        return false;
    }
    std::string text(field);
    text[text.find(',')] = '.';
    return parse_number(text, value);
}

// The line rules without any shortcut: split at the separator (at runs of
// spaces when it is a space), trim each field, parse the first two; failing
// that, where the line holds a semicolon, the same at semicolons with
// decimal commas.
ParsedLine by_the_rules(std::string_view line)
{
    ParsedLine parsed;
    parsed.separator = line.find(',') != std::string_view::npos    ? ','
                       : line.find('\t') != std::string_view::npos ? '\t'
                                                                   : ' ';
    if (trimmed(line).empty()) {
        parsed.kind = ParsedLine::Kind::blank;
        return parsed;
    }
    if (line[0] == '#') {
        parsed.kind = ParsedLine::Kind::comment;
        return parsed;
    }
    const std::vector<std::string_view> fields = split(line, parsed.separator);
    if (parse_number(fields[0], parsed.latitude) && parse_number(fields[1], parsed.longitude)) {
        parsed.kind = ParsedLine::Kind::point;
        return parsed;
    }
    const bool semicolon = line.find(';') != std::string_view::npos;
    if (semicolon) {
        const std::vector<std::string_view> semicolon_fields = split(line, ';');
        if (decimal_comma_number(semicolon_fields[0], parsed.latitude) &&
            decimal_comma_number(semicolon_fields[1], parsed.longitude)) {
            parsed.kind = ParsedLine::Kind::point;
            parsed.separator = ';';
            return parsed;
        }
        if (line.find(',') == std::string_view::npos) {
            parsed.separator = ';';
        }
    }
    return parsed;
}

void check_line(std::string_view line, const ParsedLine& parsed)
{
    const ParsedLine expected = by_the_rules(line);
    require(parsed.kind == expected.kind, "the kind the line rules give", line);
    require(parsed.separator == expected.separator, "the separator the line rules give", line);
    if (parsed.kind == ParsedLine::Kind::point) {
        require(std::memcmp(&parsed.latitude, &expected.latitude, sizeof(double)) == 0 &&
                    std::memcmp(&parsed.longitude, &expected.longitude, sizeof(double)) == 0,
                "the coordinates the line rules give", line);
    }
}

// The line as a block of lines holds it, its LF after it, and beyond the
// block digits that would change a number read past its end: a line the
// plain-point path takes gets the verdict of the line rules and ends at the
// LF; one at the block's end, with an LF only beyond the block, is never
// taken.
void check_plain_point_line(std::string_view line)
{
    std::string block(line);
    block += '\n';
    block.append(max_plain_point_read + 1, '7');
    ParsedLine parsed;
    if (const char* const lf = parse_plain_point_line(block.data(), block.data() + line.size() + 1,
                                                      parsed.latitude, parsed.longitude)) {
        require(lf == block.data() + line.size(), "the plain-point path ends at the LF", line);
        parsed.kind = ParsedLine::Kind::point; // what the path takes the line for
        parsed.separator = ',';
        check_line(line, parsed);
    }
    // The block ends before the LF, which is stale memory beyond it.
    require(parse_plain_point_line(block.data(), block.data() + line.size(), parsed.latitude,
                                   parsed.longitude) == nullptr,
            "no line end read past the block", line);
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
    check_line(line, parsed);
    check_plain_point_line(line);
    if (parsed.kind == ParsedLine::Kind::point) {
        require(line.find_first_not_of(" \t") != std::string_view::npos && line[0] != '#',
                "a point is neither blank nor a comment", line);
    }
    return 0;
}
