// varnquery-serve's request decoding, without sockets: each case is a
// request and what it must decode to, or the exact error.

#include "RequestDecoder.h"
#include "Path.h"
#include "Service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace varnquery::server;
using varnquery::Heights;
using varnquery::Interpolation;

// Runs requests through decode_request() and compares what comes back, a Request or a DecodeError,
// with what is expected; further tests cover the polyline and path sampling functions and the JSON
// text of errors and numbers. Most single requests are rows of Case, which the Decoding suite
// turns into one test each. A row's status decides what is compared: with 200 the points and
// options, otherwise the status and the exact message. Rows are filled by position, so the order
// of the fields here is the order in the table, and fields left out at the end take the defaults
// given here.
struct Case {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // and underscores, as GoogleTest requires.
    const char* name;
    // Filled in the order method, target, content type, body.
    HttpInput input;
    // Expected: an error (status and message), or the points and options.
    unsigned status;
    // Empty in rows that succeed. It is a bare pointer, so a message built at run time has to live
    // in a string that outlasts the table, as long_string_error does.
    const char* error;
    std::vector<Point> points;
    // These three defaults are what a request that names no options must decode to. A row that
    // sets a later one has to spell out those before it: one for heights also gives interpolation
    // and nodata.
    Interpolation interpolation = Interpolation::nearest;
    NoDataValue::Kind nodata = NoDataValue::Kind::null;
    Heights heights = Heights::geoid;
};

// In this namespace json is this media type; the library's class is written nlohmann::json.
const char* const json = "application/json";

// 60,000 nested arrays: a stack overflow for anything that recurses.
const std::string deep = std::string(60000, '[') + std::string(60000, ']');
// Puts the nesting under a name that requests do use, in contrast to deep_objects.
const std::string deep_locations = "{\"locations\":" + deep + "}";
// The nesting sits under "other", a name no valid row uses, so the depth limit has to hold for
// values that would otherwise be ignored. The loop opens 60000 objects inside the first, hence
// 60001 closing braces.
const std::string deep_objects = [] {
    std::string body = "{\"other\":";
    for (int i = 0; i < 60000; ++i) {
        body += "{\"a\":";
    }
    return body + "1" + std::string(60001, '}');
}();
// Three levels are just what a lookup needs: the body's object, the array of locations and the
// object of each location. An array as a latitude is the fourth, and is refused.
const char* const too_deep = "The body nests deeper than 3 levels.";
// A latitude that is a string of 300 characters and no number: the element is invalid, and its
// text too long to show whole.
const std::string long_string_lookup =
    R"({"locations":[{"latitude":")" + std::string(300, 'x') + R"(","longitude":2}]})";
// The element is shown cut to 64 characters: the 13 of {"latitude":" and then 51 of the x's,
// followed by three dots.
const std::string long_string_error =
    R"(Invalid location at position 1: '{"latitude":")" + std::string(51, 'x') + "...'.";

