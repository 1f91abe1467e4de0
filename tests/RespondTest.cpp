// varnquery-serve's answers without sockets: the route table, the HTTP rules
// a request head must keep, and the csv stream fed its body in pieces cut
// anywhere.

#include "Respond.h"
#include "CsvStream.h"
#include "GeoidGrids.h"
#include "GzipEncoding.h"
#include "Metrics.h"
#include "Service.h"
#include "TileMaker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace varnquery::server;
using namespace varnquery::test_support;
using varnquery::Interpolation;
using varnquery::TileStore;

// These tests fill in HttpRequest values by hand, pass them to a Responder over a Service on
// temporary tile directories, and check the Response: status, fields, body and flags. respond()
// answers a request whose body is already there; respond_to_head() comes before the body and
// returns either an answer or an empty optional. A csv answer from the head carries a stream that
// then takes the body through give(), its last part marked true. The cutting tests drive CsvStream
// directly over a TileStore. The fixture builds one tile and one service afresh for each test; the
// heights tests build datasets of their own.
class RespondTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tile is on disk before the Service is built on its directory. It covers latitude and
        // longitude 0 to 1, so 0.5,0.5 is its middle sample, the 2233.0 expected further down.
        write_tile(dir_.path() / "N00E000.hgt", pattern_tile(1));
        service_ = std::make_unique<Service>(std::vector<Dataset>{{"srtm30m", dir_.str(), {}}},
                                             TileStore::default_budget_bytes, Limits{});
    }

    // Sets the method and target alone. The other fields keep HttpRequest's defaults, so a test
    // adds just the header it is about, such as accept_encoding.
    static HttpRequest get(std::string_view target)
    {
        HttpRequest request;
        request.method = "GET";
        request.target = target;
        return request;
    }

    // Declared before service_, so destroyed after it: members go in reverse order, and the
    // service must be gone before the directory it reads.
    TempDir dir_;
    std::unique_ptr<Service> service_;
};

TEST_F(RespondTest, RoutesAndTheirHeaders)
{
    // The literals join at compile time, so VARNQUERY_VERSION has to be a string literal macro.
    const char* const health = "{\"status\":\"OK\",\"version\":\"" VARNQUERY_VERSION "\"}";
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        unsigned status;
        const char* body; // "" for no check
        // "" expects no Allow field, since field() gives "" for one that is not set.
        const char* allow;
        // HeadOfHealth expects the full GET body together with head = true: the answer is built as
        // for GET and the flag marks it as one to a HEAD.
        bool head;
    };
    const Case cases[] = {
        {"Health", "GET", "/health", 200, health, "", false},
        {"HeadOfHealth", "HEAD", "/health", 200, health, "", true},
        {"Point", "GET", "/v1/srtm30m?locations=0.5,0.5", 200,
         "{\"results\":[{\"dataset\":\"srtm30m\",\"elevation\":2233.0,\"location\":{\"lat\":0.5,"
         "\"lng\":0.5}}],\"status\":\"OK\"}",
         "", false},
        {"NoSuchPath", "GET", "/nowhere", 404,
         "{\"status\":\"NOT_FOUND\",\"error\":\"No such path: '/nowhere'.\"}", "", false},
        {"WrongMethod", "DELETE", "/health", 405, "", "GET, HEAD, OPTIONS", false},
        {"CsvTakesOnlyPost", "GET", "/v1/srtm30m.csv", 405, "", "POST, OPTIONS", false},
        {"OptionsOnCsv", "OPTIONS", "/v1/srtm30m.csv", 204, "", "POST, OPTIONS", false},
        {"OptionsOnPoints", "OPTIONS", "/v1/srtm30m", 204, "", "GET, HEAD, POST, OPTIONS", false},
    };
    Responder responder(*service_, "https://maps.example");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request = get(c.target);
        request.method = c.method;
        const Response response = responder.respond(request);
        EXPECT_EQ(response.status, c.status);
        // The 405 and 204 rows leave the body unchecked; their point is the Allow field.
        if (*c.body != '\0') {
            EXPECT_EQ(response.body, c.body);
        }
        EXPECT_EQ(response.field("Allow"), c.allow);
        EXPECT_EQ(response.head, c.head);
        EXPECT_EQ(response.field("Server"), "varnquery-serve/" VARNQUERY_VERSION);
        EXPECT_EQ(response.field("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(response.field("Access-Control-Allow-Origin"), "https://maps.example");
        // Only the OPTIONS rows give 204. Their CORS method list must agree with Allow, so that a
        // browser's preflight is told the same methods.
        if (c.status == 204) {
            EXPECT_EQ(response.field("Access-Control-Allow-Methods"), c.allow);
        }
    }
    // Without --cors-origin, no CORS field at all.
    const Response plain = Responder(*service_, "").respond(get("/health"));
    EXPECT_EQ(plain.field("Access-Control-Allow-Origin"), "");
    // Vary names Origin only with an origin set, and Accept-Encoding only for a body over
    // gzip_threshold. This short answer has neither reason.
    EXPECT_EQ(plain.field("Vary"), "");
}

