#include "RequestDecoder.h"

#include "GoogleShape.h"
#include "LineParser.h"
#include "Utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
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

// A client's text as an error message shows it: at most 64 characters, cut
// between characters, with each byte that is no UTF-8 written as \xFF, so
// that the message is always UTF-8 (and the JSON around it valid).
std::string shown(std::string_view text)
{
    constexpr std::size_t longest = 64;
    std::string out = "'";
    std::size_t at = 0;
    for (std::size_t characters = 0; at < text.size() && characters < longest; ++characters) {
        const std::size_t length = utf8_character(text, at);
        if (length == 0) {
            append_byte_escape(out, text[at]);
            ++at;
        } else {
            out += text.substr(at, length);
            at += length;
        }
    }
    out += at < text.size() ? "...'" : "'";
    return out;
}

DecodeError too_many_locations(std::size_t given, const Limits& limits)
{
    return bad("Too many locations: " + std::to_string(given) + " given, the limit is " +
               std::to_string(limits.max_locations) + ".");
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

// The fields that say how points are answered, where given: interpolation
// and heights. Every request shape with points reads them here.
std::optional<DecodeError> apply_answer_options(const Fields& fields, Request& request)
{
    const auto name = fields.find("interpolation");
    if (name != fields.end() && !interpolation_named(name->second, request.interpolation)) {
        return bad("Invalid interpolation: " + shown(name->second) +
                   "; use nearest, bilinear or cubic.");
    }
    const auto heights = fields.find("heights");
    if (heights != fields.end() && !heights_named(heights->second, request.heights)) {
        return bad("Invalid heights: " + shown(heights->second) + "; use geoid or ellipsoid.");
    }
    return std::nullopt;
}

template <typename Number> bool whole_number(std::string_view text, Number& value)
{
    const char* const last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value);
    return !text.empty() && error == std::errc() && end == last;
}

// What an answer in JSON writes for no data, where given: nodata_value.
std::optional<DecodeError> apply_nodata(const Fields& fields, Request& request)
{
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

// The fields every elevation request takes, from a query, a form or JSON
// turned into text: locations, samples, interpolation, heights, nodata_value.
// --max-locations counts the points answered: the samples where `samples`
// is given, else the locations. The locations themselves are then bounded
// only by the size of the body or of the request line.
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
    if (const auto samples = fields.find("samples"); samples != fields.end()) {
        std::size_t count = 0;
        if (!whole_number(trimmed(samples->second), count) || count < 1) {
            return bad("Invalid samples: " + shown(samples->second) + ".");
        }
        if (count > limits.max_locations) {
            return bad("Too many samples: " + std::to_string(count) + " asked for, the limit is " +
                       std::to_string(limits.max_locations) + ".");
        }
        request.points = sample_path(request.points, count);
    } else if (request.points.size() > limits.max_locations) {
        return too_many_locations(request.points.size(), limits);
    }
    if (auto error = apply_answer_options(fields, request)) {
        return error;
    }
    return apply_nodata(fields, request);
}

// The shapes nest three levels at most: {"locations":[{"latitude":...}]}.
constexpr std::size_t deepest_json = 3;

// A JSON body read as it is parsed, without building a tree: nlohmann's SAX
// parser keeps its own stack rather than recursing, nothing here recurses,
// and nesting past deepest_json stops the parse at once. The top level's
// scalar fields become the text a query would carry them in (the last of a
// name counts); for a lookup, the "locations" array becomes points, kept
// while they are within the limit and counted to the end.
class JsonBody final : public nlohmann::json_sax<nlohmann::json> {
public:
    enum class Shape { fields, lookup };

    JsonBody(Shape shape, const Limits& limits, Fields& fields, std::vector<Point>& points)
        : shape_(shape), limits_(limits), fields_(fields), points_(points)
    {
    }

