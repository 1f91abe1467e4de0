/*
 * Checks geoid undulations from single bilinear values up to whole lookups through a tile store.
 * The grid tests write a small .gtx file into a TempDir, open it with GeoidGrid::open and compare
 * the answers with values that can be worked out by hand from the rows and columns. Later tests
 * compare two routes to the same height, bulk against single points and N added during a lookup
 * against N added after it, and ask for equal doubles, not close ones. DatasetGeoid and
 * get_heights are tested for refusing ellipsoidal heights when there is no grid, without touching
 * the caller's array. The last test compares the real EGM96 grid with cs2cs and skips itself where
 * the tool or the grid is absent.
 */
#include <varnquery/GeoidGrid.h>
#include <varnquery/TileStore.h>

#include "GeoidGrids.h"
#include "TileMaker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using varnquery::DatasetGeoid;
using varnquery::GeoidError;
using varnquery::GeoidGrid;
using varnquery::Heights;
using varnquery::VerticalDatum;
using varnquery::test_support::GtxHeader;
using varnquery::test_support::TempDir;
using varnquery::test_support::write_gtx;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// A cell holding this number has no undulation. It is a float because the grid's values are
// floats, so the stored cell has exactly these bits.
constexpr float no_value = -88.8888f;

// Gives the path as UTF-8 on every platform, where string() would use the native narrow encoding
// on Windows. The return relies on u8string() yielding a std::string, as it does in C++17.
std::string path_in(const TempDir& dir, const char* name)
{
    return (dir.path() / name).u8string();
}

// The message of the GeoidError that `open` throws, or "" when none.
template <typename Open> std::string error_of(Open open)
{
    // Only GeoidError is turned into text. An exception of another type passes through and fails
    // the test that called this, so it can't be mistaken for a refusal.
    try {
        open();
    } catch (const GeoidError& error) {
        return error.what();
    }
    return "";
}

// 3 rows from 10 N, 0.5 degrees apart; 4 columns from 20 E, 0.25 apart;
// value 10 * row + column.
const GtxHeader ramp_header{10.0, 20.0, 0.5, 0.25, 3, 4};
// Rows run from south to north and columns from west to east, so the first four values lie on 10 N
// and the last, 23, lies at 11 N, 20.75 E.
const std::vector<float> ramp_values{0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23};

// Takes the header by value, so the shared ramp_header stays as it is. The pointer to member
// reaches the double fields only; a test that needs other row or column counts writes out a whole
// header.
GtxHeader changed(GtxHeader header, double GtxHeader::*field, double value)
{
    header.*field = value;
    return header;
}

// One query and its answer, used with both the ramp and the global grids. The name becomes a test
// name or a trace label.
struct PointCase {
    const char* name;
    double latitude;
    double longitude;
    double expected; // NaN: no value
};

class RampGridTest : public testing::TestWithParam<PointCase> {};

// Each case writes and opens its own grid, so no case depends on another having run.
TEST_P(RampGridTest, BilinearInsideAndNothingOutside)
{
    TempDir dir;
    write_gtx(dir.path() / "ramp.gtx", ramp_header, ramp_values);
    const auto grid = GeoidGrid::open(path_in(dir, "ramp.gtx"));
    const PointCase& c = GetParam();
    const double n = grid->undulation(c.latitude, c.longitude);
    // NaN equals nothing, itself included, so a comparison with c.expected would fail even for the
    // right answer. Cases without a value are therefore tested with isnan.
    if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(n)) << n;
    } else {
        EXPECT_DOUBLE_EQ(n, c.expected);
    }
}

// The expected values follow from the fractional row and column. 10.25 N is row 0.5 and 20.125 E
// is column 0.5, giving 10 * 0.5 + 0.5 = 5.5; 10.75 N on the east edge is row 1.5, column 3,
// giving 18. The north and east edges belong to the grid although no cell lies beyond them, while
// 11.01 N and 20.8 E are already outside.
INSTANTIATE_TEST_SUITE_P(Points, RampGridTest,
                         testing::Values(PointCase{"SouthWestNode", 10.0, 20.0, 0.0},
                                         PointCase{"NorthEastNode", 11.0, 20.75, 23.0},
                                         PointCase{"MiddleOfACell", 10.25, 20.125, 5.5},
                                         PointCase{"OnARowBetweenColumns", 10.5, 20.0625, 10.25},
                                         PointCase{"OnTheEastEdge", 10.75, 20.75, 18.0},
                                         PointCase{"OnTheNorthEdge", 11.0, 20.375, 21.5},
                                         PointCase{"SouthOfIt", 9.9, 20.0, nan},
                                         PointCase{"EastOfIt", 10.0, 20.8, nan},
                                         PointCase{"NorthOfIt", 11.01, 20.0, nan},
                                         PointCase{"WestOfIt", 10.5, 19.99, nan},
                                         PointCase{"NaNLatitude", nan, 20.0, nan},
                                         PointCase{"NaNLongitude", 10.0, nan, nan}),
                         [](const testing::TestParamInfo<PointCase>& point) {
                             // GoogleTest builds the test's name from this, so the names must be
                             // unique and hold only letters and digits.
                             return point.param.name;
                         });

