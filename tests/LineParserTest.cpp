// varnquery-batch's number parser against the C library's strtod, bit for
// bit, over the shapes its fast paths take and just past them: every count
// of integer and fraction digits up to their limits and one beyond, signs,
// exponents, and fields that end where the memory they lie in ends.

#include "LineParser.h"
#include "ChunkAnswers.h"
#include "PlainPoint.h"
#include "TileMaker.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using varnquery::lines::max_plain_point_read;
using varnquery::lines::parse_line;
using varnquery::lines::parse_number;
using varnquery::lines::parse_plain_point_line;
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

// The plain-point path reads "lat,lon\n" straight from a block of lines:
// what it takes must be what parse_line and strtod make of the line, and
// anything else it must leave to them. Digits follow each block, so a read
// past the LF or the block's end would change a number.
TEST(LineParserTest, PlainPointLinesAsStrtodReadsThem)
{
    const char* const taken[] = {
        "45.07,7.68",
        "-45.8656358,-65.1525663",
        "1234567.12345678,-654321.87654321",
        ".5,-.5",
        "7.,-0.",
        "-0.0,0.0",
        "0.00000001,9999999.99999999",
        "0000000.00000000,1.0",
        "9.99999999,-0.1",
        "-000123.00000001,-0.00000000",
        "00.5,-007.0700",
    };
    for (const std::string line : taken) {
        SCOPED_TRACE(line);
        std::string block = line + "\n" + std::string(max_plain_point_read, '7');
        ParsedLine parsed;
        const char* const lf = parse_plain_point_line(block.data(), block.data() + line.size() + 1,
                                                      parsed.latitude, parsed.longitude);
        if (!varnquery::lines::plain_point_path) {
            EXPECT_EQ(lf, nullptr);
            continue;
        }
        ASSERT_EQ(lf, block.data() + line.size());
        const std::size_t comma = line.find(',');
        double latitude = 0.0;
        double longitude = 0.0;
        ASSERT_TRUE(strtod_number(line.substr(0, comma), latitude));
        ASSERT_TRUE(strtod_number(line.substr(comma + 1), longitude));
        EXPECT_EQ(std::memcmp(&parsed.latitude, &latitude, sizeof latitude), 0);
        EXPECT_EQ(std::memcmp(&parsed.longitude, &longitude, sizeof longitude), 0);
        const ParsedLine general = parse_line(line);
        EXPECT_EQ(general.kind, ParsedLine::Kind::point);
        EXPECT_EQ(general.separator, ',');
        EXPECT_EQ(std::memcmp(&parsed.latitude, &general.latitude, sizeof latitude), 0);
        EXPECT_EQ(std::memcmp(&parsed.longitude, &general.longitude, sizeof longitude), 0);
        // The same line at the block's end, with no LF in the block: the LF
        // after it in memory is stale, from another read.
        EXPECT_EQ(parse_plain_point_line(block.data(), block.data() + line.size(), parsed.latitude,
                                         parsed.longitude),
                  nullptr);
    }
    const char* const left[] = {
        "45,7.68",
        "45.07,7",
        "12345678.5,1.5",
        "1.5,12345678.5",
        "1.123456789,2.5",
        "1.5,2.123456789",
        "1.5e3,2.5",
        "1.5,2.5e3",
        "1.5,2.5E3",
        "+1.5,2.5",
        "1.5,+2.5",
        " 1.5,2.5",
        "1.5 ,2.5",
        "1.5, 2.5",
        "1.5,2.5 ",
        "1.5,2.5,3",
        "1.5,2.5\r",
        "1.5;2.5",
        "1.5\t2.5",
        ".,1.5",
        "1.5,.",
        "-.,1.5",
        "--1.5,2.5",
        "1.5.5,2.5",
        "1.5,2.5.5",
        "1.5,-",
        "",
        "#1.5,2.5",
        "1.5,2.5x",
        "-1.5,--2.5",
        // Eight integer digits: a mantissa beyond 2^53, rounded twice.
        "98765432.98765432,1.5",
        "1.5,-98765432.98765432",
        // Seventeen bytes with the sign: its last digit lies past the 16
        // that the path compares at once.
        "-7654321.87654321,1.5",
        "1.5,-7654321.87654321",
    };
    for (const std::string line : left) {
        SCOPED_TRACE(line);
        std::string block = line + "\n" + std::string(max_plain_point_read, '7');
        ParsedLine parsed;
        EXPECT_EQ(parse_plain_point_line(block.data(), block.data() + line.size() + 1,
                                         parsed.latitude, parsed.longitude),
                  nullptr);
    }
}

