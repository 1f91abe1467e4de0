// Google's elevation shape: requests to /maps/api/elevation/json decoded as
// the server decodes them (through decode_request), and answers written.

#include "GoogleShape.h"
#include "RequestDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace varnquery::server;
using varnquery::Interpolation;

// A row of the decoding table. The status chooses which expectations count: with 200 the test
// compares points and datasets and never reads the error; with another status it compares status
// and error and never reads points or datasets.
struct Case {
    const char* name;
    const char* method;
    // Appended to the target after the "?" exactly as written, still percent-encoded, so a row
    // also covers unescaping: %7C has to become "|" before the polyline is decoded.
    const char* query;
    // Expected: an error (status and message), or the points and datasets.
    unsigned status;
    const char* error;
    std::vector<Point> points;
    // The default lets a row leave datasets out, and the test then requires the decoded list to be
    // empty.
    std::vector<std::string> datasets = {};
};

// A polyline stores each point after the first as a difference: from 38.5,-120.2 a step of
// +2.2,-0.75 gives 40.7,-120.95. A path is cut into samples with both ends included, so 3 samples
// from longitude 0.25 to 0.75 lie 0.25 apart. The rows past the limit use six, the smallest count
// that a limit of 5 refuses.
const Case cases[] = {
    {"Pairs", "GET", "locations=45.07,7.68|-33.9,18.4", 200, "", {{45.07, 7.68}, {-33.9, 18.4}}},
    {"KeyIgnored", "GET", "locations=1,2&key=AIza-anything", 200, "", {{1, 2}}},
    {"EncodedPolyline",
     "GET",
     "locations=enc:_p~iF~ps%7CU_ulLnnqC",
     200,
     "",
     {{38.5, -120.2}, {40.7, -120.95}}},
    {"HeadToo", "HEAD", "locations=1,2", 200, "", {{1, 2}}},
    {"PathSamples",
     "GET",
     "path=0,0.25|0,0.75&samples=3",
     200,
     "",
     {{0, 0.25}, {0, 0.5}, {0, 0.75}}},
    {"EncodedPath",
     "GET",
     "path=enc:_t%60B_t%60B~hbE~hbE&samples=2",
     200,
     "",
     {{0.5, 0.5}, {-0.5, -0.5}}},
    {"DatasetList",
     "GET",
     "locations=1,2&dataset=glo30,srtm30m",
     200,
     "",
     {{1, 2}},
     {"glo30", "srtm30m"}},
    {"NoLocations", "GET", "key=x", 400, "No locations given.", {}},
    {"EmptyLocations", "GET", "locations=", 400, "No locations given.", {}},
    {"BadLocation", "GET", "locations=1,2|1,x", 400, "Invalid location at position 2: '1,x'.", {}},
    {"BadPolyline", "GET", "locations=enc:@@@", 400, "Invalid location at position 1: '@@@'.", {}},
    {"Both",
     "GET",
     "locations=1,2&path=1,2|3,4&samples=2",
     400,
     "Give locations or a path, not both.",
     {}},
    {"PathWithoutSamples", "GET", "path=1,2|3,4", 400, "A path needs samples.", {}},
    {"SamplesWithoutPath",
     "GET",
     "locations=1,2&samples=2",
     400,
     "samples goes with a path, not with locations.",
     {}},
    {"OneSample",
     "GET",
     "path=1,2|3,4&samples=1",
     400,
     "Invalid samples: '1'; a path takes 2 or more.",
     {}},
    {"SamplesNotANumber", "GET", "path=1,2|3,4&samples=two", 400, "Invalid samples: 'two'.", {}},
    {"SamplesPastTheLimit",
     "GET",
     "path=1,2|3,4&samples=6",
     400,
     "Too many samples: 6 asked for, the limit is 5.",
     {}},
    {"LocationsPastTheLimit",
     "GET",
     "locations=1,1|2,2|3,3|4,4|5,5|6,6",
     400,
     "Too many locations: 6 given, the limit is 5.",
     {}},
    {"BadDatasetName",
     "GET",
     "locations=1,2&dataset=../x",
     400,
     "Invalid dataset name '../x'.",
     {}},
    {"DatasetNameNotUtf8",
     "GET",
     "locations=1,2&dataset=a%8F",
     400,
     "Invalid dataset name 'a\\x8F'.",
     {}},
    {"SamplesNotUtf8", "GET", "path=1,2|3,4&samples=%FF1", 400, "Invalid samples: '\\xFF1'.", {}},
    {"BadInterpolation",
     "GET",
     "locations=1,2&interpolation=spline",
     400,
     "Invalid interpolation: 'spline'; use nearest, bilinear or cubic.",
     {}},
    {"BadEscape", "GET", "locations=1,2%2", 400, "Invalid percent-encoding in the query.", {}},
    {"Post", "POST", "locations=1,2", 405, "Method not allowed; use GET, HEAD, OPTIONS.", {}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would show the row as raw bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class GoogleDecoding : public ::testing::TestWithParam<Case> {};

TEST_P(GoogleDecoding, GivesWhatIsAsked)
{
    const Case& c = GetParam();
    Limits limits;
    // The same limit bounds listed locations and the samples of a path; the error texts in the
    // table quote this 5, so changing it means changing those rows.
    limits.max_locations = 5;
    const std::string target = std::string(google_path) + "?" + c.query;
    const auto decoded = decode_request({c.method, target, "", ""}, limits);
    if (c.status != 200) {
        // An ASSERT, because it leaves the test here; going on to std::get with the other
        // alternative would throw std::bad_variant_access.
        ASSERT_TRUE(std::holds_alternative<DecodeError>(decoded));
        const DecodeError& error = std::get<DecodeError>(decoded);
        EXPECT_EQ(error.status, c.status);
        EXPECT_EQ(error.message, c.error);
        EXPECT_TRUE(error.google); // answered in Google's error shape
        return;
    }
    // The streamed message is evaluated only when the assertion fails, so std::get<DecodeError>
    // does not run on a decoded Request.
    ASSERT_TRUE(std::holds_alternative<Request>(decoded)) << std::get<DecodeError>(decoded).message;
    const Request& request = std::get<Request>(decoded);
    EXPECT_EQ(request.route, Route::google);
    // The std::string makes this a comparison of text; two const char* would be compared by
    // address.
    EXPECT_EQ(request.head, std::string(c.method) == "HEAD");
    EXPECT_EQ(request.datasets, c.datasets);
    // The sizes have to agree before the loop, which indexes both vectors by the expected count.
    ASSERT_EQ(request.points.size(), c.points.size());
    for (std::size_t i = 0; i < c.points.size(); ++i) {
        // Points from a polyline or along a path are computed, so they may differ from the table's
        // literals in the last bits; the index is printed to tell which point is off.
        EXPECT_NEAR(request.points[i].latitude, c.points[i].latitude, 1e-12) << i;
        EXPECT_NEAR(request.points[i].longitude, c.points[i].longitude, 1e-12) << i;
    }
}

// The row's name becomes part of the test's name, so it has to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(GoogleShapeTest, GoogleDecoding, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return param.param.name;
                         });