// One function of the globe, 45 degrees by 90, written three ways: columns
// from -180 without a repeated column, from 0 with 360 repeated, and from
// 180 (read as -180, as PROJ does). Along a row the values at -180, -90, 0
// and 90 are 0, 1, 4 and 9; each row adds 100.
struct GlobalGrid {
    const char* name;
    GtxHeader header;
    std::vector<float> row; // one row's values; row r adds 100 r
};

// Lays the rows out from south to north. The row vector must have header.cols entries, or the file
// would not match its header. For From0WithTheSeam, row 2 becomes 204, 209, 200, 201, 204, with
// the value at 0 degrees repeated at 360.
std::vector<float> rows_of(const GlobalGrid& grid)
{
    std::vector<float> values;
    for (int r = 0; r < grid.header.rows; ++r) {
        for (const float v : grid.row) {
            values.push_back(v + 100.0f * static_cast<float>(r));
        }
    }
    return values;
}

// Latitudes run from -90 to 90 in five rows. The first and last grids stop one column short of the
// full circle, so a point between 90 and 180 E needs the first column again as its eastern
// neighbour; the middle grid holds its own copy of its first column.
const GlobalGrid global_grids[] = {
    {"FromMinus180", {-90.0, -180.0, 45.0, 90.0, 5, 4}, {0, 1, 4, 9}},
    {"From0WithTheSeam", {-90.0, 0.0, 45.0, 90.0, 5, 5}, {4, 9, 0, 1, 4}},
    {"From180", {-90.0, 180.0, 45.0, 90.0, 5, 4}, {0, 1, 4, 9}},
};

// At 0 N, 135 E the row is 2 and the longitude is halfway between 9 at 90 E and 0 at 180, so N is
// 200 + 4.5 = 204.5. 495 E is the same meridian one turn on. 22.5 N, 45 E is row 2.5, halfway
// between 4 and 9: 250 + 6.5 = 256.5. Longitudes wrap but latitudes don't, so anything past a pole
// has no value, and neither has an infinite longitude.
const PointCase global_points[] = {
    {"AcrossTheAntimeridian", 0.0, 135.0, 204.5},
    {"At180", 0.0, 180.0, 200.0},
    {"AtMinus180", 0.0, -180.0, 200.0},
    {"WestOfTheSeam", 0.0, -135.0, 200.5},
    {"EastOfZero", 22.5, 45.0, 256.5},
    {"NorthPole", 90.0, 135.0, 404.5},
    {"SouthPole", -90.0, 45.0, 6.5},
    {"SouthPoleAt180", -90.0, 180.0, 0.0},
    {"AWholeTurnEast", 0.0, 495.0, 204.5},
    {"PastTheNorthPole", 90.5, 0.0, nan},
    {"PastTheSouthPole", -90.01, 0.0, nan},
    {"InfiniteLongitude", 0.0, std::numeric_limits<double>::infinity(), nan},
};

TEST(GeoidGridTest, WrapsAtTheAntimeridianAndHoldsAtThePoles)
{
    TempDir dir;
    // The three files describe the same function, so one table of points serves them all. A
    // failure for one file only points at how that column layout is handled.
    for (const GlobalGrid& g : global_grids) {
        SCOPED_TRACE(g.name);
        write_gtx(dir.path() / g.name, g.header, rows_of(g));
        const auto grid = GeoidGrid::open(path_in(dir, g.name));
        for (const PointCase& c : global_points) {
            SCOPED_TRACE(c.name);
            const double n = grid->undulation(c.latitude, c.longitude);
            if (std::isnan(c.expected)) {
                EXPECT_TRUE(std::isnan(n)) << n;
            } else {
                EXPECT_DOUBLE_EQ(n, c.expected);
            }
        }
    }
}

// PROJ reads a west edge of 180 or more as 360 degrees less.
TEST(GeoidGridTest, WestEdgePast180IsWestOfGreenwich)
{
    TempDir dir;
    // A west edge of 340 becomes -20, so the ramp now covers 20 W to 19.25 W. 19.875 W is then
    // column 0.5, and with row 0.5 that gives the same 5.5 as before the move, while 20.125 E,
    // inside the unmoved ramp, must now have no value.
    write_gtx(dir.path() / "ramp.gtx", changed(ramp_header, &GtxHeader::west, 340.0), ramp_values);
    const auto grid = GeoidGrid::open(path_in(dir, "ramp.gtx"));
    EXPECT_DOUBLE_EQ(grid->undulation(10.25, -19.875), 5.5);
    EXPECT_TRUE(std::isnan(grid->undulation(10.25, 20.125)));
}

