#include "RequestDecoder.h"

#include "GoogleShape.h"
#include "LineParser.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <string>

namespace varnquery::server {

namespace {

using Fields = std::map<std::string, std::string, std::less<>>;

DecodeError bad(std::string message)
{
    return {400, std::move(message), {}};
}

// A field's text as an error message shows it: at most 64 characters.
std::string shown(std::string_view text)
{
    constexpr std::size_t longest = 64;
    return "'" + std::string(text.substr(0, longest)) + (text.size() > longest ? "...'" : "'");
}

std::string_view trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "a=1&b=2" as fields; false for a broken escape.
bool parse_form(std::string_view text, Fields& fields)
{
    while (!text.empty()) {
        const std::size_t end = text.find('&');
        const std::string_view pair = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (pair.empty()) {
            continue;
        }
        const std::size_t equals = pair.find('=');
        std::string name;
        std::string value;
        if (!percent_decode(pair.substr(0, equals), true, name) ||
            (equals != std::string_view::npos &&
             !percent_decode(pair.substr(equals + 1), true, value))) {
            return false;
        }
        fields.emplace(std::move(name), std::move(value)); // the first of a name counts
    }
    return true;
}

// "lat,lon|lat,lon|..." as points, or the position (from 1) of the first
// item that is no pair of numbers.
std::variant<std::vector<Point>, std::size_t> parse_pairs(std::string_view text)
{
    std::vector<Point> points;
    std::size_t position = 0;
    while (true) {
        ++position;
        const std::size_t end = text.find('|');
        const std::string_view item = text.substr(0, end);
        const std::size_t comma = item.find(',');
        Point point;
        if (comma == std::string_view::npos ||
            !lines::parse_number(trimmed(item.substr(0, comma)), point.latitude) ||
            !lines::parse_number(trimmed(item.substr(comma + 1)), point.longitude)) {
            return position;
        }
        points.push_back(point);
        if (end == std::string_view::npos) {
            return points;
        }
        text.remove_prefix(end + 1);
    }
}

std::string_view item_at(std::string_view text, std::size_t position)
{
    for (std::size_t i = 1; i < position; ++i) {
        text.remove_prefix(std::min(text.size(), text.find('|') + 1));
    }
    return text.substr(0, text.find('|'));
}

// A locations field: pairs, or else a polyline.
std::variant<std::vector<Point>, DecodeError> parse_locations(std::string_view text)
{
    if (text.empty()) {
        return bad("No locations given.");
    }
    auto pairs = parse_pairs(text);
    if (auto* points = std::get_if<std::vector<Point>>(&pairs)) {
        return std::move(*points);
    }
    if (auto points = decode_polyline(text)) {
        return std::move(*points);
    }
    const std::size_t position = std::get<std::size_t>(pairs);
    return bad("Invalid location at position " + std::to_string(position) + ": " +
               shown(item_at(text, position)) + ".");
}

// The interpolation field, when there is one.
std::optional<DecodeError> apply_interpolation(const Fields& fields, Request& request)
{
    const auto name = fields.find("interpolation");
    if (name != fields.end() && !interpolation_named(name->second, request.interpolation)) {
        return bad("Invalid interpolation: " + shown(name->second) +
                   "; use nearest, bilinear or cubic.");
    }
    return std::nullopt;
}

template <typename Number> bool whole_number(std::string_view text, Number& value)
{
    const char* const last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value);
    return !text.empty() && error == std::errc() && end == last;
}

// The fields every elevation request takes, from a query, a form or JSON
// turned into text: locations, samples, interpolation, nodata_value.
std::optional<DecodeError> apply_fields(const Fields& fields, const Limits& limits,
                                        Request& request)
{
    const auto locations = fields.find("locations");
    if (locations == fields.end()) {
        return bad("No locations given.");
    }
    auto parsed = parse_locations(locations->second);
    if (auto* error = std::get_if<DecodeError>(&parsed)) {
        return *error;
    }
    request.points = std::move(std::get<std::vector<Point>>(parsed));
    const std::string limit_text = "the limit is " + std::to_string(limits.max_locations);
    if (request.points.size() > limits.max_locations) {
        return bad("Too many locations: " + std::to_string(request.points.size()) + " given, " +
                   limit_text + ".");
    }
    if (const auto samples = fields.find("samples"); samples != fields.end()) {
        std::size_t count = 0;
        if (!whole_number(trimmed(samples->second), count) || count < 1) {
            return bad("Invalid samples: " + shown(samples->second) + ".");
        }
        if (count > limits.max_locations) {
            return bad("Too many samples: " + std::to_string(count) + " asked for, " + limit_text +
                       ".");
        }
        request.points = sample_path(request.points, count);
    }
    if (auto error = apply_interpolation(fields, request)) {
        return error;
    }
    if (const auto nodata = fields.find("nodata_value"); nodata != fields.end()) {
        const std::string_view value = trimmed(nodata->second);
        if (value == "null") {
            request.nodata.kind = NoDataValue::Kind::null;
        } else if (value == "nan" || value == "NaN") {
            request.nodata.kind = NoDataValue::Kind::nan;
        } else if (whole_number(value, request.nodata.value) &&
                   request.nodata.value > -(std::int64_t{1} << 53) &&
                   request.nodata.value < (std::int64_t{1} << 53)) {
            request.nodata.kind = NoDataValue::Kind::integer;
        } else {
            return bad("Invalid nodata_value: " + shown(nodata->second) +
                       "; use null, nan or an integer.");
        }
    }
    return std::nullopt;
}

// A JSON object's fields as the text a query would carry them in.
std::optional<DecodeError> json_fields(std::string_view body, Fields& fields)
{
    const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return bad("The body is no JSON object.");
    }
    for (const auto& [name, value] : document.items()) {
        if (value.is_string()) {
            fields.emplace(name, value.get<std::string>());
        } else if (value.is_null()) {
            fields.emplace(name, "null");
        } else if (value.is_number_integer()) {
            fields.emplace(name, value.dump());
        } else if (value.is_number_float() && name == "samples") {
            return bad("Invalid samples: " + shown(value.dump()) + ".");
        } else if (name == "locations" || name == "samples" || name == "interpolation" ||
                   name == "nodata_value") {
            return bad("Invalid " + name + ": " + shown(value.dump()) + ".");
        }
    }
    return std::nullopt;
}