// Some rows fix rules that are easy to miss. A location out of range, such as 91,200, decodes
// without error. For a lookup, an option in the body beats the same one in the query, wherever in
// the body it stands. An option's value is matched in its exact case, a media type in any case. A
// .csv request succeeds with no points although its body has a row, as the decoder doesn't turn
// CSV rows into points. Messages quote the decoded text, so %2F is shown as a slash.
const Case cases[] = {
    {"PairsInTheQuery",
     {"GET", "/v1/srtm30m?locations=45.07,7.68|-33.9,18.4", "", ""},
     200,
     "",
     {{45.07, 7.68}, {-33.9, 18.4}}},
    {"PercentEncodedBar",
     {"GET", "/v1/srtm30m?locations=45.07%2C7.68%7C1,2", "", ""},
     200,
     "",
     {{45.07, 7.68}, {1, 2}}},
    {"SpacesAroundNumbers",
     {"GET", "/v1/srtm30m?locations=+45.07+,+7.68", "", ""},
     200,
     "",
     {{45.07, 7.68}}},
    // Google's own example polyline.
    {"Polyline",
     {"GET", "/v1/srtm30m?locations=_p~iF~ps%7CU_ulLnnqC_mqNvxq%60%40", "", ""},
     200,
     "",
     {{38.5, -120.2}, {40.7, -120.95}, {43.252, -126.453}}},
    {"Interpolation",
     {"GET", "/v1/srtm30m?locations=1,2&interpolation=cubic", "", ""},
     200,
     "",
     {{1, 2}},
     Interpolation::cubic},
    {"NoDataNan",
     {"GET", "/v1/srtm30m?locations=1,2&nodata_value=nan", "", ""},
     200,
     "",
     {{1, 2}},
     Interpolation::nearest,
     NoDataValue::Kind::nan},
    {"NoDataInteger",
     {"GET", "/v1/srtm30m?locations=1,2&nodata_value=-9999", "", ""},
     200,
     "",
     {{1, 2}},
     Interpolation::nearest,
     NoDataValue::Kind::integer},
    {"JsonBody",
     {"POST", "/v1/srtm30m", json,
      R"({"locations":"45.07,7.68","interpolation":"bilinear","nodata_value":null})"},
     200,
     "",
     {{45.07, 7.68}},
     Interpolation::bilinear},
    {"FormBody",
     {"POST", "/v1/srtm30m", "application/x-www-form-urlencoded; charset=utf-8",
      "locations=45.07%2C7.68&interpolation=bilinear"},
     200,
     "",
     {{45.07, 7.68}},
     Interpolation::bilinear},
    {"LookupGet",
     {"GET", "/api/v1/lookup?locations=10,20|30,40", "", ""},
     200,
     "",
     {{10, 20}, {30, 40}}},
    {"LookupPost",
     {"POST", "/api/v1/lookup", json,
      R"({"locations":[{"latitude":10,"longitude":20.5},{"latitude":"30","longitude":"40"}]})"},
     200,
     "",
     {{10, 20.5}, {30, 40}}},
    {"OutOfRangeIsNoErrorButNoData",
     {"GET", "/v1/srtm30m?locations=91,200", "", ""},
     200,
     "",
     {{91, 200}}},

    {"BadPairNamesItsPosition",
     {"GET", "/v1/srtm30m?locations=45.07,7.68|1,2|45.1,abc", "", ""},
     400,
     "Invalid location at position 3: '45.1,abc'.",
     {}},
    {"HexIsNoNumber",
     {"GET", "/v1/srtm30m?locations=0x2d,7", "", ""},
     400,
     "Invalid location at position 1: '0x2d,7'.",
     {}},
    {"InfinityIsNoNumber",
     {"GET", "/v1/srtm30m?locations=inf,7", "", ""},
     400,
     "Invalid location at position 1: 'inf,7'.",
     {}},
    {"EmptyLocations", {"GET", "/v1/srtm30m?locations=", "", ""}, 400, "No locations given.", {}},
    {"NoLocations",
     {"GET", "/v1/srtm30m?interpolation=cubic", "", ""},
     400,
     "No locations given.",
     {}},
    {"BrokenPolyline",
     {"GET", "/v1/srtm30m?locations=_p~iF", "", ""},
     400,
     "Invalid location at position 1: '_p~iF'.",
     {}},
    {"BadInterpolation",
     {"GET", "/v1/srtm30m?locations=1,2&interpolation=linear", "", ""},
     400,
     "Invalid interpolation: 'linear'; use nearest, bilinear or cubic.",
     {}},
    {"BadNoData",
     {"GET", "/v1/srtm30m?locations=1,2&nodata_value=none", "", ""},
     400,
     "Invalid nodata_value: 'none'; use null, nan or an integer.",
     {}},
    {"BadSamples",
     {"GET", "/v1/srtm30m?locations=1,2&samples=0", "", ""},
     400,
     "Invalid samples: '0'.",
     {}},
    {"BrokenEscape",
     {"GET", "/v1/srtm30m?locations=45.07%2", "", ""},
     400,
     "Invalid percent-encoding in the query.",
     {}},
    {"BadDatasetName",
     {"GET", "/v1/../etc?locations=1,2", "", ""},
     400,
     "Invalid dataset name '../etc'.",
     {}},
    {"EncodedSlashInDatasetName",
     {"GET", "/v1/a%2Fb?locations=1,2", "", ""},
     400,
     "Invalid dataset name 'a/b'.",
     {}},
    {"NotJson",
     {"POST", "/v1/srtm30m", json, "{locations"},
     400,
     "The body is no JSON object.",
     {}},
    {"JsonArray", {"POST", "/v1/srtm30m", json, "[1,2]"}, 400, "The body is no JSON object.", {}},
    {"JsonLocationsOfNoType",
     {"POST", "/v1/srtm30m", json, R"({"locations":[1,2]})"},
     400,
     "Invalid locations: '[1,2]'.",
     {}},
    {"NoContentType",
     {"POST", "/v1/srtm30m", "text/plain", "locations=1,2"},
     400,
     "A POST takes a JSON or form body (Content-Type: application/json or "
     "application/x-www-form-urlencoded).",
     {}},
    {"LookupPostOfNoObject",
     {"POST", "/api/v1/lookup", json, R"({"locations":[{"latitude":1}]})"},
     400,
     "Invalid location at position 1: '{\"latitude\":1}'.",
     {}},
    {"DeepArraysInAV1Body", {"POST", "/v1/srtm30m", json, deep_locations}, 400, too_deep, {}},
    {"DeepArraysInALookup", {"POST", "/api/v1/lookup", json, deep_locations}, 400, too_deep, {}},
    {"DeepObjectsUnderAnyName", {"POST", "/v1/srtm30m", json, deep_objects}, 400, too_deep, {}},
    {"FourLevelsInALookup",
     {"POST", "/api/v1/lookup", json, R"({"locations":[{"latitude":[1],"longitude":2}]})"},
     400,
     too_deep,
     {}},
    {"ThreeLevelsAreShown",
     {"POST", "/v1/srtm30m", json, R"({"locations":[["a\"b",null],true]})"},
     400,
     R"(Invalid locations: '[["a\"b",null],true]'.)",
     {}},
    {"LookupElementOfNoObject",
     {"POST", "/api/v1/lookup", json, R"({"locations":[{"latitude":1,"longitude":2},5]})"},
     400,
     "Invalid location at position 2: '5'.",
     {}},
    {"LookupInterpolationInTheBody",
     {"POST", "/api/v1/lookup", json,
      R"({"interpolation":"bilinear","locations":[{"latitude":1,"longitude":2}]})"},
     200,
     "",
     {{1, 2}},
     Interpolation::bilinear},
    {"LookupInterpolationInTheQuery",
     {"POST", "/api/v1/lookup?interpolation=cubic", json,
      R"({"locations":[{"latitude":1,"longitude":2}]})"},
     200,
     "",
     {{1, 2}},
     Interpolation::cubic},
    {"LookupBodyInterpolationBeforeTheQuery",
     {"POST", "/api/v1/lookup?interpolation=cubic", json,
      R"({"locations":[{"latitude":1,"longitude":2}],"interpolation":"bilinear"})"},
     200,
     "",
     {{1, 2}},
     Interpolation::bilinear},
    {"LookupBogusInterpolation",
     {"POST", "/api/v1/lookup", json,
      R"({"locations":[{"latitude":1,"longitude":2}],"interpolation":"bogus"})"},
     400,
     "Invalid interpolation: 'bogus'; use nearest, bilinear or cubic.",
     {}},
    {"LookupBogusInterpolationInTheQuery",
     {"POST", "/api/v1/lookup?interpolation=bogus", json,
      R"({"locations":[{"latitude":1,"longitude":2}]})"},
     400,
     "Invalid interpolation: 'bogus'; use nearest, bilinear or cubic.",
     {}},
    {"LookupInterpolationOfNoString",
     {"POST", "/api/v1/lookup", json,
      R"({"interpolation":["cubic"],"locations":[{"latitude":1,"longitude":2}]})"},
     400,
     R"(Invalid interpolation: '["cubic"]'.)",
     {}},
    {"NumberOutOfRangeInAV1Body",
     {"POST", "/v1/srtm30m", json, R"({"locations":"1,2","samples":1e400})"},
     400,
     "Number out of range in the body: '1e400'.",
     {}},
    {"NumberOutOfRangeInALookup",
     {"POST", "/api/v1/lookup", json, R"({"locations":[{"latitude":-1E+400,"longitude":2}]})"},
     400,
     "Number out of range in the body: '-1E+400'.",
     {}},
    {"MediaTypeOfAnyCase",
     {"POST", "/v1/srtm30m", "Application/JSON", R"({"locations":"1,2"})"},
     200,
     "",
     {{1, 2}}},
    {"FormMediaTypeOfAnyCase",
     {"POST", "/v1/srtm30m", "APPLICATION/X-WWW-FORM-URLENCODED ; charset=utf-8", "locations=1,2"},
     200,
     "",
     {{1, 2}}},
    {"LookupMediaTypeOfAnyCase",
     {"POST", "/api/v1/lookup", "application/Json",
      R"({"locations":[{"latitude":1,"longitude":2}]})"},
     200,
     "",
     {{1, 2}}},
    // Messages are UTF-8 whatever the client sent: a byte that is no UTF-8
    // is shown as \xFF, and a cut falls between characters.
    {"ByteOfNoUtf8IsEscaped",
     {"GET", "/v1/srtm30m?locations=%FF,1", "", ""},
     400,
     R"(Invalid location at position 1: '\xFF,1'.)",
     {}},
    {"OverlongAndSurrogateAreNoUtf8",
     {"GET", "/v1/srtm30m?locations=%C0%AF%E0%9F%BF%ED%A0%80%F0%8F%BF%BF%F4%90%80%80%E2%82", "",
      ""},
     400,
     R"(Invalid location at position 1: '\xC0\xAF\xE0\x9F\xBF\xED\xA0\x80\xF0\x8F\xBF\xBF)"
     R"(\xF4\x90\x80\x80\xE2\x82'.)",
     {}},
    {"CutBetweenCharacters",
     {"GET",
      "/v1/"
      "srtm30m?locations=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa%C3%A9%E2%"
      "82%AC",
      "", ""},
     400,
     "Invalid location at position 1: "
     "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xC3\xA9...'.",
     {}},
    {"UnknownPath",
     {"GET", "/v2/srtm30m?locations=1,2", "", ""},
     404,
     "No such path: '/v2/srtm30m'.",
     {}},
    {"MethodNotAllowed",
     {"DELETE", "/v1/srtm30m", "", ""},
     405,
     "Method not allowed; use GET, HEAD, POST, OPTIONS.",
     {}},
    {"CsvTakesPostOnly",
     {"GET", "/v1/srtm30m.csv", "", ""},
     405,
     "Method not allowed; use POST, OPTIONS.",
     {}},
    {"CsvTakesOneDataset",
     {"POST", "/v1/a,b.csv", "", "1,2\n"},
     400,
     "A .csv request takes one dataset.",
     {}},
    // A long string is shown cut, as a query's text is, however it is kept.
    {"LongStringCoordinateShownCut",
     {"POST", "/api/v1/lookup", json, long_string_lookup},
     400,
     long_string_error.c_str(),
     {}},
    // heights, in every shape that takes interpolation, read by one rule.
    {"HeightsInTheQuery",
     {"GET", "/v1/srtm30m?locations=1,2&heights=ellipsoid", "", ""},
     200,
     "",
     {{1, 2}},
     Interpolation::nearest,
     NoDataValue::Kind::null,
     Heights::ellipsoid},
    {"GeoidHeightsAsked",
     {"GET", "/v1/srtm30m?locations=1,2&heights=geoid&interpolation=cubic", "", ""},
     200,
     "",
     {{1, 2}},
     Interpolation::cubic},
    {"HeightsInAForm",
     {"POST", "/v1/srtm30m", "application/x-www-form-urlencoded",
      "locations=1,2&heights=ellipsoid"},
     200,
     "",
     {{1, 2}},
     Interpolation::nearest,
     NoDataValue::Kind::null,
     Heights::ellipsoid},
    {"HeightsInAV1Body",
     {"POST", "/v1/srtm30m", json, R"({"locations":"1,2","heights":"ellipsoid"})"},
     200,
     "",
     {{1, 2}},
     Interpolation::nearest,
     NoDataValue::Kind::null,
     Heights::ellipsoid},
    {"HeightsInALookupBody",
     {"POST", "/api/v1/lookup", json,
      R"({"heights":"ellipsoid","locations":[{"latitude":1,"longitude":2}]})"},
     200,
     "",
     {{1, 2}},
     Interpolation::nearest,
     NoDataValue::Kind::null,
     Heights::ellipsoid},
    {"HeightsInALookupQuery",
     {"POST", "/api/v1/lookup?heights=ellipsoid", json,
      R"({"locations":[{"latitude":1,"longitude":2}]})"},
     200,
     "",
     {{1, 2}},
     Interpolation::nearest,
     NoDataValue::Kind::null,
     Heights::ellipsoid},
    {"LookupBodyHeightsBeatTheQuery",
     {"POST", "/api/v1/lookup?heights=ellipsoid", json,
      R"({"locations":[{"latitude":1,"longitude":2}],"heights":"geoid"})"},
     200,
     "",
     {{1, 2}}},
    {"HeightsOfACsv",
     {"POST", "/v1/srtm30m.csv?heights=ellipsoid", "", "1,2\n"},
     200,
     "",
     {},
     Interpolation::nearest,
     NoDataValue::Kind::null,
     Heights::ellipsoid},
    {"UnknownHeightsInTheQuery",
     {"GET", "/v1/srtm30m?locations=1,2&heights=wgs84", "", ""},
     400,
     "Invalid heights: 'wgs84'; use geoid or ellipsoid.",
     {}},
    {"UnknownHeightsInALookup",
     {"POST", "/api/v1/lookup", json,
      R"({"locations":[{"latitude":1,"longitude":2}],"heights":"Ellipsoid"})"},
     400,
     "Invalid heights: 'Ellipsoid'; use geoid or ellipsoid.",
     {}},
    {"UnknownHeightsOfACsv",
     {"POST", "/v1/srtm30m.csv?heights=", "", "1,2\n"},
     400,
     "Invalid heights: ''; use geoid or ellipsoid.",
     {}},
    {"HeightsAsAnArray",
     {"POST", "/api/v1/lookup", json,
      R"({"heights":["ellipsoid"],"locations":[{"latitude":1,"longitude":2}]})"},
     400,
     R"(Invalid heights: '["ellipsoid"]'.)",
     {}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing test would print the struct as raw bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

// Holds no state of its own; it only gives the test its Case parameter.
class Decoding : public ::testing::TestWithParam<Case> {};

TEST_P(Decoding, GivesWhatIsAsked)
{
    const Case& c = GetParam();
    Limits limits;
    // Above the longest list in the table, which has three points, so no row runs into the limit
    // by accident. The limit itself is tested further down.
    limits.max_locations = 5;
    const auto decoded = decode_request(c.input, limits);
    if (c.status != 200) {
        // An assertion and not an expectation, because std::get on the wrong alternative would
        // throw.
        ASSERT_TRUE(std::holds_alternative<DecodeError>(decoded));
        const DecodeError& error = std::get<DecodeError>(decoded);
        EXPECT_EQ(error.status, c.status);
        EXPECT_EQ(error.message, c.error);
        // A refused request has no points or options to compare.
        return;
    }
    // The message after << is evaluated only when the assertion fails, and then the variant does
    // hold a DecodeError.
    ASSERT_TRUE(std::holds_alternative<Request>(decoded)) << std::get<DecodeError>(decoded).message;
    const Request& request = std::get<Request>(decoded);
    // Has to stop the test on a mismatch, since the loop indexes both lists by the expected size.
    ASSERT_EQ(request.points.size(), c.points.size());
    for (std::size_t i = 0; i < c.points.size(); ++i) {
        // Exact equality: text, JSON numbers and polylines must all come out as the very double
        // the table's literal gives.
        EXPECT_EQ(request.points[i].latitude, c.points[i].latitude) << i;
        EXPECT_EQ(request.points[i].longitude, c.points[i].longitude) << i;
    }
    EXPECT_EQ(request.interpolation, c.interpolation);
    // Only the kind is compared, so the row with -9999 shows that an integer was recognised, not
    // which one.
    EXPECT_EQ(request.nodata.kind, c.nodata);
    EXPECT_EQ(request.heights, c.heights);
}

// Makes one test per row, for example
// RequestDecoderTest/Decoding.GivesWhatIsAsked/PairsInTheQuery. Without the naming function the
// rows would go by their index, and a new row would rename those after it.
INSTANTIATE_TEST_SUITE_P(RequestDecoderTest, Decoding, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return param.param.name;
                         });