// Every error, from any layer, as one JSON shape with the common headers.
TEST_F(RespondTest, ErrorsAsJson)
{
    struct Case {
        unsigned status;
        const char* word;
        // "" means the field must be absent; of these statuses only 503 tells the client when to
        // try again.
        const char* retry_after;
    };
    const Case cases[] = {
        {400, "INVALID_REQUEST", ""}, {404, "NOT_FOUND", ""},       {413, "INVALID_REQUEST", ""},
        {500, "SERVER_ERROR", ""},    {501, "INVALID_REQUEST", ""}, {503, "UNAVAILABLE", "1"},
    };
    Responder responder(*service_, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // The quotes in the message test the escaping: Say "why". must stand in the body as Say
        // \"why\". or the JSON would end early.
        const Response response = responder.error(c.status, "Say \"why\".");
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body,
                  std::string("{\"status\":\"") + c.word + "\",\"error\":\"Say \\\"why\\\".\"}");
        EXPECT_EQ(response.field("Content-Type"), "application/json");
        EXPECT_EQ(response.field("Retry-After"), c.retry_after);
        EXPECT_EQ(response.field("Server"), "varnquery-serve/" VARNQUERY_VERSION);
    }
}

// Ellipsoidal heights: h - H is N of the grid of the dataset that answers,
// in every shape; /datasets says each dataset's datum. Two datasets with
// two grids (the second's N is 100 m more), so that N from the wrong one
// shows.
TEST(RespondHeightsTest, NOfTheDatasetThatAnswers)
{
    TempDir first;
    TempDir second;
    TempDir grids;
    // The first dataset has only the tile for 45.5,7.5. A point at 46.5,7.25 finds nothing there
    // and falls through to the second, which has both tiles.
    write_tile(first.path() / "N45E007.hgt", pattern_tile(1));
    write_tile(second.path() / "N45E007.hgt", pattern_tile(2));
    write_tile(second.path() / "N46E007.hgt", pattern_tile(3));
    std::vector<float> raised = plane_grid_values();
    // The sum is made in float, where steps near 100 are about 7.6e-6, while N is checked to 1e-9
    // below. The plane's values therefore have to be ones that take the 100 without rounding.
    for (float& value : raised) {
        value += 100.0f;
    }
    write_gtx(grids.path() / "plane.gtx", plane_grid_header(), plane_grid_values());
    write_gtx(grids.path() / "raised.gtx", plane_grid_header(), raised);
    Service service({{"first", first.str(), (grids.path() / "plane.gtx").string()},
                     {"second", second.str(), (grids.path() / "raised.gtx").string()}},
                    TileStore::default_budget_bytes, Limits{});
    Responder responder(service, "");
    const auto elevations = [&responder](const char* method, const std::string& target,
                                         const std::string& body) {
        HttpRequest request;
        request.method = method;
        request.target = target;
        // Set for GET too, where the body is empty; the cases with a JSON body need it.
        request.content_type = "application/json";
        request.body = body;
        const Response response = responder.respond(request);
        EXPECT_EQ(response.status, 200u) << response.body;
        std::vector<double> values;
        const nlohmann::json document = nlohmann::json::parse(response.body);
        for (const auto& result : document["results"]) {
            // A point without data comes as null, on which get<double>() would throw. The value
            // -1e9 instead fails the check for a height above 0, which names the point.
            values.push_back(result["elevation"].is_null() ? -1e9
                                                           : result["elevation"].get<double>());
        }
        return values;
    };
    // Each point is paired with the grid of the dataset that has its tile: 45.5,7.5 with the plain
    // plane, 46.5,7.25 with the raised one.
    const double n_first = plane_undulation(45.5, 7.5);
    const double n_second = plane_undulation(46.5, 7.25) + 100.0;
    // "{H}" in the target or body stands for the heights asked for.
    const auto with = [](std::string text, const std::string& heights) {
        // Only the first "{H}" is replaced, and a text without one comes back unchanged, like the
        // target of FallbackJsonBody, whose placeholder is in the body.
        const std::size_t at = text.find("{H}");
        return at == std::string::npos ? text : text.replace(at, 3, heights);
    };
    // FallbackJsonBody gives the points in the opposite order and swaps the expected N, so a grid
    // chosen by position rather than by answering dataset would fail. SecondAlone asks for a point
    // both datasets have, and must get the raised N. LookupBody names no dataset and expects the
    // first one's N.
    const struct {
        const char* name;
        const char* method;
        std::string target;
        std::string body;
        std::vector<double> n; // h - H of each point
    } cases[] = {
        {"FallbackGet",
         "GET",
         "/v1/first,second?locations=45.5,7.5|46.5,7.25&heights={H}",
         "",
         {n_first, n_second}},
        {"FallbackJsonBody",
         "POST",
         "/v1/first,second",
         R"({"locations":"46.5,7.25|45.5,7.5","heights":"{H}"})",
         {n_second, n_first}},
        {"SecondAlone",
         "GET",
         "/v1/second?locations=45.5,7.5&interpolation=bilinear&heights={H}",
         "",
         {plane_undulation(45.5, 7.5) + 100.0}},
        {"GoogleFallback",
         "GET",
         "/maps/api/elevation/json?locations=45.5,7.5|46.5,7.25&dataset=first,second&heights={H}",
         "",
         {n_first, n_second}},
        {"LookupBody",
         "POST",
         "/api/v1/lookup",
         R"({"heights":"{H}","locations":[{"latitude":45.5,"longitude":7.5}]})",
         {n_first}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same request is sent twice, differing only in heights. Subtracting cancels the
        // terrain height and leaves N, so the test needs no knowledge of the tile's samples.
        const std::vector<double> geoid =
            elevations(c.method, with(c.target, "geoid"), with(c.body, "geoid"));
        const std::vector<double> ellipsoid =
            elevations(c.method, with(c.target, "ellipsoid"), with(c.body, "ellipsoid"));
        // Fatal checks, because the loop indexes all three vectors by the size of c.n.
        ASSERT_EQ(geoid.size(), c.n.size());
        ASSERT_EQ(ellipsoid.size(), c.n.size());
        for (std::size_t i = 0; i < c.n.size(); ++i) {
            EXPECT_GT(geoid[i], 0.0) << i; // an answer, not no data
            EXPECT_NEAR(ellipsoid[i] - geoid[i], c.n[i], 1e-9) << i;
        }
    }
    // The default is the dataset's own heights.
    EXPECT_EQ(elevations("GET", "/v1/first,second?locations=45.5,7.5|46.5,7.25", ""),
              elevations("GET", "/v1/first,second?locations=45.5,7.5|46.5,7.25&heights=geoid", ""));

    // csv: the batch tool's lines, N from the dataset's grid.
    const auto csv = [&responder](const std::string& target) {
        HttpRequest request;
        request.method = "POST";
        request.target = target;
        // The csv route answers from the head alone; the body is given to the stream afterwards,
        // here as one part that is also the last.
        std::optional<Response> response = responder.respond_to_head(request, true);
        // An ASSERT cannot be used in a lambda that returns a value, so the failure is only noted
        // here and the next line tests the same condition again before using the stream.
        EXPECT_TRUE(response && response->csv) << (response ? response->body : "");
        // The line is made into a string of its own before response goes out of scope, so the
        // caller does not depend on the stream.
        return response && response->csv ? std::string(response->csv->give("46.5,7.25\n", true))
                                         : std::string();
    };
    const std::string geoid_line = csv("/v1/second.csv");
    const std::string ellipsoid_line = csv("/v1/second.csv?heights=ellipsoid");
    const auto value_of = [](const std::string& line) {
        // The height is the last column: the text after the last comma, where strtod stops at the
        // line end. For an empty line rfind gives npos, npos + 1 wraps to 0, and the result is 0.
        return std::strtod(line.substr(line.rfind(',') + 1).c_str(), nullptr);
    };
    // Looser than the 1e-9 used for JSON, which leaves room for rounding in the printed line.
    EXPECT_NEAR(value_of(ellipsoid_line) - value_of(geoid_line), n_second, 0.005)
        << geoid_line << ellipsoid_line;
    // Everything before the last comma must match: asking for ellipsoidal heights changes the
    // height column and nothing else.
    EXPECT_EQ(ellipsoid_line.substr(0, ellipsoid_line.rfind(',')),
              geoid_line.substr(0, geoid_line.rfind(',')));

    // Both datasets name a grid file, yet the datum listed stays EGM96: it is that of the
    // dataset's own heights, not something taken from the grid.
    EXPECT_EQ(service.dataset_list().body,
              R"({"results":[{"name":"first","kind":"hgt","kind_name":"SRTM HGT",)"
              R"("spacing_arcsec":1.0,"vertical_datum":"EGM96","tiles":1},)"
              R"({"name":"second","kind":"hgt","kind_name":"SRTM HGT",)"
              R"("spacing_arcsec":1.0,"vertical_datum":"EGM96","tiles":2}],"status":"OK"})");
}

// A Copernicus dataset is above EGM2008: no default grid, so ellipsoidal
// heights without one named are a 400 naming what is missing, never EGM96's N.
TEST(RespondHeightsTest, CopernicusNeedsItsGridNamed)
{
    TempDir glo30;
    // One byte is enough, because the kind, spacing and datum expected below come without a
    // readable raster. The temporary stream closes at the end of this statement, so the file is
    // complete before the Service is built.
    std::ofstream(glo30.path() / "Copernicus_DSM_COG_10_N45_00_E007_00_DEM.tif") << "x";
    Service service({{"glo30", glo30.str(), {}}}, TileStore::default_budget_bytes, Limits{});
    EXPECT_EQ(service.dataset_list().body,
              R"({"results":[{"name":"glo30","kind":"copernicus_glo30",)"
              R"("kind_name":"Copernicus GLO-30","spacing_arcsec":1.0,)"
              R"("vertical_datum":"EGM2008","tiles":1}],"status":"OK"})");
    Responder responder(service, "");
    HttpRequest request;
    request.method = "GET";
    request.target = "/v1/glo30?locations=45.5,7.5&heights=ellipsoid";
    const Response response = responder.respond(request);
    EXPECT_EQ(response.status, 400u);
    // Searched for rather than compared whole, since the message sits inside the JSON error and
    // may go on after this text.
    EXPECT_NE(response.body.find("Dataset glo30: ellipsoidal heights over an EGM2008 dataset need "
                                 "an EGM2008 geoid grid"),
              std::string::npos)
        << response.body;
}

// What a head alone decides: Host, and a body whose length would be unknown
// (its bytes would be read as the next request).
TEST_F(RespondTest, HeadRules)
{
    struct Case {
        const char* name;
        // The version as major times ten plus minor: 11 is HTTP/1.1, 10 is HTTP/1.0.
        unsigned version;
        std::size_t hosts;
        const char* transfer_encoding;
        unsigned status; // 0: no answer before the body
        bool close;
    };
    // The last coding decides. With "chunked, gzip" the end of the body cannot be found, so it is
    // a 400; with "gzip, chunked" the end is known but the coding is not supported, so it is a
    // 501. Both close the connection. Case and surrounding spaces do not matter, but the name must
    // match whole, as xchunked shows.
    const Case cases[] = {
        {"OneHost", 11, 1, "", 0, false},
        {"NoHost", 11, 0, "", 400, true},
        {"TwoHosts", 11, 2, "", 400, true},
        {"Http10WithoutHost", 10, 0, "", 0, false},
        {"Chunked", 11, 1, "chunked", 0, false},
        {"ChunkedAnyCase", 11, 1, " Chunked ", 0, false},
        {"GzipAlone", 11, 1, "gzip", 400, true},
        {"NotQuiteChunked", 11, 1, "xchunked", 400, true},
        {"ChunkedNotLast", 11, 1, "chunked, gzip", 400, true},
        {"ChunkedTwice", 11, 1, "chunked, chunked", 400, true},
        {"ChunkedInTwoFields", 11, 1, "chunked, chunked", 400, true},
        {"EmptyCoding", 11, 1, " , ", 400, true},
        {"UnknownCodingBeforeChunked", 11, 1, "gzip, chunked", 501, true},
        {"Http10Chunked", 10, 1, "chunked", 400, true},
    };
    Responder responder(*service_, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request;
        request.method = "POST";
        // A POST that is otherwise in order and whose route waits for its body, so an answer here
        // can only come from the Host and Transfer-Encoding rules.
        request.target = "/v1/srtm30m";
        request.content_type = "application/json";
        request.version = c.version;
        request.host_fields = c.hosts;
        request.transfer_encoding = c.transfer_encoding;
        const std::optional<Response> response = responder.respond_to_head(request, true);
        ASSERT_EQ(response.has_value(), c.status != 0);
        if (response) {
            EXPECT_EQ(response->status, c.status);
            EXPECT_EQ(response->close, c.close);
            EXPECT_EQ(response->field("Content-Type"), "application/json");
            // rfind with position 0 tests for a prefix. The 501 row carries the word
            // INVALID_REQUEST as well.
            EXPECT_EQ(response->body.rfind("{\"status\":\"INVALID_REQUEST\",\"error\":", 0), 0u)
                << response->body;
        }
    }
}

// Before a body is read: a csv answer starts (it streams), a 404 or 405
// is known; any other route waits for its body.
TEST_F(RespondTest, WhatTheHeadDecides)
{
    Responder responder(*service_, "");
    // One request is used throughout and only its target changes, so each different outcome is due
    // to the route.
    HttpRequest request;
    request.method = "POST";
    request.content_type = "application/json";
    request.target = "/v1/srtm30m.csv";
    const auto csv = responder.respond_to_head(request, true);
    ASSERT_TRUE(csv.has_value());
    EXPECT_EQ(csv->status, 200);
    EXPECT_NE(csv->csv, nullptr);
    EXPECT_EQ(csv->field("Content-Type"), "text/csv; charset=utf-8");

    request.target = "/v1/srtm30m";
    // The points are in the body, so nothing can be said yet.
    EXPECT_FALSE(responder.respond_to_head(request, true).has_value());
    request.target = "/v1/unknown.csv";
    const auto unknown = responder.respond_to_head(request, true);
    ASSERT_TRUE(unknown.has_value());
    // An unknown dataset is a 400, not a 404: the path has the right form, and the name in it is
    // what is wrong.
    EXPECT_EQ(unknown->status, 400);
    request.target = "/elsewhere";
    ASSERT_TRUE(responder.respond_to_head(request, true).has_value());
    EXPECT_EQ(responder.respond_to_head(request, true)->status, 404);
    request.target = "/health";
    EXPECT_EQ(responder.respond_to_head(request, true)->status, 405);
}

// What a CsvStream gave for one body: its output joined over all parts, and its error count and
// first error as they stood after the last part.
struct Streamed {
    std::string output;
    std::uint64_t line_errors = 0;
    std::string first_line_error;
};

// The body given in parts cut at `cuts` (offsets, ascending).
Streamed stream_csv(TileStore& store, std::string_view body, const std::vector<std::size_t>& cuts,
                    std::size_t piece)
{
    CsvStream stream(store, Interpolation::nearest, 0, nullptr, piece);
    Streamed out;
    // Each part runs from the previous cut to this one; the cut {4} in a body of 10 bytes gives
    // bytes 0 to 3, then 4 to 9 as the last part. Descending cuts would make cut - from wrap
    // around.
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        out.output += stream.give(body.substr(from, cut - from), false);
        from = cut;
    }
    // Made even when there are no cuts, because true is what tells the stream that the body has
    // ended. The error figures are read after it, as the last line may be completed only here.
    out.output += stream.give(body.substr(from), true);
    out.line_errors = stream.line_errors();
    out.first_line_error = stream.first_line_error();
    return out;
}