    // False, with error() set, when the body is not taken.
    [[nodiscard]] bool read(std::string_view body)
    {
        const bool read = nlohmann::json::sax_parse(body.begin(), body.end(), this);
        if (!read && !error_) {
            error_ = bad("The body is no JSON object.");
        }
        return read;
    }
    [[nodiscard]] const DecodeError& error() const { return *error_; }
    // For a lookup: whether there was a "locations" array, how many it held,
    // and the first of them that was no point.
    [[nodiscard]] bool has_locations() const { return has_locations_; }
    [[nodiscard]] std::size_t given() const { return given_; }
    [[nodiscard]] const std::optional<DecodeError>& bad_location() const { return bad_location_; }

    bool null() override { return scalar({Scalar::Kind::null, "null", {}, 0}); }
    bool boolean(bool value) override
    {
        return scalar({Scalar::Kind::other, value ? "true" : "false", {}, 0});
    }
    bool number_integer(number_integer_t value) override
    {
        return scalar(
            {Scalar::Kind::integer, std::to_string(value), {}, static_cast<double>(value)});
    }
    bool number_unsigned(number_unsigned_t value) override
    {
        return scalar(
            {Scalar::Kind::integer, std::to_string(value), {}, static_cast<double>(value)});
    }
    bool number_float(number_float_t value, const string_t& text) override
    {
        return scalar({Scalar::Kind::real, text, {}, value});
    }
    bool string(string_t& value) override
    {
        // Only a message's worth of it is ever shown; the value itself is
        // moved, not copied (a locations field may be megabytes).
        return scalar({Scalar::Kind::string, quoted(value.substr(0, kept)), std::move(value), 0});
    }
    bool binary(binary_t&) override { return false; } // never in JSON text
    bool start_object(std::size_t) override { return open('{'); }
    bool start_array(std::size_t) override { return open('['); }
    bool end_object() override { return close('}'); }
    bool end_array() override { return close(']'); }
    bool key(string_t& name) override
    {
        if (depth_ == 1) {
            key_ = name;
        } else if (depth_ == 3 && location_.object) {
            location_key_ = name;
        }
        put(",", quoted(name) + ":");
        comma_ = false;
        return true;
    }
    bool parse_error(std::size_t, const std::string& token,
                     const nlohmann::detail::exception& failure) override
    {
        constexpr int number_overflow = 406; // nlohmann's out_of_range.406
        if (!error_) {
            error_ = failure.id == number_overflow
                         ? bad("Number out of range in the body: " + shown(token) + ".")
                         : bad("The body is no JSON object.");
        }
        return false;
    }

private:
    struct Scalar {
        enum class Kind { null, integer, real, string, other };
        Kind kind;
        std::string json; // as JSON writes it
        std::string text; // a string's value
        double number;    // an integer's or real's value
    };
    struct Location {
        bool object = false;
        std::optional<double> latitude;
        std::optional<double> longitude;
    };

    // A string as JSON writes it, for showing: quotes and backslashes escaped
    // (the error body escapes the rest).
    static std::string quoted(const std::string& value)
    {
        std::string text = "\"";
        for (const char c : value) {
            if (c == '"' || c == '\\') {
                text += '\\';
            }
            text += c;
        }
        return text + "\"";
    }

    bool stop(DecodeError error)
    {
        error_ = std::move(error);
        return false;
    }

    // Bytes of a value's text kept for showing: a message shows 64
    // characters of it, each at most 4 bytes, or 2 escaped.
    static constexpr std::size_t kept = 4 * 64 + 8;

    // A JSON token appended to the text of the value being shown, with the
    // comma before it where one belongs; kept short, since a message shows
    // 64 characters of it.
    void put(const char* comma, const std::string& token)
    {
        if (showing_ && shown_.size() < kept) {
            if (comma_) {
                shown_ += comma;
            }
            shown_ += token;
        }
    }

    [[nodiscard]] bool is_checked_field(const std::string& name) const
    {
        if (name == "interpolation" || name == "heights" || name == "nodata_value") {
            return true;
        }
        return shape_ == Shape::fields && (name == "locations" || name == "samples");
    }

