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
//
// A line that holds a semicolon and is no point by those rules is split at
// semicolons instead, and its numbers may have a decimal comma ("45,25;7,75",
// the CSV of spreadsheets in many locales). A line that is no point and
// holds a semicolon but no comma takes the semicolon as its separator.

#include <string_view>

namespace varnquery::lines {

struct ParsedLine {
    enum class Kind {
        point,       // first two fields are numbers
        blank,       // empty, or spaces and tabs only
        comment,     // starts with '#'
        not_a_point, // anything else: a header if it comes first, else malformed
    };
    Kind kind = Kind::not_a_point;
    char separator = ' '; // joins the answer to the line
    double latitude = 0.0;
    double longitude = 0.0;
};

[[nodiscard]] ParsedLine parse_line(std::string_view line);

// Which line is the input's header: the first line that is neither blank nor
// a comment, when it is no point. Every other line that is no point is
// malformed. Fed each line's kind in input order.
class HeaderRule {
public:
    // `header_possible`: no data line has come before the lines to be fed.
    explicit HeaderRule(bool header_possible = true) : data_seen_(!header_possible) {}

    [[nodiscard]] bool is_header(ParsedLine::Kind kind)
    {
        if (kind == ParsedLine::Kind::blank || kind == ParsedLine::Kind::comment) {
            return false;
        }
        const bool header = !data_seen_ && kind == ParsedLine::Kind::not_a_point;
        data_seen_ = true;
        return header;
    }
    // A line known to hold a point, without parsing it again.
    void point_line() { data_seen_ = true; }
    // A line too long to be parsed: a data line, never the header.
    void overlong_line() { data_seen_ = true; }

private:
    bool data_seen_;
};

// What a line holds, as far as its separator goes.
struct LineMarks {
    bool comma = false;
    bool tab = false;
    bool semicolon = false;
};
[[nodiscard]] LineMarks marks_of(std::string_view line);

// The separator of a line that is no point: ';' if it holds a semicolon and
// no comma, else ',' if it holds a comma, else '\t' if it holds a tab, else ' '.
[[nodiscard]] char separator_for(LineMarks marks);

// The separator that splits a line by the first rules: ',' if it holds a
// comma, else '\t' if it holds a tab, else ' '.
[[nodiscard]] char separator_of(std::string_view line);

// True when the whole field is a decimal number; the value goes to `value`.
[[nodiscard]] bool parse_number(std::string_view field, double& value);
// The same with a decimal comma allowed in place of the point.
[[nodiscard]] bool parse_number_with_decimal_comma(std::string_view field, double& value);

} // namespace varnquery::lines