std::size_t lines_in(std::string_view text)
{
    // Counts LF alone, so it suits the output and bodies of CRLF lines; a line ended by a lone CR
    // is not counted. The cast is there because std::count returns a signed type.
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Lines of every ending (CRLF, LF, CR), a bad one among them, cut at every
// offset: the same answer as the body whole, one line out for each in.
TEST_F(RespondTest, CsvCutAtEveryOffset)
{
    TileStore store(dir_.str());
    const std::string body = "lat,lon\r\n0.5,0.5\r\n0.25,0.75\n0.75,0.25\rnonsense\r\n"
                             "\r\n0.5,0.5\r0.1,0.1\r\n";
    const Streamed whole = stream_csv(store, body, {}, CsvStream::default_piece);
    EXPECT_EQ(lines_in(whole.output), 8u);
    EXPECT_EQ(whole.line_errors, 1u);
    EXPECT_EQ(whole.first_line_error, "Line 5 does not start with a latitude and a longitude.");
    // Both parts are non-empty at every cut. Some cuts fall between a CR and its LF, which must
    // still count as one line end.
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        // Pieces of 1 and 8 bytes are shorter than a line such as 0.25,0.75, so lines have to be
        // carried over from one piece to the next.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{8}}) {
            const Streamed parts = stream_csv(store, body, {cut}, piece);
            EXPECT_EQ(parts.output, whole.output);
            EXPECT_EQ(parts.line_errors, whole.line_errors);
            EXPECT_EQ(parts.first_line_error, whole.first_line_error);
        }
    }
    // A byte at a time.
    std::vector<std::size_t> every;
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
        every.push_back(cut);
    }
    EXPECT_EQ(stream_csv(store, body, every, 1).output, whole.output);
}