    // A value starts at the current depth.
    bool begin_value(char bracket)
    {
        if (depth_ == 0) {
            if (bracket != '{') {
                return stop(bad("The body is no JSON object."));
            }
        } else if (depth_ == 1) {
            showing_ = is_checked_field(key_);
            shown_.clear();
            comma_ = false;
            if (shape_ == Shape::lookup && key_ == "locations") {
                in_locations_ = bracket == '[';
                has_locations_ = in_locations_; // the last "locations" counts
                points_.clear();
                given_ = 0;
                bad_location_.reset();
            }
        } else if (depth_ == 2 && in_locations_) {
            ++given_;
            showing_ = true;
            shown_.clear();
            comma_ = false;
            location_ = Location{};
            location_.object = bracket == '{';
        }
        return true;
    }

    bool open(char bracket)
    {
        if (depth_ == deepest_json) {
            return stop(
                bad("The body nests deeper than " + std::to_string(deepest_json) + " levels."));
        }
        if (!begin_value(bracket)) {
            return false;
        }
        put(",", std::string(1, bracket));
        comma_ = false;
        ++depth_;
        return true;
    }

    bool close(char bracket)
    {
        --depth_;
        comma_ = false;
        put("", std::string(1, bracket));
        comma_ = true;
        return value_ended(nullptr);
    }

    bool scalar(Scalar&& value)
    {
        if (!begin_value('\0')) {
            return false;
        }
        put(",", value.json);
        comma_ = true;
        return value_ended(&value);
    }

    // A value (a scalar, or null for a container) ended at the current depth.
    bool value_ended(Scalar* value)
    {
        if (depth_ == 1) {
            if (in_locations_ && value == nullptr) {
                in_locations_ = false; // the locations array ended
                return true;
            }
            return field(value);
        }
        if (depth_ == 2 && in_locations_) {
            location_ended();
        } else if (depth_ == 3 && in_locations_ && location_.object && value != nullptr) {
            coordinate(*value);
        }
        return true;
    }

    // A top-level field's value ended.
    bool field(Scalar* value)
    {
        const bool checked = is_checked_field(key_);
        if (value != nullptr &&
            (value->kind == Scalar::Kind::string || value->kind == Scalar::Kind::null ||
             value->kind == Scalar::Kind::integer)) {
            fields_[key_] =
                value->kind == Scalar::Kind::string ? std::move(value->text) : value->json;
        } else if (checked) {
            return stop(bad("Invalid " + key_ + ": " + shown(shown_) + "."));
        }
        return true;
    }

    // A coordinate is a finite number, or a string that holds one.
    void coordinate(const Scalar& value)
    {
        std::optional<double>* const target = location_key_ == "latitude"    ? &location_.latitude
                                              : location_key_ == "longitude" ? &location_.longitude
                                                                             : nullptr;
        if (target == nullptr) {
            return;
        }
        double number = 0;
        const bool good = value.kind == Scalar::Kind::integer || value.kind == Scalar::Kind::real
                              ? (number = value.number, std::isfinite(number))
                              : value.kind == Scalar::Kind::string &&
                                    lines::parse_number(trimmed(value.text), number);
        *target = good ? std::optional<double>(number) : std::nullopt;
    }

    void location_ended()
    {
        const bool good = location_.object && location_.latitude && location_.longitude;
        if (good && given_ <= limits_.max_locations) {
            points_.push_back({*location_.latitude, *location_.longitude});
        } else if (!good && !bad_location_) {
            bad_location_ = bad("Invalid location at position " + std::to_string(given_) + ": " +
                                shown(shown_) + ".");
        }
        location_ = Location{};
        showing_ = false;
    }

    Shape shape_;
    const Limits& limits_;
    Fields& fields_;
    std::vector<Point>& points_;
    std::optional<DecodeError> error_;
    std::size_t depth_ = 0; // containers open
    std::string key_;       // the top level's field
    std::string location_key_;
    bool showing_ = false; // whether the value being read is shown in a message
    std::string shown_;    // its text so far, as JSON writes it
    bool comma_ = false;   // whether the next token follows a value
    bool in_locations_ = false;
    bool has_locations_ = false;
    std::size_t given_ = 0;
    std::optional<DecodeError> bad_location_;
    Location location_;
};