// Each shape that counts locations, at the limit and one past it. The
// limit counts the points answered: with `samples`, the samples, however
// many locations the path has.
TEST(RequestDecoderTest, LocationLimitAtAndPastIt)
{
    Limits limits;
    // Small enough to write out the requests at the limit and just past it.
    limits.max_locations = 3;
    // Joins count pairs whose latitude is their index: pairs(3, "|") gives 0,1|1,1|2,1. The
    // separator is a parameter because a form body needs the bar percent-encoded.
    const auto pairs = [](std::size_t count, const char* separator) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            text += (i == 0 ? "" : separator) + std::to_string(i) + ",1";
        }
        return text;
    };
    // Builds a lookup body of count equal locations, with a comma before each but the first.
    const auto lookup_body = [](std::size_t count) {
        std::string body = R"({"locations":[)";
        for (std::size_t i = 0; i < count; ++i) {
            body += std::string(i == 0 ? "" : ",") + R"({"latitude":1,"longitude":2})";
        }
        return body + "]}";
    };
    // The same point count times over; repeated points still count one by one towards the limit.
    const auto polyline = [](std::size_t count) {
        return encode_polyline(std::vector<Point>(count, Point{1, 2}));
    };
    // One row per way of sending locations, each holding exactly three. What becomes of the fourth
    // point below is chosen by the text in shape, so renaming a row means changing those
    // comparisons too.
    const struct {
        const char* shape;
        std::string method;
        std::string target;
        std::string content_type;
        std::string body;
    } shapes[] = {
        {"GET pairs", "GET", "/v1/x?locations=" + pairs(3, "|"), "", ""},
        {"GET polyline", "GET", "/v1/x?locations=" + polyline(3), "", ""},
        {"JSON", "POST", "/v1/x", json, R"({"locations":")" + pairs(3, "|") + "\"}"},
        {"form", "POST", "/v1/x", "application/x-www-form-urlencoded",
         "locations=" + pairs(3, "%7C")},
        {"lookup GET", "GET", "/api/v1/lookup?locations=" + pairs(3, "|"), "", ""},
        {"lookup POST", "POST", "/api/v1/lookup", json, lookup_body(3)},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.shape);
        // At the limit: three of three must be accepted.
        const auto at =
            decode_request({shape.method, shape.target, shape.content_type, shape.body}, limits);
        ASSERT_TRUE(std::holds_alternative<Request>(at)) << std::get<DecodeError>(at).message;
        EXPECT_EQ(std::get<Request>(at).points.size(), 3u);
        // One more: the same shape with a fourth point.
        std::string target = shape.target;
        std::string body = shape.body;
        // Shapes without a body carry their locations in the target, the others in the body, and
        // the fourth point goes where the first three are.
        if (shape.body.empty()) {
            // A polyline is encoded afresh with four points, since a pair appended as text would
            // not continue it. The std::string makes this a comparison of text and not of
            // pointers.
            target = shape.shape == std::string("GET polyline") ? "/v1/x?locations=" + polyline(4)
                                                                : target + "|9,9";
        } else if (shape.shape == std::string("lookup POST")) {
            body = lookup_body(4);
        } else {
            // Puts the new pair right after the last one, 2,1, which occurs once in these bodies.
            // In JSON that is still before the closing quote: 0,1|1,1|2,1 becomes 0,1|1,1|2,1|9,9.
            body.insert(body.find("2,1") + 3,
                        shape.shape == std::string("form") ? "%7C9,9" : "|9,9");
        }
        const auto past = decode_request({shape.method, target, shape.content_type, body}, limits);
        ASSERT_TRUE(std::holds_alternative<DecodeError>(past));
        // The message gives the full count, and is the same for all shapes.
        EXPECT_EQ(std::get<DecodeError>(past).message,
                  "Too many locations: 4 given, the limit is 3.");
    }

    // Two locations but three samples: the result holds the samples, not the locations.
    const auto samples_at =
        decode_request({"GET", "/v1/x?locations=1,1|2,2&samples=3", "", ""}, limits);
    ASSERT_TRUE(std::holds_alternative<Request>(samples_at));
    EXPECT_EQ(std::get<Request>(samples_at).points.size(), 3u);
    // One location is well within the limit, so it is the four samples that are refused, with a
    // message of their own.
    const auto samples_past =
        decode_request({"GET", "/v1/x?locations=1,1&samples=4", "", ""}, limits);
    ASSERT_TRUE(std::holds_alternative<DecodeError>(samples_past));
    EXPECT_EQ(std::get<DecodeError>(samples_past).message,
              "Too many samples: 4 asked for, the limit is 3.");
    // A path of many more locations than the limit, sampled within it.
    const auto long_path = decode_request(
        {"POST", "/v1/x", json, R"({"locations":")" + pairs(12, "|") + R"(","samples":3})"},
        limits);
    ASSERT_TRUE(std::holds_alternative<Request>(long_path))
        << std::get<DecodeError>(long_path).message;
    // Twelve locations against a limit of three pass, because only the three samples count.
    EXPECT_EQ(std::get<Request>(long_path).points.size(), 3u);
    // The last sample is the end of the path: the twelfth pair is 11,1, so its latitude is exactly
    // 11.
    EXPECT_EQ(std::get<Request>(long_path).points.back().latitude, 11.0);
}

