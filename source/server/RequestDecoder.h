#pragma once

// varnquery-serve's requests, decoded: a pure function from the parts of an
// HTTP request to what is asked (a route, points and options) or an error
// naming what is wrong and where. No sockets, no files: the unit tests and
// the fuzzer drive it as the server does.

#include "Path.h"

#include <varnquery/GeoidGrid.h>
#include <varnquery/TileStore.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varnquery::server {

struct Limits {
    std::size_t max_locations = 10000;
};

enum class Route {
    page,      // GET /, /app.js, /style.css, /favicon.svg
    health,    // GET /health
    datasets,  // GET /datasets
    elevation, // GET or POST /v1/<datasets>
    lookup,    // GET or POST /api/v1/lookup
    csv,       // POST /v1/<dataset>.csv
    preflight, // OPTIONS
    google,    // GET /maps/api/elevation/json (GoogleShape.h)
    metrics,   // GET /metrics
};

// What to write where a point has no elevation.
struct NoDataValue {
    enum class Kind { null, nan, integer };
    Kind kind = Kind::null;
    std::int64_t value = 0;
};

struct Request {
    Route route = Route::health;
    bool head = false;                 // HEAD: the GET response without its body
    std::string page;                  // for page: "index.html", "app.js", ...
    std::vector<std::string> datasets; // for elevation and csv, as asked; lookup: none (the first)
    std::vector<Point> points;
    Interpolation interpolation = Interpolation::nearest;
    Heights heights = Heights::geoid;
    NoDataValue nodata;
    std::string_view csv; // for csv: the body
    // For preflight: the methods the path takes (a literal: nothing to allocate a request).
    std::string_view allow = "GET, HEAD, POST, OPTIONS";
};

struct DecodeError {
    unsigned status = 400; // 400, 404 or 405
    std::string message;
    std::string allow;   // for 405: the methods the path takes
    bool google = false; // a Google-shape request: answered in Google's error shape
};

struct HttpInput {
    std::string_view method;
    std::string_view target; // path and query, as sent
    std::string_view content_type;
    std::string_view body;
};

[[nodiscard]] std::variant<Request, DecodeError> decode_request(const HttpInput& input,
                                                                const Limits& limits);

// Percent-decoding of a URL part (and '+' as a space where `plus_is_space`);
// false for a broken escape.
[[nodiscard]] bool percent_decode(std::string_view text, bool plus_is_space, std::string& out);

// A dataset name: 1 to 64 of letters, digits, '-' and '_'.
[[nodiscard]] bool is_dataset_name(std::string_view name);

// For other request shapes read by the same rules (GoogleShape.h): the
// fields of a query or form, the first of each name.
using QueryFields = std::map<std::string, std::string, std::less<>>;
// "a=1&b=2" as fields; false for a broken escape.
[[nodiscard]] bool parse_query(std::string_view text, QueryFields& fields);
// The fields of an elevation request as /v1 reads them (locations,
// samples, interpolation, nodata_value) into `request`.
[[nodiscard]] std::optional<DecodeError> apply_point_fields(const QueryFields& fields,
                                                            const Limits& limits, Request& request);
// "name,name" into request.datasets, each a dataset name.
[[nodiscard]] std::optional<DecodeError> apply_dataset_names(std::string_view names,
                                                             Request& request);
// A client's text as an error message quotes it: 'text', at most 64
// characters, always UTF-8.
[[nodiscard]] std::string shown_in_message(std::string_view text);

} // namespace varnquery::server
