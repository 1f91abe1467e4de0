// varnquery-batch's number parser against the C library's strtod, bit for
// bit, over the shapes its fast paths take and just past them: every count
// of integer and fraction digits up to their limits and one beyond, signs,
// exponents, and fields that end where the memory they lie in ends.

#include "LineParser.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using varnquery::lines::parse_line;
using varnquery::lines::parse_number;
using varnquery::lines::ParsedLine;

// What the rules say of a field: a number exactly when strtod reads all of
// it as a decimal that neither overflows nor underflows to zero.
bool strtod_number(const std::string& field, double& value)
{
    if (field.empty() || field.find_first_not_of("0123456789.eE+-") != std::string::npos) {
        return false;
    }
    const std::size_t digits = field[0] == '+' || field[0] == '-' ? 1 : 0;
    if (digits >= field.size() ||
        !(std::isdigit(static_cast<unsigned char>(field[digits])) || field[digits] == '.')) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    value = std::strtod(field.c_str(), &end);
    const bool range = errno == ERANGE && (value == 0.0 || std::isinf(value));
    return end == field.c_str() + field.size() && !range;
}

// The field parsed from memory that ends where it ends, so a read past it
// is a read past the block (which AddressSanitizer reports).
bool parse_at_the_end(const std::string& field, double& value)
{
    const std::unique_ptr<char[]> block(new char[field.size() + 1]);
    std::memcpy(block.get(), field.data(), field.size());
    return parse_number(std::string_view(block.get(), field.size()), value);
}

void expect_as_strtod(const std::string& field)
{
    double expected = 0.0;
    double got = 0.0;
    const bool number = strtod_number(field, expected);
    ASSERT_EQ(parse_at_the_end(field, got), number) << "'" << field << "'";
    if (number) {
        ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
            << "'" << field << "': " << got << " against strtod's " << expected;
    }
}

// Digits that differ from place to place, so that a digit dropped or taken
// twice shows in the value.
std::string digits(int count, int offset)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += static_cast<char>('0' + (i * 7 + offset) % 10);
    }
    return text;
}

TEST(LineParserTest, EveryCountOfDigitsAsStrtodReadsIt)
{
    // Plain decimals take up to 7 + 8 digits in two words; Clinger's path up
    // to 19 digits with a mantissa below 2^53; beyond, the full conversion.
    for (int integer = 0; integer <= 20; ++integer) {
        for (int fraction = -1; fraction <= 20; ++fraction) { // -1: no point at all
            for (int offset : {0, 3, 9}) {
                SCOPED_TRACE(std::to_string(integer) + " + " + std::to_string(fraction));
                std::string field = digits(integer, offset);
                if (fraction >= 0) {
                    field += "." + digits(fraction, offset + 5);
                }
                expect_as_strtod(field);
                expect_as_strtod("-" + field);
                expect_as_strtod(field + "e3");
            }
        }
    }
    // Nines, which carry, and zeros, which do not count.
    for (int count = 1; count <= 20; ++count) {
        expect_as_strtod(std::string(static_cast<std::size_t>(count), '9') + ".5");
        expect_as_strtod("0." + std::string(static_cast<std::size_t>(count), '9'));
        expect_as_strtod(std::string(static_cast<std::size_t>(count), '0') + "45.07");
        expect_as_strtod("45.07" + std::string(static_cast<std::size_t>(count), '0'));
    }
    // Around 2^53, where the mantissa stops being exact.
    for (const char* field : {"9007199254740991", "9007199254740992", "9007199254740993",
                              "900719925474099.3", "90071992547409.93", "0.9007199254740993"}) {
        expect_as_strtod(field);
    }
}

TEST(LineParserTest, SignsAsTheRulesGiveThem)
{
    const struct {
        const char* field;
        bool number;
    } cases[] = {
        {"+45.07", true},   {"-45.07", true},   {"+-45.07", false}, {"-+45.07", false},
        {"--45.07", false}, {"++45.07", false}, {"+", false},       {"-", false},
        {"-.5", true},      {"+.5", true},      {"-0", true},       {"45.07-", false},
        {"4-5", false},     {"+e5", false},     {"-e5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        double value = 0.0;
        EXPECT_EQ(parse_at_the_end(c.field, value), c.number);
        expect_as_strtod(c.field);
    }
}

TEST(LineParserTest, ExponentsAsStrtodReadsThem)
{
    const char* const fields[] = {
        "1e0",     "1e+5",   "1e-5",    "4.507e1",  "768E-2",
        "1e22",    "1e23",   "1e-22",   "1e-23",    "123456789e-22",
        "1.5e308", "1e308",  "1.8e308", "1e999",    "1e-307",
        "1e-320",  "4e-320", "1e-400",  "0e999",    "1e",
        "1e+",     "1e-",    "1ee5",    "1e5.5",    ".e5",
        "1e100",   "1e099",  "1e0001",  "45.07e-0", "0.000000000000000000000000001e27",
    };
    for (const char* field : fields) {
        SCOPED_TRACE(field);
        expect_as_strtod(field);
    }
}

// The line's last field ending where the line's memory ends, in every way
// the fast paths read: short and long runs of digits, exponents, signs.
TEST(LineParserTest, FieldsThatEndTheBuffer)
{
    const char* const lines[] = {
        "45.07,7.68",
        "45.07,7",
        "45.07,7.6812345",
        "45.07,7.681234567890123",
        "45.07,-1",
        "45.07,1e5",
        "45.07,1.",
        "45.07,.5",
        "45.07,  7.68  ",
        "45.07,",
        "1,2",
        "0.1234567,1",
        "45.07 7.68",
        "45.07\t7.68",
        "45,07;7,68",
        "45.07;7",
    };
    for (const char* text : lines) {
        SCOPED_TRACE(text);
        const std::size_t size = std::strlen(text);
        const std::unique_ptr<char[]> block(new char[size]);
        std::memcpy(block.get(), text, size);
        const ParsedLine parsed = parse_line(std::string_view(block.get(), size));
        const ParsedLine copy = parse_line(std::string(text)); // same verdict from ample memory
        EXPECT_EQ(parsed.kind, copy.kind);
        EXPECT_EQ(parsed.latitude, copy.latitude);
        EXPECT_EQ(parsed.longitude, copy.longitude);
    }
    double value = 0.0;
    EXPECT_FALSE(parse_at_the_end("", value));
    EXPECT_TRUE(parse_at_the_end("7", value));
    EXPECT_EQ(value, 7.0);
}

} // namespace