TEST(GeoidGridTest, CellWithNoValueGivesNoneWhereItWeighsIn)
{
    TempDir dir;
    std::vector<float> values(9, 1.0f);
    // The hole is the middle node, a corner of all four cells of this 3 x 3 grid, so each cell has
    // points that need it and points that don't.
    values[4] = no_value; // row 1, column 1
    write_gtx(dir.path() / "hole.gtx", {0.0, 0.0, 1.0, 1.0, 3, 3}, values);
    const auto grid = GeoidGrid::open(path_in(dir, "hole.gtx"));
    // The middle of the first cell gives each corner a weight of a quarter, the node itself gives
    // the hole the full weight, and (1.0, 0.5) gives it a half. Any weight above zero must leave
    // the answer without a value.
    EXPECT_TRUE(std::isnan(grid->undulation(0.5, 0.5)));
    EXPECT_TRUE(std::isnan(grid->undulation(1.0, 1.0)));
    EXPECT_TRUE(std::isnan(grid->undulation(1.0, 0.5)));
    // Points whose bilinear weights leave that cell out.
    EXPECT_EQ(grid->undulation(1.0, 0.0), 1.0);
    // On an edge of the cell the far row or column weighs zero. A plain sum would still multiply
    // the hole's value by that zero, which does no harm with a number but would with NaN, so a
    // change to how holes are stored must keep these points working.
    EXPECT_EQ(grid->undulation(0.0, 0.5), 1.0);
    EXPECT_EQ(grid->undulation(2.0, 2.0), 1.0);
}

TEST(GeoidGridTest, AddsUndulationsAndKeepsNoData)
{
    TempDir dir;
    write_gtx(dir.path() / "ramp.gtx", ramp_header, ramp_values);
    const auto grid = GeoidGrid::open(path_in(dir, "ramp.gtx"));
    // The first three points share a place where N is 5.5 and differ only in their elevation. The
    // fourth lies north of the grid, and the fifth is on the node at row 0, column 1, where N is
    // 1.
    const double lats[] = {10.25, 10.25, 10.25, 12.0, 10.0};
    const double lons[] = {20.125, 20.125, 20.125, 20.0, 20.25};
    double elevations[] = {100.0, -999.0, nan, 100.0, 0.25};
    // The array is both input and output. The last argument marks elevations to leave alone and is
    // also what a point without an undulation receives.
    grid->add_undulations(lats, lons, elevations, 5, -999.0);
    EXPECT_EQ(elevations[0], 105.5);
    EXPECT_EQ(elevations[1], -999.0); // no data stays no data
    EXPECT_TRUE(std::isnan(elevations[2]));
    EXPECT_EQ(elevations[3], -999.0); // outside the grid: no value of N
    EXPECT_EQ(elevations[4], 1.25);
}

// The bulk path (two points at a time where it can) gives every point the
// very bits that the one-point path gives it, mixing points inside, on the
// edges, outside, NaN, and answers that are no data.
TEST(GeoidGridTest, BulkAnswersAreThoseOfOnePointAtATime)
{
    TempDir dir;
    std::vector<std::string> files;
    for (const GlobalGrid& g : global_grids) {
        write_gtx(dir.path() / g.name, g.header, rows_of(g));
        files.push_back(path_in(dir, g.name));
    }
    write_gtx(dir.path() / "ramp.gtx", ramp_header, ramp_values);
    files.push_back(path_in(dir, "ramp.gtx"));

    // A fixed seed gives the same points on each run, so an index in a failure message can be
    // looked up again.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> latitude(-91.0, 91.0);
    std::uniform_real_distribution<double> longitude(-200.0, 200.0);
    // Serves twice: as a longitude from 9.9 to 21, and halved plus 5 as a latitude from 9.95 to
    // 15.5. Both ranges overlap the ramp and run past its edges.
    std::uniform_real_distribution<double> near_ramp(9.9, 21.0);
    std::vector<double> lats;
    std::vector<double> lons;
    std::vector<double> elevations;
    for (int i = 0; i < 3000; ++i) {
        // The kinds cycle by tens: 0 to 4 are spread over the globe and a little past the poles
        // and the antimeridian, and the rest lie near the ramp. Kind 7 has a NaN latitude, kind 3
        // an elevation of -999 and kind 4 a NaN elevation, so ordinary and special points are
        // neighbours in the bulk call.
        const int kind = i % 10;
        lats.push_back(kind == 7  ? nan
                       : kind < 5 ? latitude(random)
                                  : near_ramp(random) / 2.0 + 5.0);
        lons.push_back(kind < 5 ? longitude(random) : near_ramp(random));
        elevations.push_back(kind == 3 ? -999.0 : kind == 4 ? nan : 100.0 + i);
    }
    // Random draws hardly ever land exactly on an edge, so these are added by hand: both poles at
    // 180 degrees, the ramp's north-east node, and its south edge latitude at a longitude far
    // outside it.
    for (const double edge : {90.0, -90.0, 11.0, 10.0}) {
        lats.push_back(edge);
        lons.push_back(edge == 11.0 ? 20.75 : 180.0);
        elevations.push_back(5.0);
    }
    // No data as a number, and as NaN (where -999 is a height like others).
    for (const double missing : {-999.0, nan}) {
        for (const std::string& file : files) {
            SCOPED_TRACE(file + ", missing " + std::to_string(missing));
            const auto grid = GeoidGrid::open(file);
            // add_undulations overwrites its input, so each grid and each kind of missing value
            // starts from a fresh copy.
            std::vector<double> bulk = elevations;
            grid->add_undulations(lats.data(), lons.data(), bulk.data(), bulk.size(), missing);
            for (std::size_t i = 0; i < bulk.size(); ++i) {
                double one = elevations[i];
                grid->add_undulations(&lats[i], &lons[i], &one, 1, missing);
                const double n = grid->undulation(lats[i], lons[i]);
                // This is the rule written out from undulation() alone: a NaN or missing elevation
                // stays as it is, a point without N becomes missing, and the rest is a plain sum.
                // When missing is NaN the == is never true, so isnan does the work and -999 gets N
                // added like any other height.
                const double expected = std::isnan(elevations[i]) || elevations[i] == missing
                                            ? elevations[i]
                                            : (std::isnan(n) ? missing : elevations[i] + n);
                if (std::isnan(expected)) {
                    EXPECT_TRUE(std::isnan(bulk[i]) && std::isnan(one)) << i;
                } else {
                    // EXPECT_EQ and not EXPECT_DOUBLE_EQ, which would let through a difference of
                    // a few units in the last place between the two paths.
                    EXPECT_EQ(bulk[i], expected)
                        << "point " << i << " at " << lats[i] << ", " << lons[i];
                    EXPECT_EQ(one, expected) << i;
                }
            }
        }
    }
}

