#pragma once

// What varnquery-serve answers to an HTTP request, without sockets: every
// route, the headers every answer carries, the HTTP rules a request must
// keep, and the mapping from errors to their JSON bodies. The session reads
// and writes; this decides. A route is one case in respond() (or in
// respond_to_head() when its body streams).

#include "CsvStream.h"
#include "Metrics.h"
#include "Service.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnquery::server {

// A request as read: its head, and its body once it is all there.
struct HttpRequest {
    std::string_view method;
    std::string_view target; // path and query, as sent
    unsigned version = 11;   // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::string_view content_type;
    std::size_t host_fields = 1;                 // how many Host fields it has
    std::string transfer_encoding;               // every Transfer-Encoding field, joined with ", "
    bool keep_alive = true;                      // by its version and Connection field
    bool expects_continue = false;               // Expect: 100-continue
    std::string_view accept_encoding;            // every Accept-Encoding field, joined with ", "
    std::optional<std::uint64_t> content_length; // none for a chunked body or none at all
    std::string_view body;
};

struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool head = false;  // HEAD: the body's length goes out, the body does not
    bool close = false; // the connection closes after it
    // A csv answer: the body is made from the request body as it arrives, and
    // its trailer fields follow it (chunked; for HTTP/1.0, until the close).
    std::unique_ptr<CsvStream> csv;
    bool gzip = false; // for csv: compressed as it streams
    // For the metrics: the request's shape, and the points it answered.
    Shape shape = Shape::other;
    std::uint64_t points = 0;

    void set(std::string name, std::string value)
    {
        fields.emplace_back(std::move(name), std::move(value));
    }
    [[nodiscard]] std::string_view field(std::string_view name) const;
};

class Responder {
public:
    // `cors_origin`: empty for no CORS headers; `metrics`: null for no
    // /metrics.
    Responder(Service& service, std::string cors_origin, const Metrics* metrics = nullptr);

    // Once the head is read: the response when the head alone decides it (a
    // refusal, a csv answer, which streams, or any answer when no body
    // follows); nothing when the body must be read first and given to
    // respond().
    [[nodiscard]] std::optional<Response> respond_to_head(const HttpRequest& request,
                                                          bool body_follows);
    // The answer to a request read whole.
    [[nodiscard]] Response respond(const HttpRequest& request);

    // An error as every route gives it: the status, a JSON body and the
    // common headers.
    [[nodiscard]] Response error(unsigned status, std::string_view message) const;
    // The headers every answer carries.
    void add_common_fields(Response& response) const;

private:
    [[nodiscard]] Response answer(unsigned status, std::string content_type,
                                  std::string body) const;
    [[nodiscard]] Response preflight(std::string allow) const;
    [[nodiscard]] Response page(const Request& request) const;
    [[nodiscard]] Response csv(const Request& request, const HttpRequest& http);
    [[nodiscard]] Response respond_decoded(const HttpRequest& request);

    Service& service_;
    std::string cors_origin_;
    const Metrics* metrics_;
};

} // namespace varnquery::server