// Checks the route and the HEAD flag alone. HEAD takes the route GET would and differs by the
// flag; OPTIONS leads to the preflight route both for a dataset's path and for *.
TEST(RequestDecoderTest, RoutesWithoutPoints)
{
    const struct {
        const char* method;
        const char* target;
        Route route;
        bool head;
    } routes[] = {
        {"GET", "/", Route::page, false},
        {"HEAD", "/index.html", Route::page, true},
        {"GET", "/app.js", Route::page, false},
        {"GET", "/health", Route::health, false},
        {"HEAD", "/health", Route::health, true},
        {"GET", "/datasets", Route::datasets, false},
        {"GET", "/metrics", Route::metrics, false},
        {"GET", "/favicon.svg", Route::page, false},
        {"OPTIONS", "/v1/x", Route::preflight, false},
        {"OPTIONS", "*", Route::preflight, false},
        {"POST", "/v1/x.csv?interpolation=bilinear", Route::csv, false},
    };
    for (const auto& c : routes) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // The same body goes with every row, though only the .csv request has a use for it; the
        // other routes must decode in spite of it. The empty content type shows that a .csv
        // request needs none.
        const auto decoded = decode_request({c.method, c.target, "", "45,7\n"}, Limits{});
        ASSERT_TRUE(std::holds_alternative<Request>(decoded));
        EXPECT_EQ(std::get<Request>(decoded).route, c.route);
        EXPECT_EQ(std::get<Request>(decoded).head, c.head);
    }
    // A known path with a method it doesn't take is a 405 and not a 404, and the error lists the
    // methods that would do, apart from the message.
    const auto page_post = decode_request({"POST", "/health", "", ""}, Limits{});
    ASSERT_TRUE(std::holds_alternative<DecodeError>(page_post));
    EXPECT_EQ(std::get<DecodeError>(page_post).status, 405u);
    EXPECT_EQ(std::get<DecodeError>(page_post).allow, "GET, HEAD, OPTIONS");
}