struct BadGrid {
    const char* name;
    std::vector<char> bytes;
    const char* reason; // after "the geoid grid PATH "
};

// Used to shorten a good file. A size above the present one would pad it with zero bytes instead.
std::vector<char> cut(std::vector<char> bytes, std::size_t size)
{
    bytes.resize(size);
    return bytes;
}

// The header and the values need not agree, which is how a file can promise more or less than it
// holds. A case about the header alone just keeps the twelve ramp values.
std::vector<char> ramp_with(const GtxHeader& header, std::vector<float> values = ramp_values)
{
    return varnquery::test_support::gtx_bytes(header, values);
}

std::vector<BadGrid> bad_grids()
{
    // 40 bytes of header and 12 floats of 4 bytes make 88, the size the messages below refer to.
    const std::vector<char> good = ramp_with(ramp_header);
    std::vector<float> with_nan = ramp_values;
    // Index 6 is row 1, column 2 in rows of four, the place the message must name.
    with_nan[6] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> with_wild = ramp_values;
    with_wild[0] = 1e30f;
    std::vector<float> one_more = ramp_values;
    one_more.push_back(0.0f);
    // Each file has one thing wrong, so the reason is predictable. MoreThanOnceAround has six
    // columns 90 degrees apart, which span 450 degrees. BillionsOfValues keeps its steps at 1e-8
    // so that 2^30 of them cover under 11 degrees and pass the check of the globe; its size, 2^60
    // values of 4 bytes plus 40, needs 64-bit arithmetic and must be compared before anything of
    // that size is allocated.
    return {
        {"Empty", {}, "holds 0 bytes, fewer than the 40 of a .gtx header"},
        {"HeaderCutShort", cut(good, 39), "holds 39 bytes, fewer than the 40 of a .gtx header"},
        {"OneRow", ramp_with({10.0, 20.0, 0.5, 0.25, 1, 4}, {0, 1, 2, 3}),
         "is no .gtx grid: its header gives 1 x 4 values, and a grid needs at least 2 x 2"},
        {"NegativeColumns", ramp_with({10.0, 20.0, 0.5, 0.25, 3, -4}),
         "is no .gtx grid: its header gives 3 x -4 values, and a grid needs at least 2 x 2"},
        {"ZeroStep", ramp_with(changed(ramp_header, &GtxHeader::latitude_step, 0.0)),
         "is no .gtx grid: its header gives steps of 0 and 0.25 degrees, which must be "
         "positive"},
        {"NaNStep",
         ramp_with(changed(ramp_header, &GtxHeader::longitude_step,
                           std::numeric_limits<double>::quiet_NaN())),
         "is no .gtx grid: its header gives steps of 0.5 and nan degrees, which must be "
         "positive"},
        {"PastTheSouthPole", ramp_with(changed(ramp_header, &GtxHeader::south, -91.0)),
         "is no .gtx grid: its header gives latitudes -91 to -90 and longitudes 20 to 20.75, "
         "which are not on the globe"},
        {"MoreThanOnceAround",
         ramp_with({10.0, -180.0, 0.5, 90.0, 2, 6}, std::vector<float>(12, 0.0f)),
         "is no .gtx grid: its header gives latitudes 10 to 10.5 and longitudes -180 to 270, "
         "which are not on the globe"},
        {"OneValueShort", cut(good, good.size() - 1),
         "holds 87 bytes, but its header's 3 x 4 values need 88"},
        {"OneValueTooMany", ramp_with(ramp_header, one_more),
         "holds 92 bytes, but its header's 3 x 4 values need 88"},
        {"BillionsOfValues", ramp_with({10.0, 20.0, 1e-8, 1e-8, 1 << 30, 1 << 30}),
         "holds 88 bytes, but its header's 1073741824 x 1073741824 values need "
         "4611686018427387944"},
        {"NaNValue", ramp_with(ramp_header, with_nan),
         "holds nan at row 1, column 2, which is no height of a geoid"},
        {"WildValue", ramp_with(ramp_header, with_wild),
         "holds 1e+30 at row 0, column 0, which is no height of a geoid"},
    };
}