// Many pieces: CRLF lines through 256 KiB pieces given as a connection reads
// them, with a bad line in the third piece. A "lat,lon" at the very start of
// the second piece is no header there: it is the first bad line.
TEST_F(RespondTest, CsvOfManyPieces)
{
    TileStore store(dir_.str());
    const std::string line = "0.5,0.5\r\n"; // 9 bytes
    const std::size_t piece = CsvStream::default_piece;
    for (const bool header_in_second : {false, true}) {
        SCOPED_TRACE(header_in_second ? "lat,lon in the second piece" : "no lat,lon");
        std::string body;
        // With a piece of 262144 bytes this stops at 29127 lines, 262143 bytes, since one more
        // line would not fit.
        while (body.size() + line.size() <= piece) {
            body += line;
        }
        // The first piece is whole lines; its last line end is its last byte.
        const std::size_t second_starts = body.size();
        // Lines count from 1, so the line about to be added is one past those there: 29128 with
        // the figures above.
        const std::size_t header_line = lines_in(body) + 1;
        if (header_in_second) {
            body += "lat,lon\r\n";
        }
        // Going 1000 bytes past two pieces places the bad line well inside the third. "lat,lon"
        // and its line end are 9 bytes like any other line, so the bad line has the same number in
        // both runs.
        while (body.size() < 2 * piece + 1000) {
            body += line;
        }
        const std::size_t bad_line = lines_in(body) + 1;
        body += "0.5;x\r\n"; // in the third piece
        while (body.size() < 3 * piece + 5000) {
            body += line;
        }
        // Reads of 64 KiB, and one cut exactly at the end of the first piece.
        std::vector<std::size_t> cuts;
        for (std::size_t at = 65536; at < body.size(); at += 65536) {
            cuts.push_back(at);
        }
        // stream_csv needs ascending cuts, so upper_bound finds the place that keeps the order.
        // Were second_starts itself a multiple of 65536 it would be there twice, and unique drops
        // the second.
        cuts.insert(std::upper_bound(cuts.begin(), cuts.end(), second_starts), second_starts);
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        const Streamed parts = stream_csv(store, body, cuts, piece);
        EXPECT_EQ(lines_in(parts.output), lines_in(body));
        EXPECT_EQ(parts.line_errors, header_in_second ? 2u : 1u);
        // Only the earliest error is kept as text: with the extra "lat,lon" that is its line,
        // otherwise the later bad one.
        EXPECT_EQ(parts.first_line_error,
                  "Line " + std::to_string(header_in_second ? header_line : bad_line) +
                      " does not start with a latitude and a longitude.");
        // (Not EXPECT_EQ: its diff of two long texts would take gigabytes.)
        EXPECT_TRUE(parts.output == stream_csv(store, body, {}, piece).output);
    }
}