TEST(PathTest, PolylineRoundTrips)
{
    // The last point adds the smallest step the format can hold, 0.00001 degrees, on the negative
    // side, and a jump of more than 300 degrees in longitude from the point before.
    const std::vector<Point> points = {
        {38.5, -120.2}, {40.7, -120.95}, {43.252, -126.453}, {-0.00001, 179.99999}};
    const std::string encoded = encode_polyline(points);
    // The first 27 characters encode the first three points. Each number after the first pair is a
    // difference from the point before, so the fourth point doesn't change them.
    EXPECT_EQ(encoded.substr(0, 27), "_p~iF~ps|U_ulLnnqC_mqNvxq`@");
    const auto decoded = decode_polyline(encoded);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        // The points have at most five decimals, which the format keeps, so the tolerance has only
        // floating-point error to cover.
        EXPECT_NEAR((*decoded)[i].latitude, points[i].latitude, 1e-9);
        EXPECT_NEAR((*decoded)[i].longitude, points[i].longitude, 1e-9);
    }
    // The encoder takes coordinates just out of range without complaint; refusing them is left to
    // the decoder, which is what the next lines test.
    const std::string past_pole = encode_polyline({{90.00001, 0}});
    const std::string past_antimeridian = encode_polyline({{0, -180.00001}});
    // Each must be refused as a whole, with no points handed back: no text, a latitude without a
    // longitude, a longitude that breaks off, characters below and above the format's range, and
    // coordinates one step past the pole and the antimeridian.
    for (const std::string& broken :
         {std::string(), std::string("_p~iF"), std::string("_p~iF~ps|"), std::string("abc def"),
          std::string("\x7f\x7f"), past_pole, past_antimeridian,
          std::string("~~~~~~~?") + "?"}) { // an eight-character number
        EXPECT_FALSE(decode_polyline(broken).has_value()) << broken;
    }
    // The bounds themselves are valid: exactly 90 and 180 degrees, on either side, have to decode.
    const auto corners = decode_polyline(encode_polyline({{90, -180}, {-90, 180}}));
    ASSERT_TRUE(corners.has_value());
    EXPECT_EQ(corners->back().latitude, -90.0);
    EXPECT_EQ(corners->back().longitude, 180.0);
}

