#pragma once

// Google's elevation shape, GET /maps/api/elevation/json, for clients
// written against Google's API: its request read into our Request (by the
// /v1 decoder's own rules for locations, samples, interpolation and
// nodata_value), and its answer written. What differs from Google is in
// varnquery-serve(1).
//
//   locations=lat,lng|lat,lng or locations=enc:<polyline>
//   path=<the same two forms>&samples=N (2 or more, evenly spaced along it)
//   dataset=NAME[,NAME...] (a fallback list as in /v1; the first dataset
//   when absent), key (accepted and ignored)

#include "RequestDecoder.h"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varnquery::server {

constexpr std::string_view google_path = "/maps/api/elevation/json";

// A request to google_path: `method` and the query (after '?'), decoded.
[[nodiscard]] std::variant<Request, DecodeError>
decode_google(std::string_view method, std::string_view query, const Limits& limits);

// The larger of a grid's two sample spacings at a latitude, in metres on
// the sphere of mean radius; spacings in degrees.
[[nodiscard]] double resolution_metres(double latitude, double latitude_spacing,
                                       double longitude_spacing);

// One point of an answer: its elevation (NaN for none) and the resolution
// of the grid that answered it (NaN for none).
struct GoogleResult {
    Point location;
    double elevation = 0.0;
    double resolution = 0.0;
};

// {"results":[{"elevation":...,"location":{"lat":...,"lng":...},
// "resolution":...}],"status":"OK"}, no data as `nodata` says.
[[nodiscard]] std::string google_answer(const std::vector<GoogleResult>& results,
                                        const NoDataValue& nodata);

// {"results":[],"status":"INVALID_REQUEST","error_message":"..."}
[[nodiscard]] std::string google_error(std::string_view status, std::string_view message);

} // namespace varnquery::server