TEST(GoogleShapeTest, OptionsAsInV1)
{
    const auto decoded = decode_request(
        {"GET", std::string(google_path) + "?locations=1,2&interpolation=cubic&nodata_value=-9999",
         "", ""},
        Limits{});
    ASSERT_TRUE(std::holds_alternative<Request>(decoded));
    const Request& request = std::get<Request>(decoded);
    EXPECT_EQ(request.interpolation, Interpolation::cubic);
    EXPECT_EQ(request.nodata.kind, NoDataValue::Kind::integer);
    EXPECT_EQ(request.nodata.value, -9999);
    // The same path without a query would be a 400 under GET; OPTIONS is decoded to a Request with
    // its own route before locations matter.
    const auto preflight = decode_request({"OPTIONS", std::string(google_path), "", ""}, Limits{});
    ASSERT_TRUE(std::holds_alternative<Request>(preflight));
    EXPECT_EQ(std::get<Request>(preflight).route, Route::preflight);
}

// The arguments are the latitude, the spacing of rows and the spacing of columns, both in degrees.
// Only the column spacing shrinks with the cosine of the latitude.
TEST(GoogleShapeTest, ResolutionIsTheLargerSpacingInMetres)
{
    const double arc_second = 1.0 / 3600;
    // One arc-second of latitude on the mean sphere: 6371008.8 m * pi / 648000.
    const double north = 6371008.8 * 3.14159265358979323846 / 648000;
    // On the equator square spacings are equally long in metres, about 30.89 here, so either may
    // be returned.
    EXPECT_NEAR(resolution_metres(0.0, arc_second, arc_second), north, 1e-9);
    // At 45 degrees south a column is only about 0.71 of a row's spacing, so the row's wins; the
    // negative latitude checks that the sign does not matter.
    EXPECT_NEAR(resolution_metres(-45.0, arc_second, arc_second), north, 1e-9);
    // Wider columns, as far-north grids have: east wins where cos(lat) * 6 > 1.
    EXPECT_NEAR(resolution_metres(70.0, arc_second, 6 * arc_second),
                6 * north * std::cos(70.0 * 3.14159265358979323846 / 180), 1e-9);
    // Here 6 * cos(85) is about 0.52, less than 1, so the north spacing wins again although the
    // columns are six times wider in degrees.
    EXPECT_NEAR(resolution_metres(85.0, arc_second, 6 * arc_second), north, 1e-9);
}

TEST(GoogleShapeTest, AnswerAndErrorBodies)
{
    const double nan = std::nan("");
    const std::vector<GoogleResult> results = {{{0.5, 0.5}, 2233.0, 30.5},
                                               {{45.5, 7.25}, nan, nan}};
    // Whole strings are compared, so member order and number format count too: 2233 is written as
    // 2233.0, and NaN, which JSON cannot hold, becomes null under the default NoDataValue.
    EXPECT_EQ(google_answer(results, NoDataValue{}),
              "{\"results\":[{\"elevation\":2233.0,\"location\":{\"lat\":0.5,\"lng\":0.5},"
              "\"resolution\":30.5},{\"elevation\":null,\"location\":{\"lat\":45.5,\"lng\":7.25},"
              "\"resolution\":null}],\"status\":\"OK\"}");
    // An integer no-data value replaces only the missing elevation, written without a decimal
    // point; the missing resolution stays null.
    NoDataValue minus;
    minus.kind = NoDataValue::Kind::integer;
    minus.value = -32768;
    EXPECT_EQ(google_answer({results[1]}, minus),
              "{\"results\":[{\"elevation\":-32768,\"location\":{\"lat\":45.5,\"lng\":7.25},"
              "\"resolution\":null}],\"status\":\"OK\"}");
    // No results is still status OK with an empty array.
    EXPECT_EQ(google_answer({}, NoDataValue{}), "{\"results\":[],\"status\":\"OK\"}");
    // The results array is present in an error too, and quotes inside the message have to be
    // escaped to keep the body valid JSON.
    EXPECT_EQ(google_error("INVALID_REQUEST", "No \"locations\" given."),
              "{\"results\":[],\"status\":\"INVALID_REQUEST\",\"error_message\":"
              "\"No \\\"locations\\\" given.\"}");
}

} // namespace