// Compressed answers: over gzip_threshold and for a client that takes gzip
// only; the plain body otherwise, exactly as without.
TEST_F(RespondTest, GzipForLargeAnswersToClientsThatAsk)
{
    Responder responder(*service_, "");
    std::string many = "/v1/srtm30m?locations=0.5,0.5";
    for (int i = 0; i < 30; ++i) {
        many += "|0.5,0.5";
    }
    HttpRequest request = get(many);
    const Response plain = responder.respond(request);
    // Fatal, because with a body under the threshold the rest of the test would say nothing about
    // compression.
    ASSERT_GT(plain.body.size(), gzip_threshold);
    EXPECT_EQ(plain.field("Content-Encoding"), "");
    // Vary is there on the plain answer too: a shared cache must know that another client may get
    // different bytes for the same target.
    EXPECT_EQ(plain.field("Vary"), "Accept-Encoding");

    // br has the higher weight, yet gzip is expected: it is the coding the server offers, and any
    // weight above zero accepts it.
    request.accept_encoding = "br;q=1, gzip;q=0.5";
    const Response compressed = responder.respond(request);
    EXPECT_EQ(compressed.field("Content-Encoding"), "gzip");
    EXPECT_EQ(compressed.field("Vary"), "Accept-Encoding");
    // Byte equality relies on gzip() giving the same output for the same text each time.
    EXPECT_EQ(compressed.body, gzip(plain.body));

    // One point stays under the threshold, so the client's gzip is not used and Vary is left out.
    HttpRequest small = get("/v1/srtm30m?locations=0.5,0.5");
    small.accept_encoding = "gzip";
    const Response one = responder.respond(small);
    EXPECT_EQ(one.body, responder.respond(get("/v1/srtm30m?locations=0.5,0.5")).body);
    EXPECT_EQ(one.field("Content-Encoding"), "");
    EXPECT_EQ(one.field("Vary"), "");

    // With CORS for one origin, both reasons to vary.
    request.accept_encoding = "gzip";
    EXPECT_EQ(Responder(*service_, "https://maps.example").respond(request).field("Vary"),
              "Origin, Accept-Encoding");
}

