/*
 * Turns a Google-style elevation request into the server's own Request and writes the answers in
 * Google's JSON. The query's fields are checked for the combinations this shape allows, then
 * rewritten as /v1 point fields, so that apply_point_fields does the parsing and applies the
 * limits. A failure at any step comes back as a DecodeError, which decode_google marks as Google's
 * before handing it on. The answer writers are independent of decoding and keep no state.
 */
#include "GoogleShape.h"

#include "Service.h"

#include <cmath>

namespace varnquery::server {

namespace {

constexpr double earth_radius_metres = 6371008.8; // the mean radius, as Path's distances
constexpr double pi = 3.14159265358979323846;

// The empty third member is the list of allowed methods, which only the 405 fills in.
DecodeError bad(std::string message)
{
    return {400, std::move(message), {}};
}

// Google's "enc:" before a polyline; the /v1 rules read the polyline itself.
std::string without_enc(const std::string& value)
{
    // A value shorter than four characters compares unequal and is returned whole. The match is
    // case-sensitive: "enc:abc" gives "abc", "ENC:abc" stays as it is.
    return value.compare(0, 4, "enc:") == 0 ? value.substr(4) : value;
}

std::variant<Request, DecodeError> decode_fields(std::string_view method, std::string_view query,
                                                 const Limits& limits)
{
    Request request;
    request.route = Route::google;
    // Answered before the query is read, so a preflight succeeds whatever its query holds.
    if (method == "OPTIONS") {
        request.route = Route::preflight;
        request.allow = "GET, HEAD, OPTIONS";
        return request;
    }
    if (method != "GET" && method != "HEAD") {
        return DecodeError{405, "Method not allowed; use GET, HEAD, OPTIONS.",
                           "GET, HEAD, OPTIONS"};
    }
    request.head = method == "HEAD";
    QueryFields fields;
    if (!parse_query(query, fields)) {
        return bad("Invalid percent-encoding in the query.");
    }
    if (const auto names = fields.find("dataset"); names != fields.end()) {
        if (auto error = apply_dataset_names(names->second, request)) {
            return *error;
        }
    }
    const auto locations = fields.find("locations");
    const auto path = fields.find("path");
    const auto samples = fields.find("samples");
    if (locations != fields.end() && path != fields.end()) {
        return bad("Give locations or a path, not both.");
    }
    // The /v1 rules, on the points as /v1 takes them.
    QueryFields points = fields;
    if (path != fields.end()) {
        if (samples == fields.end()) {
            return bad("A path needs samples.");
        }
        // The path takes the place of locations in the copy, and samples is still there beside it,
        // so the /v1 rules see an ordinary sampled line.
        points["locations"] = without_enc(path->second);
    } else if (locations != fields.end()) {
        if (samples != fields.end()) {
            return bad("samples goes with a path, not with locations.");
        }
        points["locations"] = without_enc(locations->second);
    }
    // With neither locations nor path, the copy is unchanged and this call decides what the
    // request is worth.
    if (auto error = apply_point_fields(points, limits, request)) {
        return *error;
    }
    // Counts the decoded points, so it must follow apply_point_fields. Reading samples->second is
    // valid because a path without samples has already returned.
    if (path != fields.end() && request.points.size() < 2) {
        return bad("Invalid samples: " + shown_in_message(samples->second) +
                   "; a path takes 2 or more.");
    }
    return request;
}

} // namespace

// Marking the error here, in one place, covers each return of decode_fields, the 405 included.
std::variant<Request, DecodeError> decode_google(std::string_view method, std::string_view query,
                                                 const Limits& limits)
{
    auto decoded = decode_fields(method, query, limits);
    if (auto* error = std::get_if<DecodeError>(&decoded)) {
        error->google = true;
    }
    return decoded;
}

// Only the east-west spacing shrinks with latitude. With both spacings 1/3600 degree at latitude
// 60, north is about 30.9 m and east about 15.4 m, so the answer is 30.9. std::fmax passes over a
// NaN if the other value is a number.
double resolution_metres(double latitude, double latitude_spacing, double longitude_spacing)
{
    const double radians = pi / 180.0;
    const double north = latitude_spacing * radians * earth_radius_metres;
    const double east =
        longitude_spacing * radians * earth_radius_metres * std::cos(latitude * radians);
    return std::fmax(north, east);
}

std::string google_answer(const std::vector<GoogleResult>& results, const NoDataValue& nodata)
{
    std::string body = "{\"results\":[";
    // An estimate, about 100 bytes a result and 32 for the frame; a longer body still grows as
    // needed.
    body.reserve(results.size() * 100 + 32);
    bool first = true;
    for (const GoogleResult& result : results) {
        body += first ? "{\"elevation\":" : ",{\"elevation\":";
        first = false;
        body += elevation_text(result.elevation, nodata);
        body += ",\"location\":{\"lat\":" + json_number(result.location.latitude) +
                ",\"lng\":" + json_number(result.location.longitude) + "},\"resolution\":";
        // JSON has no NaN, so a point that no grid answered gets null.
        body +=
            std::isnan(result.resolution) ? std::string("null") : json_number(result.resolution);
        body += '}';
    }
    body += "],\"status\":\"OK\"}";
    return body;
}

std::string google_error(std::string_view status, std::string_view message)
{
    std::string body = "{\"results\":[],\"status\":" + json_string(status) +
                       ",\"error_message\":" + json_string(message) + "}";
    return body;
}

} // namespace varnquery::server