// Every count of digits around the point, in either field and with either
// sign, read by the plain-point path as strtod reads it, and taken exactly
// when it is of the path's form: up to seven integer digits, a point, up to
// eight fraction digits, sixteen bytes at most with the sign. The digits
// cross the 8- and 16-byte words at every place, and differ from one place
// to the next, so that a digit lost or read twice changes the number.
TEST(LineParserTest, PlainPointDigitCountsAsStrtodReadsThem)
{
    const std::string other = "-7.25";
    for (int integer = 0; integer <= 9; ++integer) {
        for (int fraction = -1; fraction <= 10; ++fraction) { // -1: no point at all
            for (const std::string sign : {"", "-", "+"}) {
                for (const bool first_field : {true, false}) {
                    std::string field = sign + digits(integer, integer + 1);
                    if (fraction >= 0) {
                        field += "." + digits(fraction, fraction + 4);
                    }
                    const std::string line =
                        first_field ? field + "," + other : other + "," + field;
                    SCOPED_TRACE(line);
                    const bool plain = integer <= 7 && fraction >= 0 && fraction <= 8 &&
                                       integer + fraction > 0 && sign != "+" && field.size() <= 16;
                    std::string block = line + "\n" + std::string(max_plain_point_read, '7');
                    double latitude = 0.0;
                    double longitude = 0.0;
                    const char* const lf = parse_plain_point_line(
                        block.data(), block.data() + line.size() + 1, latitude, longitude);
                    ASSERT_EQ(lf != nullptr, plain && varnquery::lines::plain_point_path);
                    if (lf == nullptr) {
                        continue;
                    }
                    EXPECT_EQ(lf, block.data() + line.size());
                    double expected = 0.0;
                    ASSERT_TRUE(strtod_number(field, expected));
                    const double got = first_field ? latitude : longitude;
                    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
                        << got << " against strtod's " << expected;
                }
            }
        }
    }
}

// A block of lines answered the same whatever memory lies past its end:
// none at all (where AddressSanitizer reports a read past it), or stale
// digits and an LF from another read, which must not lengthen its last line.
TEST(LineParserTest, BlocksAnsweredAlikeWhateverLiesPastTheirEnd)
{
    using varnquery::test_support::pattern_tile;
    varnquery::test_support::TempDir dir;
    varnquery::test_support::write_tile(dir.path() / "N45E007.hgt", pattern_tile(0));
    varnquery::TileStore store(dir.str());
    varnquery::lines::ChunkAnswerer answerer(store, varnquery::Interpolation::nearest);
    const std::string text = "45.5,7.5\n45.75,7.25\n45.25,7.75";
    const std::string expected =
        "45.5,7.5," + std::to_string(static_cast<int>(store.get_elevation(45.5, 7.5))) +
        "\n45.75,7.25," + std::to_string(static_cast<int>(store.get_elevation(45.75, 7.25))) +
        "\n" + "45.25,7.75," + std::to_string(static_cast<int>(store.get_elevation(45.25, 7.75))) +
        "\n";
    for (const std::string& past : {std::string(), std::string("5\n") + std::string(64, '7')}) {
        SCOPED_TRACE(past);
        varnquery::lines::Chunk chunk;
        chunk.bytes.assign(text.begin(), text.end());
        chunk.bytes.insert(chunk.bytes.end(), past.begin(), past.end());
        chunk.size = text.size();
        varnquery::lines::ChunkAnswers answers;
        answerer.answer(chunk, true, answers);
        EXPECT_EQ(std::string(answers.output.data(), answers.output_size), expected);
        EXPECT_EQ(answers.lines, 3u);
    }
}

} // namespace