TEST_F(RespondTest, GoogleShapeAndMetrics)
{
    // Declared before the Responder that is given its address, so it is destroyed after it.
    Metrics metrics;
    Responder with(*service_, "", &metrics);
    const Response found = with.respond(get("/maps/api/elevation/json?locations=0.5,0.5"));
    EXPECT_EQ(found.status, 200u);
    EXPECT_EQ(found.shape, Shape::google);
    EXPECT_EQ(found.points, 1u);
    EXPECT_EQ(found.body.rfind("{\"results\":[{\"elevation\":2233.0,", 0), 0u) << found.body;
    const Response refused = with.respond(get("/maps/api/elevation/json?path=0,0|1,1"));
    // This route has its own error shape, with empty results and error_message, in place of the
    // status and error pair of the other routes.
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, "{\"results\":[],\"status\":\"INVALID_REQUEST\","
                            "\"error_message\":\"A path needs samples.\"}");
    const Response unknown =
        with.respond(get("/maps/api/elevation/json?locations=0.5,0.5&dataset=other"));
    EXPECT_EQ(unknown.status, 400u);
    EXPECT_EQ(unknown.body, "{\"results\":[],\"status\":\"INVALID_REQUEST\","
                            "\"error_message\":\"Unknown dataset 'other'; this server has "
                            "srtm30m.\"}");

    // Recorded by hand: the google answer with status 200 above is not in the count of 1 expected
    // below, so respond() itself counts nothing and its caller has to.
    metrics.record(Shape::google, 200, 1, std::chrono::milliseconds(1));
    const Response shown = with.respond(get("/metrics"));
    EXPECT_EQ(shown.status, 200u);
    EXPECT_EQ(shown.field("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // The line end in the searched text pins the value to exactly 1; without it 10 would match
    // too. The status is counted by class, 200 under 2xx.
    EXPECT_NE(shown.body.find("varnquery_http_requests_total{shape=\"google\",status=\"2xx\"} 1\n"),
              std::string::npos);
    // Without a Metrics object the path does not exist, and the answer is the same 404 as for any
    // unknown path.
    const Response off = Responder(*service_, "").respond(get("/metrics"));
    EXPECT_EQ(off.status, 404u);
    EXPECT_EQ(off.body, "{\"status\":\"NOT_FOUND\",\"error\":\"No such path: '/metrics'.\"}");
}

} // namespace