// {"locations": [{"latitude": ..., "longitude": ...}, ...]}
std::optional<DecodeError> lookup_points(std::string_view body, const Limits& limits,
                                         Request& request)
{
    const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return bad("The body is no JSON object.");
    }
    const auto locations = document.find("locations");
    if (locations == document.end() || !locations->is_array()) {
        return bad("No locations given: the body needs a \"locations\" array.");
    }
    if (locations->size() > limits.max_locations) {
        return bad("Too many locations: " + std::to_string(locations->size()) +
                   " given, the limit is " + std::to_string(limits.max_locations) + ".");
    }
    std::size_t position = 0;
    for (const auto& location : *locations) {
        ++position;
        Point point;
        const auto coordinate = [&location](const char* name, double& value) {
            if (!location.is_object()) {
                return false;
            }
            const auto found = location.find(name);
            if (found == location.end()) {
                return false;
            }
            if (found->is_number()) {
                value = found->get<double>();
                return std::isfinite(value);
            }
            return found->is_string() &&
                   lines::parse_number(trimmed(found->get_ref<const std::string&>()), value);
        };
        if (!coordinate("latitude", point.latitude) || !coordinate("longitude", point.longitude)) {
            return bad("Invalid location at position " + std::to_string(position) + ": " +
                       shown(location.dump()) + ".");
        }
        request.points.push_back(point);
    }
    if (request.points.empty()) {
        return bad("No locations given.");
    }
    return std::nullopt;
}

bool is_json(std::string_view content_type)
{
    return content_type.substr(0, content_type.find(';')) == "application/json";
}

bool is_form(std::string_view content_type)
{
    return content_type.substr(0, content_type.find(';')) == "application/x-www-form-urlencoded";
}

DecodeError not_allowed(std::string allow)
{
    return {405, "Method not allowed; use " + allow + ".", std::move(allow)};
}

} // namespace

bool percent_decode(std::string_view text, bool plus_is_space, std::string& out)
{
    out.clear();
    out.reserve(text.size());
    const auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) {
                return false;
            }
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += plus_is_space && c == '+' ? ' ' : c;
        }
    }
    return true;
}