TEST(GeoidGridTest, ShortOrCorruptGridIsRefusedWhenOpened)
{
    TempDir dir;
    for (const BadGrid& bad : bad_grids()) {
        SCOPED_TRACE(bad.name);
        const std::string path = path_in(dir, bad.name);
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before it is opened below. Binary mode keeps Windows from expanding newline bytes inside
        // the floats.
        std::ofstream(path, std::ios::binary)
            .write(bad.bytes.data(), static_cast<std::streamsize>(bad.bytes.size()));
        // The whole message is compared, path included, because it is what tells a user which file
        // to replace and why.
        EXPECT_EQ(error_of([&] { (void)GeoidGrid::open(path); }),
                  "the geoid grid " + path + " " + bad.reason);
    }
}

TEST(GeoidGridTest, MissingFileOrDirectoryIsRefused)
{
    TempDir dir;
    const std::string missing = path_in(dir, "none.gtx");
    EXPECT_EQ(error_of([&] { (void)GeoidGrid::open(missing); }),
              "the geoid grid " + missing + " does not exist");
#ifndef _WIN32
    // The directory has a grid's name, so its type is the only thing wrong with it.
    std::filesystem::create_directory(dir.path() / "grid.gtx");
    const std::string directory = path_in(dir, "grid.gtx");
    EXPECT_EQ(error_of([&] { (void)GeoidGrid::open(directory); }),
              "the geoid grid " + directory + " is not a regular file");
#endif
}

TEST(GeoidGridTest, OneCopyPerUnchangedFile)
{
    TempDir dir;
    const std::string path = path_in(dir, "ramp.gtx");
    write_gtx(path, ramp_header, ramp_values);
    const auto first = GeoidGrid::open(path);
    // Compares the pointers, not the contents: the second open must hand back the very same grid.
    EXPECT_EQ(GeoidGrid::open(path), first);

    // A changed file is read again, while the old grid stays whole for its holders.
    write_gtx(path, {10.0, 20.0, 0.5, 0.25, 2, 2}, {7, 7, 7, 7});
    // The new file has 56 bytes against the old 88, so it differs in size as well as in content.
    // The first grid must still answer 5.5 from its own values after the file beneath it was
    // replaced.
    const auto second = GeoidGrid::open(path);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->undulation(10.25, 20.125), 7.0);
    EXPECT_EQ(first->undulation(10.25, 20.125), 5.5);
}

