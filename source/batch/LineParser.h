#pragma once

// One input line of varnquery-batch: which kind it is and, for a point, its
// latitude and longitude. The line comes without its line end.
//
// Fields are separated by commas when the line holds a comma, else by tabs
// when it holds a tab, else by runs of spaces; spaces and tabs around a
// field are ignored. A field is a number only when all of it is one: an
// optional sign, decimal digits with an optional point, an optional
// exponent, the same under every locale. Hexadecimal, "inf" and "nan" are
// not numbers here, nor is a value that overflows a double or underflows to
// zero (a subnormal value is a number).

#include <string_view>

namespace varnquery::batch {

struct ParsedLine {
    enum class Kind {
        point,       // first two fields are numbers
        blank,       // empty, or spaces and tabs only
        comment,     // starts with '#'
        not_a_point, // anything else: a header if it comes first, else malformed
    };
    Kind kind = Kind::not_a_point;
    char separator = ' '; // separator_of(line)
    double latitude = 0.0;
    double longitude = 0.0;
};

[[nodiscard]] ParsedLine parse_line(std::string_view line);

// ',' if the line holds a comma, else '\t' if it holds a tab, else ' ': the
// separator that splits the line and that joins the answer to it.
[[nodiscard]] char separator_of(std::string_view line);

// True when the whole field is a decimal number; the value goes to `value`.
[[nodiscard]] bool parse_number(std::string_view field, double& value);

} // namespace varnquery::batch