namespace {

using varnquery::lines::format_elevation;
using varnquery::lines::format_elevation_exactly;
using varnquery::lines::max_elevation_text;

std::string formatted(char* (*format)(char*, double, bool), double elevation, bool comma)
{
    char text[max_elevation_text];
    return std::string(text, format(text, elevation, comma));
}

void expect_as_exactly(double elevation)
{
    for (const bool comma : {false, true}) {
        ASSERT_EQ(formatted(format_elevation, elevation, comma),
                  formatted(format_elevation_exactly, elevation, comma))
            << std::hexfloat << elevation << (comma ? " with a decimal comma" : "");
    }
}

// The fast paths give the bytes of the exact path: at ties and just beside
// them, where the hundredths carry into the metres, around zero and at the
// limits of the fast paths.
TEST(LineParserTest, ElevationsWrittenAsTheExactPathWritesThem)
{
    const struct {
        double elevation;
        const char* text;
    } cases[] = {
        {254.37, "254.37"},
        {254.5, "254.5"},
        {254.0, "254"},
        {-12.345, "-12.35"}, // -12.3450000000000006...
        {0.125, "0.12"},     // an exact tie: to even
        {0.375, "0.38"},
        {-0.125, "-0.12"},
        {2.675, "2.67"}, // 2.67499999999999982236431605997495353221893310546875
        {1.005, "1"},
        {0.995, "0.99"},
        {-0.005, "-0.01"},
        {0.005, "0.01"},
        {-0.004, "0"},
        {-0.0049999, "0"},
        {0.001, "0"},
        {-0.01, "-0.01"},
        {0.1, "0.1"},
        {-0.1, "-0.1"},
        {9.999, "10"},
        {-9.999, "-10"},
        {8848.86, "8848.86"},
        {-10994.5, "-10994.5"},
        {9999999.99, "9999999.99"},
        {9999999.995, "9999999.99"},
        {-9999999.999, "-10000000"},
        {10000000.25, "10000000.25"},
        {123456789.125, "123456789.12"},
        {-123456789.135, "-123456789.14"},
        {1e15 + 0.5, "1000000000000000.5"},
        {5e-324, "0"},
        {-5e-324, "0"},
        // Where the metres gain a digit, whole and not.
        {0.0, "0"},
        {-0.0, "0"},
        {7.0, "7"},
        {-7.0, "-7"},
        {9.99, "9.99"},
        {10.0, "10"},
        {10.01, "10.01"},
        {99.9, "99.9"},
        {-99.0, "-99"},
        {100.0, "100"},
        {100.07, "100.07"},
        {999.99, "999.99"},
        {-1000.0, "-1000"},
        {1000.5, "1000.5"},
        {9999.99, "9999.99"},
        {-9999.0, "-9999"},
        {10000.0, "10000"},
        {10000.01, "10000.01"},
        {-99999.99, "-99999.99"},
        {100000.0, "100000"},
        {999999999.0, "999999999"},
        {-999999999.0, "-999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatted(format_elevation, c.elevation, false), c.text);
        expect_as_exactly(c.elevation);
    }
    EXPECT_EQ(formatted(format_elevation, -12.345, true), "-12,35");
    EXPECT_EQ(formatted(format_elevation, 0.5, true), "0,5");
}

TEST(LineParserTest, RandomElevationsWrittenAsTheExactPathWritesThem)
{
    std::mt19937_64 random(25);
    std::uniform_real_distribution<double> height(-12000.0, 12000.0);
    std::uniform_int_distribution<std::int64_t> cents(-1'000'000'000, 1'000'000'000);
    std::uniform_int_distribution<int> steps(-3, 3);
    for (int i = 0; i < 200'000; ++i) {
        expect_as_exactly(height(random));
        expect_as_exactly(std::round(height(random)));
        // Near whole hundredths and near the halves between them, a few
        // representable steps either side.
        const double half = (static_cast<double>(cents(random)) + 0.5) / 100.0;
        const double whole = static_cast<double>(cents(random)) / 100.0;
        for (double near : {half, whole}) {
            const int step = steps(random);
            for (int s = 0; s != step; s += step > 0 ? 1 : -1) {
                near = std::nextafter(near, step > 0 ? HUGE_VAL : -HUGE_VAL);
            }
            expect_as_exactly(near);
        }
        // Any double that fits max_elevation_text with its two decimals.
        const std::uint64_t bits = random();
        double any = 0.0;
        std::memcpy(&any, &bits, sizeof any);
        if (std::fabs(any) < 1e20) {
            expect_as_exactly(any);
        }
    }
}

} // namespace