TEST(GeoidGridTest, HeightsByName)
{
    struct Case {
        const char* name;
        bool known;
        Heights heights;
    };
    // Names must match exactly: a capital letter, a longer word or a trailing space makes them
    // unknown.
    const Case cases[] = {
        {"geoid", true, Heights::geoid}, {"ellipsoid", true, Heights::ellipsoid},
        {"Ellipsoid", false, {}},        {"ellipsoidal", false, {}},
        {"geoid ", false, {}},           {"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Heights heights = Heights::ellipsoid;
        EXPECT_EQ(varnquery::heights_named(c.name, heights), c.known);
        EXPECT_EQ(heights, c.known ? c.heights : Heights::ellipsoid); // untouched when unknown
    }
}

TEST(GeoidGridTest, EachDatumHasItsGrid)
{
    // A named file takes precedence over the default, and the names here are returned without
    // being opened, since mine.gtx need not exist. EGM2008 has no default to fall back on and must
    // not borrow the EGM96 one.
    EXPECT_EQ(varnquery::geoid_file_for(VerticalDatum::egm96, ""), "/usr/share/proj/egm96_15.gtx");
    EXPECT_EQ(varnquery::geoid_file_for(VerticalDatum::egm96, "mine.gtx"), "mine.gtx");
    EXPECT_EQ(varnquery::geoid_file_for(VerticalDatum::egm2008, "egm08_25.gtx"), "egm08_25.gtx");
    EXPECT_EQ(error_of([] { (void)varnquery::geoid_file_for(VerticalDatum::egm2008, ""); }),
              "ellipsoidal heights over an EGM2008 dataset need an EGM2008 geoid grid, and none "
              "was named");
}

TEST(GeoidGridTest, DatasetWithoutAGridAnswersOnlyGeoidHeights)
{
    // Building this must not throw, because a dataset without a grid can still serve its own geoid
    // heights. The error comes only when ellipsoidal heights are asked for.
    const DatasetGeoid geoid(VerticalDatum::egm2008, "");
    const double lat = 45.0;
    const double lon = 7.0;
    double elevation = 250.0;
    geoid.apply(Heights::geoid, &lat, &lon, &elevation, 1, -999.0);
    EXPECT_EQ(elevation, 250.0);
    EXPECT_EQ(error_of([&] { geoid.apply(Heights::ellipsoid, &lat, &lon, &elevation, 1, -999.0); }),
              "ellipsoidal heights over an EGM2008 dataset need an EGM2008 geoid grid, and none "
              "was named");
    EXPECT_EQ(elevation, 250.0); // never silently geoid heights: untouched, and an error
}

TEST(GeoidGridTest, NamedGridIsOpenedAtOnce)
{
    TempDir dir;
    const std::string missing = path_in(dir, "none.gtx");
    // The constructor itself throws, so a wrong path shows up when the dataset is set up and not
    // at the first lookup.
    EXPECT_EQ(error_of([&] { DatasetGeoid(VerticalDatum::egm96, missing); }),
              "the geoid grid " + missing + " does not exist");

    const std::string plane = path_in(dir, "plane.gtx");
    write_gtx(plane, varnquery::test_support::plane_grid_header(),
              varnquery::test_support::plane_grid_values());
    const DatasetGeoid geoid(VerticalDatum::egm2008, plane);
    const double lats[] = {45.25, 41.0};
    const double lons[] = {7.75, 3.5};
    double elevations[] = {1836.0, -5.0};
    geoid.apply(Heights::ellipsoid, lats, lons, elevations, 2, -999.0);
    // Exact equality asks bilinear interpolation over the plane's nodes to give the same double as
    // the plane's formula. The coordinates are multiples of a quarter degree, which a double holds
    // exactly.
    EXPECT_EQ(elevations[0], 1836.0 + varnquery::test_support::plane_undulation(45.25, 7.75));
    EXPECT_EQ(elevations[1], -5.0 + varnquery::test_support::plane_undulation(41.0, 3.5));
}

// The store's answers with N added, block by block, problems once each.
TEST(GeoidGridTest, HeightsOverTheStore)
{
    TempDir dir;
    using varnquery::test_support::pattern_sample;
    using varnquery::test_support::plane_undulation;
    varnquery::test_support::write_tile(dir.path() / "N45E007.hgt",
                                        varnquery::test_support::pattern_tile());
    write_gtx(dir.path() / "plane.gtx", varnquery::test_support::plane_grid_header(),
              varnquery::test_support::plane_grid_values());
    // The callback drops the warnings; this test collects problems through LookupOptions::problems
    // instead.
    varnquery::TileStore store(dir.str(), varnquery::TileStore::default_budget_bytes,
                               [](const varnquery::TileProblem&) {});
    const DatasetGeoid geoid(VerticalDatum::egm96, path_in(dir, "plane.gtx"));

    // Points of N45E007 and of the missing N46E007, in several blocks.
    const std::size_t count = 10000;
    std::vector<double> lats(count, 45.25);
    std::vector<double> lons(count, 7.75);
    for (const std::size_t missing_tile : {std::size_t{5000}, std::size_t{9000}}) {
        lats[missing_tile] = 46.5;
    }
    std::vector<varnquery::MetProblem> met;
    varnquery::LookupOptions options;
    options.problems = &met;
    std::vector<double> ellipsoid(count);
    varnquery::get_heights(store, geoid, Heights::ellipsoid, lats.data(), lons.data(),
                           ellipsoid.data(), count, options);
    // Counted from the tile's north-west corner at 3600 steps a degree, 45.25 N is row (46 -
    // 45.25) * 3600 = 2700 and 7.75 E is column 0.75 * 3600 = 2700.
    const double expected = pattern_sample(2700, 2700) + plane_undulation(45.25, 7.75);
    for (std::size_t i = 0; i < count; ++i) {
        // Points over the absent tile must hold the missing value itself, with no undulation added
        // to it.
        ASSERT_EQ(ellipsoid[i], lats[i] == 46.5 ? options.missing : expected) << i;
    }
    // Two points fall on the absent tile, but it is reported once, with the index of the first.
    // That index counts from the start of the whole array and not from the start of a block.
    ASSERT_EQ(met.size(), 1u);
    EXPECT_EQ(met[0].point, 5000u);
    EXPECT_EQ(met[0].problem.tile, "N46E007");

    std::vector<double> own(count);
    // Emptied so that the size checked below counts this call's problems alone.
    met.clear();
    varnquery::get_heights(store, geoid, Heights::geoid, lats.data(), lons.data(), own.data(),
                           count, options);
    EXPECT_EQ(own[0], pattern_sample(2700, 2700));
    EXPECT_EQ(met.size(), 1u);

    // No grid for EGM2008 heights: an error before any lookup.
    const DatasetGeoid none(VerticalDatum::egm2008, "");
    // A value that no lookup here produces, so a write to any element before the error would show.
    std::vector<double> untouched(count, 1.5);
    EXPECT_THROW(varnquery::get_heights(store, none, Heights::ellipsoid, lats.data(), lons.data(),
                                        untouched.data(), count, options),
                 GeoidError);
    EXPECT_EQ(untouched, std::vector<double>(count, 1.5));
}

// A lookup with LookupOptions::geoid gives each point the very bits of a
// lookup without it followed by add_undulations, on every path a point can
// take: tiles in memory or read in place, one tile or several a block,
// windows across tile edges, missing tiles, points outside; with `missing` a
// number or NaN.
struct StoreHeightsCase {
    const char* name;
    varnquery::Interpolation interpolation;
    std::uint64_t reads_per_load; // 1: every tile loaded; huge: read in place
    std::size_t count;
    bool many_tiles; // else all in N45E007
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StoreHeightsCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const StoreHeightsCase& c, std::ostream* out)
{
    *out << c.name;
}

class StoreHeightsTest : public testing::TestWithParam<StoreHeightsCase> {};

TEST_P(StoreHeightsTest, AreTheLookupsWithNAddedAfter)
{
    using varnquery::Interpolation;
    using varnquery::LookupOptions;
    using varnquery::TileStore;
    const StoreHeightsCase& c = GetParam();
    // The directory and its files are static, so they are made once and shared by all the cases
    // run in this process. The directory must be declared first, since the initializer of the next
    // variable writes into it.
    static const TempDir dir;
    static const bool written = [] {
        for (const auto& [name, tile] : {std::pair{"N45E007.hgt", 0}, std::pair{"N45E008.hgt", 1},
                                         std::pair{"N44E007.hgt", 2}}) {
            varnquery::test_support::write_tile(dir.path() / name,
                                                varnquery::test_support::pattern_tile(tile));
        }
        // Latitudes 40 to 45.5, no N north of that; values of no plane.
        const GtxHeader header{40.0, 0.0, 0.5, 0.5, 12, 21};
        std::vector<float> values;
        for (int i = 0; i < header.rows * header.cols; ++i) {
            // The sine keeps the values between 30.5 and 49.5, and neighbours differ irregularly,
            // so a wrong cell or weight changes the sum. Longitudes reach from 0 to 10, so N is
            // lacking only because of latitude for the points below.
            values.push_back(static_cast<float>(40.0 + std::sin(i * 0.7) * 9.5));
        }
        write_gtx(dir.path() / "bumps.gtx", header, values);
        return true;
    }();
    ASSERT_TRUE(written);
    const auto grid = GeoidGrid::open(path_in(dir, "bumps.gtx"));

    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    std::vector<double> lats;
    std::vector<double> lons;
    for (std::size_t i = 0; i < c.count; ++i) {
        // Within a few samples of a tile's edges, now and then.
        const double f = i % 5 == 0 ? fraction(random) * 0.002 : fraction(random);
        const double g = i % 7 == 0 ? 1.0 - fraction(random) * 0.002 : fraction(random);
        int lat = 45;
        int lon = 7;
        if (c.many_tiles) {
            // Neighbouring points go to different tiles, so a block can't be served from one tile.
            // Cases 0 and 5 stay in N45E007.
            switch (i % 6) {
            case 1:
                lon = 8;
                break;
            case 2:
                lat = 44;
                break;
            case 3:
                lat = 46;
                break; // no such tile
            case 4:
                lat = 95;
                break; // no tile anywhere
            default:
                break;
            }
        }
        lats.push_back(lat + f);
        lons.push_back(lon + g);
    }
    if (c.many_tiles) {
        lats[c.count / 2] = nan;
    }

    for (const double missing : {-999.0, nan}) {
        SCOPED_TRACE(missing);
        TileStore::Settings settings;
        settings.on_warning = [](const varnquery::TileProblem&) {};
        settings.reads_per_load = c.reads_per_load;
        // Two stores with equal settings, so that neither lookup profits from tiles the other has
        // loaded and the statistics read at the end belong to the lookup with the geoid alone.
        TileStore plain_store(dir.str(), settings);
        TileStore store(dir.str(), settings);
        std::vector<varnquery::MetProblem> expected_met;
        std::vector<varnquery::MetProblem> met;
        LookupOptions options;
        options.interpolation = c.interpolation;
        options.missing = missing;
        options.problems = &expected_met;
        std::vector<double> expected(c.count);
        plain_store.get_elevations(lats.data(), lons.data(), expected.data(), c.count, options);
        // Builds the reference in two steps: plain elevations first, then N. The same missing
        // value must go to both, or points without an elevation would be taken for heights.
        grid->add_undulations(lats.data(), lons.data(), expected.data(), c.count, missing);
        options.problems = &met;
        options.geoid = grid.get();
        std::vector<double> heights(c.count);
        store.get_elevations(lats.data(), lons.data(), heights.data(), c.count, options);

        std::size_t with_n = 0;
        for (std::size_t i = 0; i < c.count; ++i) {
            if (std::isnan(expected[i])) {
                ASSERT_TRUE(std::isnan(heights[i])) << i;
            } else {
                ASSERT_EQ(heights[i], expected[i]) << i << " at " << lats[i] << ", " << lons[i];
                // Counts the points that got a real height. With NaN as the missing value the
                // comparison is always true, but such points were already caught by the branch
                // above.
                with_n += expected[i] != missing;
            }
        }
        // Guards against a comparison that passes because nearly everything is missing. About half
        // of the points in the N45 tiles lie south of 45.5 and have N, well above an eighth.
        EXPECT_GT(with_n, c.count / 8);
        ASSERT_EQ(met.size(), expected_met.size());
        for (std::size_t i = 0; i < met.size(); ++i) {
            EXPECT_EQ(met[i].point, expected_met[i].point);
            EXPECT_EQ(met[i].problem, expected_met[i].problem);
        }
        // The path the case names was the one taken.
        const TileStore::Statistics statistics = store.statistics();
        // Tiles are either loaded whole or read sample by sample. If the threshold stopped
        // steering that choice, the cases would still agree on heights while testing the same path
        // twice.
        EXPECT_EQ(statistics.loads > 0, c.reads_per_load == 1);
        EXPECT_EQ(statistics.sample_reads > 0, c.reads_per_load != 1);
    }
}

// The counts are all odd, so however the points are split into blocks, at least one block has a
// point left over after pairing.
INSTANTIATE_TEST_SUITE_P(
    Paths, StoreHeightsTest,
    testing::Values(
        StoreHeightsCase{"NearestInMemory", varnquery::Interpolation::nearest, 1, 9001, false},
        StoreHeightsCase{"BilinearInMemory", varnquery::Interpolation::bilinear, 1, 9001, false},
        StoreHeightsCase{"CubicInMemory", varnquery::Interpolation::cubic, 1, 5001, false},
        StoreHeightsCase{"NearestOverTiles", varnquery::Interpolation::nearest, 1, 9001, true},
        StoreHeightsCase{"BilinearOverTiles", varnquery::Interpolation::bilinear, 1, 9001, true},
        StoreHeightsCase{"CubicOverTiles", varnquery::Interpolation::cubic, 1, 5001, true},
        StoreHeightsCase{"NearestInPlace", varnquery::Interpolation::nearest, 1u << 30, 301, true},
        StoreHeightsCase{"BilinearInPlace", varnquery::Interpolation::bilinear, 1u << 30, 301,
                         false}),
    [](const testing::TestParamInfo<StoreHeightsCase>& param) { return param.param.name; });

// N against PROJ's cs2cs over the real EGM96 grid: EGM96 heights of 0 m
// (EPSG:4326+5773) turned into ellipsoidal heights (EPSG:4979) are N.
TEST(GeoidCs2csTest, AgreesWithCs2csToAMillimetre)
{
#ifdef _WIN32
    GTEST_SKIP() << "cs2cs is not run from the Windows build";
#else
    const std::string grid_file = varnquery::egm96_grid_file;
    if (!std::filesystem::exists(grid_file)) {
        GTEST_SKIP() << grid_file << " is missing (Debian's proj-data package)";
    }
    // Asks the shell whether the tool exists, with its output discarded. Absence is a skip and not
    // a failure, since the rest of the suite doesn't need PROJ installed.
    if (std::system("command -v cs2cs > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "cs2cs is missing (Debian's proj-bin package)";
    }
    std::vector<double> lats;
    std::vector<double> lons;
    std::mt19937_64 random(26);
    std::uniform_real_distribution<double> latitude(-90.0, 90.0);
    std::uniform_real_distribution<double> longitude(-180.0, 180.0);
    for (int i = 0; i < 4000; ++i) {
        lats.push_back(latitude(random));
        lons.push_back(longitude(random));
    }
    // The poles, the antimeridian and the last grid column before it, and
    // grid nodes themselves.
    for (double lon = -180.0; lon <= 180.0; lon += 22.5) {
        for (const double lat : {90.0, -90.0, 89.9, -89.9}) {
            lats.push_back(lat);
            lons.push_back(lon);
        }
    }
    // Latitudes in steps of 7.3 degrees mostly miss the rows. The longitudes lie on both names of
    // the antimeridian, on the last column at 179.75, and between that column and the seam, where
    // the eastern neighbour is the first column.
    for (double lat = -89.5; lat < 90.0; lat += 7.3) {
        for (const double lon : {-180.0, 180.0, 179.75, 179.8, 179.999999, -179.999999, -179.9}) {
            lats.push_back(lat);
            lons.push_back(lon);
        }
    }
    for (int i = 0; i < 200; ++i) {
        // Rounds down to a multiple of a quarter degree: 12.34 gives floor(102.34 * 4) = 409, and
        // 409 * 0.25 - 90 = 12.25.
        lats.push_back(-90.0 + 0.25 * std::floor((latitude(random) + 90.0) * 4.0));
        lons.push_back(-180.0 + 0.25 * std::floor((longitude(random) + 180.0) * 4.0));
    }

    TempDir dir;
    const std::string input = path_in(dir, "points.txt");
    const std::string output = path_in(dir, "heights.txt");
    {
        // The inner block closes the stream, so the points are flushed to disk before cs2cs reads
        // them.
        std::ofstream out(input);
        // 17 significant digits bring each double back unchanged, so both sides work on the same
        // coordinates.
        out.precision(17);
        for (std::size_t i = 0; i < lats.size(); ++i) {
            out << lats[i] << ' ' << lons[i] << " 0\n";
        }
    }
    // Latitude comes first in both systems, as EPSG defines them. Six decimals round the height by
    // at most half a micrometre, far below the tolerance. The quotes keep a space in the temporary
    // path from splitting it.
    const std::string command =
        "cs2cs -f %.6f EPSG:4326+5773 EPSG:4979 < '" + input + "' > '" + output + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    const auto grid = GeoidGrid::open(grid_file);
    std::ifstream in(output);
    std::string line;
    std::size_t count = 0;
    double worst = 0.0;
    // Answers are matched to points by line order alone. The second condition keeps the index
    // inside lats if the output has extra lines.
    while (std::getline(in, line) && count < lats.size()) {
        std::istringstream fields(line);
        double lat = 0.0;
        double lon = 0.0;
        // If a line does not begin with a number, the failed read leaves h as NaN. The difference
        // is then NaN too, and EXPECT_LE fails, because no comparison with NaN holds.
        double h = nan;
        fields >> lat >> lon >> h;
        const double n = grid->undulation(lats[count], lons[count]);
        const double difference = std::fabs(n - h);
        EXPECT_LE(difference, 0.001)
            << "at " << lats[count] << ", " << lons[count] << ": " << n << " against " << h;
        if (!(difference <= worst)) {
            worst = difference;
        }
        ++count;
    }
    // Without this, output that ended early would pass on the points it did contain.
    EXPECT_EQ(count, lats.size());
    std::cout << count << " points, largest difference from cs2cs " << worst << " m\n";
#endif
}

} // namespace