// A /v1 JSON object's fields as the text a query would carry them in.
std::optional<DecodeError> json_fields(std::string_view body, const Limits& limits, Fields& fields)
{
    std::vector<Point> unused;
    JsonBody reader(JsonBody::Shape::fields, limits, fields, unused);
    if (!reader.read(body)) {
        return reader.error();
    }
    return std::nullopt;
}

// {"locations": [{"latitude": ..., "longitude": ...}, ...]}, with
// interpolation, heights and nodata_value from the body, or else from the
// query, as /v1 takes them.
std::optional<DecodeError> lookup_points(std::string_view body, std::string_view query,
                                         const Limits& limits, Request& request)
{
    Fields fields;
    JsonBody reader(JsonBody::Shape::lookup, limits, fields, request.points);
    if (!reader.read(body)) {
        return reader.error();
    }
    if (!reader.has_locations()) {
        return bad("No locations given: the body needs a \"locations\" array.");
    }
    if (reader.given() > limits.max_locations) {
        return too_many_locations(reader.given(), limits);
    }
    if (reader.bad_location()) {
        return *reader.bad_location();
    }
    if (request.points.empty()) {
        return bad("No locations given.");
    }
    Fields query_fields;
    if (!parse_form(query, query_fields)) {
        return bad("Invalid percent-encoding in the query.");
    }
    for (const char* const name : {"interpolation", "heights", "nodata_value"}) {
        if (const auto asked = query_fields.find(name); asked != query_fields.end()) {
            fields.emplace(asked->first, asked->second); // the body's, where it has one
        }
    }
    if (auto error = apply_answer_options(fields, request)) {
        return error;
    }
    return apply_nodata(fields, request);
}

// A Content-Type's media type, which is case-insensitive (RFC 9110 8.3.1).
bool has_media_type(std::string_view content_type, std::string_view type)
{
    const std::string_view given = trimmed(content_type.substr(0, content_type.find(';')));
    return given.size() == type.size() &&
           std::equal(given.begin(), given.end(), type.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

bool is_json(std::string_view content_type)
{
    return has_media_type(content_type, "application/json");
}

bool is_form(std::string_view content_type)
{
    return has_media_type(content_type, "application/x-www-form-urlencoded");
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
    using namespace std::string_view_literals; // path == "..."sv: sizes first, no strlen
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
    const bool page = path == "/"sv || path == "/index.html"sv || path == "/app.js"sv ||
                      path == "/style.css"sv || path == "/favicon.svg"sv;
    if (page) {
        request.route = Route::page;
        request.page = path == "/"sv ? "index.html" : path.substr(1);
    } else if (path == "/health"sv) {
        request.route = Route::health;
    } else if (path == "/datasets"sv) {
        request.route = Route::datasets;
    } else if (path == "/metrics"sv) {
        request.route = Route::metrics;
    }
    if (page || path == "/health"sv || path == "/datasets"sv || path == "/metrics"sv) {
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
    const bool lookup = path == "/api/v1/lookup"sv;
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
        if (auto error = apply_dataset_names(names, request)) {
            return *error;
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
            if (auto error = apply_answer_options(fields, request)) {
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
        if (auto error = lookup_points(input.body, query, limits, request)) {
            return *error;
        }
        return request;
    } else if (is_json(input.content_type)) {
        if (auto error = json_fields(input.body, limits, fields)) {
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

std::optional<DecodeError> apply_dataset_names(std::string_view names, Request& request)
{
    for (std::size_t start = 0;;) {
        const std::size_t comma = names.find(',', start);
        const std::string name(names.substr(start, comma - start));
        if (!is_dataset_name(name)) {
            return bad("Invalid dataset name " + shown(name) + ".");
        }
        request.datasets.push_back(name);
        if (comma == std::string_view::npos) {
            return std::nullopt;
        }
        start = comma + 1;
    }
}

std::string shown_in_message(std::string_view text)
{
    return shown(text);
}

} // namespace varnquery::server
