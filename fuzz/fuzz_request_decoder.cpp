// Fuzzes varnquery-serve's request decoding: the location list, the polyline
// decoder, the JSON and form bodies, as decode_request meets them. The first
// byte picks the method and the Content-Type; the rest is the target, then a
// NUL, then the body. The target and the body are each copied into a buffer
// of their exact length, with no NUL after them, so that a read one byte past
// either (a '%' escape at the very end, say) is a heap overflow the sanitizer
// sees. Every outcome must be one of the documented ones, and every error
// body valid JSON.

#include "GoogleShape.h"
#include "Path.h"
#include "RequestDecoder.h"
#include "Service.h"
#include "Utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace {

using namespace varnquery::server;

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "violated: %s\n", what);
        std::abort();
    }
}

constexpr std::size_t max_locations = 40;

void check_request(const Request& request)
{
    require(request.points.size() <= max_locations, "no more points than the limit");
    for (const Point& point : request.points) {
        require(std::isfinite(point.latitude) && std::isfinite(point.longitude),
                "finite coordinates");
    }
    for (const std::string& name : request.datasets) {
        require(is_dataset_name(name), "dataset names are names, never paths");
    }
    if (request.route == Route::elevation || request.route == Route::lookup ||
        request.route == Route::google) {
        require(!request.points.empty(), "an elevation request has points");
    }
    if (request.route == Route::page) {
        require(request.page == "index.html" || request.page == "app.js" ||
                    request.page == "style.css" || request.page == "favicon.svg",
                "only the page's own files");
    }
}

void check_error(const DecodeError& error)
{
    require(error.status == 400 || error.status == 404 || error.status == 405, "a known status");
    require(!error.message.empty() && error.message.size() <= 400, "a short message");
    for (std::size_t at = 0; at < error.message.size();) {
        const std::size_t length = utf8_character(error.message, at);
        require(length > 0, "a message is UTF-8, whatever the request held");
        at += length;
    }
    require(nlohmann::json::accept(error_body("INVALID_REQUEST", error.message)),
            "an error body is valid JSON");
    require(nlohmann::json::accept(google_error("INVALID_REQUEST", error.message)),
            "an error body in Google's shape is valid JSON");
    require((error.status == 405) == !error.allow.empty(),
            "405 and only 405 names what is allowed");
}

// Whatever decodes as a polyline encodes back to the same points.
void check_polyline(std::string_view text)
{
    const auto points = decode_polyline(text);
    if (!points) {
        return;
    }
    const auto again = decode_polyline(encode_polyline(*points));
    require(again && again->size() == points->size(), "a polyline encodes back");
    for (std::size_t i = 0; i < points->size(); ++i) {
        require(std::fabs((*again)[i].latitude - (*points)[i].latitude) < 1e-9 &&
                    std::fabs((*again)[i].longitude - (*points)[i].longitude) < 1e-9,
                "the same points");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    static const char* const methods[] = {"GET", "POST", "HEAD", "OPTIONS", "PUT"};
    static const char* const types[] = {"application/json", "application/x-www-form-urlencoded",
                                        "text/csv", "application/json; charset=utf-8"};
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t nul = rest.find('\0');
    const std::string_view target = rest.substr(0, nul);
    const std::string_view body =
        nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    // Buffers of the exact length (new char[0] is a valid, unreadable one).
    const std::unique_ptr<char[]> target_copy(new char[target.size()]);
    const std::unique_ptr<char[]> body_copy(new char[body.size()]);
    std::copy(target.begin(), target.end(), target_copy.get());
    std::copy(body.begin(), body.end(), body_copy.get());
    HttpInput input;
    input.method = methods[data[0] % 5];
    input.content_type = types[(data[0] / 5) % 4];
    input.target = std::string_view(target_copy.get(), target.size());
    input.body = std::string_view(body_copy.get(), body.size());

    Limits limits;
    limits.max_locations = max_locations;
    const auto decoded = decode_request(input, limits);
    if (const auto* request = std::get_if<Request>(&decoded)) {
        check_request(*request);
    } else {
        check_error(std::get<DecodeError>(decoded));
    }
    check_polyline(input.target);
    return 0;
}