// Worked out by hand: along the equator a great circle is the equator, so
// evenly spaced samples are evenly spaced longitudes; along a meridian,
// latitudes; over a path of two legs, the samples follow the distance.
TEST(PathTest, SamplesAreEvenlySpacedByDistance)
{
    // Six samples include both ends, so they lie 10 / (6 - 1) = 2 degrees apart.
    const std::vector<Point> equator = sample_path({{0, 0}, {0, 10}}, 6);
    ASSERT_EQ(equator.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(equator[static_cast<std::size_t>(i)].latitude, 0.0, 1e-9);
        EXPECT_NEAR(equator[static_cast<std::size_t>(i)].longitude, 2.0 * i, 1e-9);
    }
    // Two legs, 1 and 3 degrees long: five samples 1 degree apart.
    const std::vector<Point> legs = sample_path({{0, 0}, {1, 0}, {1, 0.0}, {4, 0}}, 5);
    // The point at latitude 1 is given twice, so there is a leg of length zero between the two
    // real ones. It must add no distance and no sample: 4 degrees over four gaps still makes 1
    // degree each.
    const double expected[] = {0, 1, 2, 3, 4};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_NEAR(legs[i].latitude, expected[i], 1e-9) << i;
        EXPECT_NEAR(legs[i].longitude, 0.0, 1e-9) << i;
    }
    // Across the antimeridian: the short way round.
    const std::vector<Point> across = sample_path({{0, 179}, {0, -179}}, 3);
    // The middle of the two-degree way lies on the antimeridian, which may be written 180 or -180,
    // hence the absolute value. The long way round would give 0.
    EXPECT_NEAR(std::fabs(across[1].longitude), 180.0, 1e-9);
    // One point, or one sample.
    EXPECT_EQ(sample_path({{5, 6}}, 3).size(), 3u);
    // A single sample is the start of the path. Here the usual spacing, length divided by samples
    // less one, would divide by zero.
    EXPECT_EQ(sample_path({{5, 6}, {7, 8}}, 1)[0].latitude, 5.0);
}