bool is_dataset_name(std::string_view name)
{
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

std::variant<Request, DecodeError> decode_request(const HttpInput& input, const Limits& limits)
{
    Request request;
    const std::size_t question = input.target.find('?');
    std::string path;
    if (!percent_decode(input.target.substr(0, question), false, path)) {
        return bad("Invalid percent-encoding in the path.");
    }
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : input.target.substr(question + 1);
    const std::string_view method = input.method;
    const bool options = method == "OPTIONS";
    const bool get = method == "GET" || method == "HEAD";
    request.head = method == "HEAD";

    if (path == google_path) {
        return decode_google(method, query, limits);
    }

    // Routes without points.
    const bool page = path == "/" || path == "/index.html" || path == "/app.js" ||
                      path == "/style.css" || path == "/favicon.svg";
    if (page) {
        request.route = Route::page;
        request.page = path == "/" ? "index.html" : path.substr(1);
    } else if (path == "/health") {
        request.route = Route::health;
    } else if (path == "/datasets") {
        request.route = Route::datasets;
    } else if (path == "/metrics") {
        request.route = Route::metrics;
    }
    if (page || path == "/health" || path == "/datasets" || path == "/metrics") {
        if (options) {
            request.route = Route::preflight;
            return request;
        }
        if (!get) {
            return not_allowed("GET, HEAD, OPTIONS");
        }
        return request;
    }
    if (input.target == "*" && options) {
        request.route = Route::preflight;
        return request;
    }

    // Routes with points.
    constexpr std::string_view v1 = "/v1/";
    const bool lookup = path == "/api/v1/lookup";
    if (!lookup && path.compare(0, v1.size(), v1) != 0) {
        return DecodeError{404, "No such path: " + shown(path) + ".", {}};
    }
    if (!lookup) {
        std::string names = path.substr(v1.size());
        constexpr std::string_view csv = ".csv";
        const bool is_csv = names.size() > csv.size() &&
                            names.compare(names.size() - csv.size(), csv.size(), csv) == 0;
        if (is_csv) {
            names.resize(names.size() - csv.size());
        }
        for (std::size_t start = 0;;) {
            const std::size_t comma = names.find(',', start);
            const std::string name = names.substr(start, comma - start);
            if (!is_dataset_name(name)) {
                return bad("Invalid dataset name " + shown(name) + ".");
            }
            request.datasets.push_back(name);
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        if (is_csv) {
            request.route = Route::csv;
            if (options) {
                request.route = Route::preflight;
                request.allow = "POST, OPTIONS";
                return request;
            }
            if (method != "POST") {
                return not_allowed("POST, OPTIONS");
            }
            if (request.datasets.size() != 1) {
                return bad("A .csv request takes one dataset.");
            }
            Fields fields;
            if (!parse_form(query, fields)) {
                return bad("Invalid percent-encoding in the query.");
            }
            if (auto error = apply_interpolation(fields, request)) {
                return *error;
            }
            request.csv = input.body;
            return request;
        }
    }
    request.route = lookup ? Route::lookup : Route::elevation;
    if (options) {
        request.route = Route::preflight;
        return request;
    }
    if (!get && method != "POST") {
        return not_allowed("GET, HEAD, POST, OPTIONS");
    }

    Fields fields;
    if (get) {
        if (!parse_form(query, fields)) {
            return bad("Invalid percent-encoding in the query.");
        }
    } else if (lookup) {
        if (!is_json(input.content_type)) {
            return bad(
                "A POST to /api/v1/lookup takes a JSON body (Content-Type: application/json).");
        }
        if (auto error = lookup_points(input.body, limits, request)) {
            return *error;
        }
        return request;
    } else if (is_json(input.content_type)) {
        if (auto error = json_fields(input.body, fields)) {
            return *error;
        }
    } else if (is_form(input.content_type)) {
        if (!parse_form(input.body, fields)) {
            return bad("Invalid percent-encoding in the form.");
        }
    } else {
        return bad("A POST takes a JSON or form body (Content-Type: application/json or "
                   "application/x-www-form-urlencoded).");
    }
    if (auto error = apply_fields(fields, limits, request)) {
        return *error;
    }
    return request;
}

bool parse_query(std::string_view text, QueryFields& fields)
{
    return parse_form(text, fields);
}

std::optional<DecodeError> apply_point_fields(const QueryFields& fields, const Limits& limits,
                                              Request& request)
{
    return apply_fields(fields, limits, request);
}

} // namespace varnquery::server