// Whatever a message holds, the error body is JSON, and reads back as the
// message with each byte of no UTF-8 written as \xFF.
TEST(ServiceTest, ErrorBodiesAreValidJson)
{
    // The rows cover a byte that can't occur in UTF-8, a two-byte character next to its first byte
    // alone, an encoded surrogate, and a valid four-byte character followed by a backslash of the
    // client's own, which must come back unchanged.
    const struct {
        std::string message;
        // What a JSON parser gives back, so the backslash of an escaped byte is a real character
        // here and is itself escaped in the body.
        std::string read_back;
    } messages[] = {
        {"a \xFF b", "a \\xFF b"},
        {"\xC3\xA9 \xC3", "\xC3\xA9 \\xC3"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"\xF0\x9F\x98\x80 \\x", "\xF0\x9F\x98\x80 \\x"},
    };
    for (const auto& c : messages) {
        SCOPED_TRACE(c.message);
        const std::string body = error_body("INVALID_REQUEST", c.message);
        // Checked first and as an assertion, because parse() throws on invalid text.
        ASSERT_TRUE(nlohmann::json::accept(body)) << body;
        EXPECT_EQ(nlohmann::json::parse(body)["error"], c.read_back);
    }
}

TEST(ServiceTest, NumbersAsJsonWritesThem)
{
    // A whole number keeps its .0, so it still reads as a floating-point value.
    EXPECT_EQ(json_number(254.0), "254.0");
    EXPECT_EQ(json_number(-0.5), "-0.5");
    EXPECT_EQ(json_number(45.07), "45.07");
    // The sum isn't the double nearest 0.3, and all 17 digits are needed to read the same value
    // back; 45.07 above gets by with four.
    EXPECT_EQ(json_number(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(json_number(1e-7), "1e-07");
    EXPECT_EQ(error_body("INVALID_REQUEST", "a \"b\"\n\x01"),
              "{\"status\":\"INVALID_REQUEST\",\"error\":\"a \\\"b\\\"\\n\\u0001\"}");
}

} // namespace
