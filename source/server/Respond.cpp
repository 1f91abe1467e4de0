/*
 * Turns a request that has been read into the Response to send. respond_to_head() comes first: it
 * refuses bad framing, answers when no body follows and starts csv streams. When it returns
 * nothing, the body is read and respond() decodes the request, runs its route on the Service and
 * compresses the result. Answers other than preflight ones are built by answer(), which puts in
 * the common fields, so that a Vary among them is there to extend when compression is decided.
 */
#include "Respond.h"

#include "GoogleShape.h"
#include "GzipEncoding.h"
#include "WebFiles.h"

#include <algorithm>
#include <cctype>

namespace varnquery::server {

namespace {

bool same_text_any_case(std::string_view a, std::string_view b)
{
    // The sizes come first because this form of std::equal reads as many characters of b as a has.
    // The casts are needed because tolower takes only unsigned char values or EOF, and a plain
    // char may be negative.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text)
{
    // For " gzip\t" first is 1 and the last kept character is at 4, so substr(1, 4) gives "gzip".
    // Text of blanks alone leaves by the early return, so find_last_not_of below always finds a
    // character.
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The status word of an error's JSON body.
std::string_view status_word(unsigned status)
{
    switch (status) {
    case 404:
        return "NOT_FOUND";
    case 500:
        return "SERVER_ERROR";
    case 503:
        return "UNAVAILABLE";
    default:
        return "INVALID_REQUEST";
    }
}

Shape shape_of(Route route)
{
    switch (route) {
    case Route::elevation:
        return Shape::v1;
    case Route::lookup:
        return Shape::lookup;
    case Route::csv:
        return Shape::csv;
    case Route::google:
        return Shape::google;
    case Route::page:
        return Shape::page;
    case Route::health:
        return Shape::health;
    case Route::datasets:
        return Shape::datasets;
    case Route::metrics:
        return Shape::metrics;
    case Route::preflight:
        break;
    }
    return Shape::other;
}

// Adds `name` to the answer's Vary field.
void add_vary(Response& response, std::string_view name)
{
    // An existing Vary is extended, not repeated: with a CORS origin other than *, "Origin"
    // becomes "Origin, Accept-Encoding". This must run after add_common_fields(), which adds its
    // own Vary without looking for one.
    for (auto& [field_name, value] : response.fields) {
        if (same_text_any_case(field_name, "Vary")) {
            value += ", ";
            value += name;
            return;
        }
    }
    response.set("Vary", std::string(name));
}

// A body worth compressing goes compressed to a client that takes gzip;
// either way, its answer varies with Accept-Encoding.
void compress(Response& response, const HttpRequest& request)
{
    // A body of exactly gzip_threshold bytes still goes plain. A HEAD answer has its body up to
    // here and is compressed like the GET one, so both give the same length.
    if (response.body.size() <= gzip_threshold) {
        return;
    }
    add_vary(response, "Accept-Encoding");
    if (accepts_gzip(request.accept_encoding)) {
        response.body = gzip(response.body);
        response.set("Content-Encoding", "gzip");
    }
}

} // namespace

std::string_view Response::field(std::string_view name) const
{
    // The first field of that name wins. An absent field and an empty value both give an empty
    // view, and the view points into `fields`, so it holds only until they change.
    for (const auto& [field_name, value] : fields) {
        if (same_text_any_case(field_name, name)) {
            return value;
        }
    }
    return {};
}

Responder::Responder(Service& service, std::string cors_origin, const Metrics* metrics)
    : service_(service), cors_origin_(std::move(cors_origin)), metrics_(metrics)
{
}

void Responder::add_common_fields(Response& response) const
{
    response.set("Server", "varnquery-serve/" VARNQUERY_VERSION);
    response.set("X-Content-Type-Options", "nosniff");
    if (!cors_origin_.empty()) {
        response.set("Access-Control-Allow-Origin", cors_origin_);
        // The configured origin goes out whatever Origin the request named; the browser does the
        // comparing.
        if (cors_origin_ != "*") {
            response.set("Vary", "Origin");
        }
    }
}

Response Responder::answer(unsigned status, std::string content_type, std::string body) const
{
    Response response;
    response.status = status;
    response.fields.reserve(6); // the common fields and a few of the route's, at once
    response.set("Content-Type", std::move(content_type));
    response.body = std::move(body);
    if (status == 503) {
        response.set("Retry-After", "1"); // what was short may be there again
    }
    add_common_fields(response);
    return response;
}

Response Responder::error(unsigned status, std::string_view message) const
{
    return answer(status, "application/json", error_body(status_word(status), message));
}

Response Responder::preflight(std::string allow) const
{
    // A 204 has no body, so this does without answer() and its Content-Type. With CORS on, `allow`
    // goes out a second time for the browser, which may keep the permission for 600 seconds.
    Response response;
    response.status = 204;
    response.set("Allow", allow);
    if (!cors_origin_.empty()) {
        response.set("Access-Control-Allow-Methods", allow);
        response.set("Access-Control-Allow-Headers", "Content-Type");
        response.set("Access-Control-Max-Age", "600");
    }
    add_common_fields(response);
    return response;
}

Response Responder::page(const Request& request) const
{
    // request.page must be a name that find_web_file() knows, since the result is dereferenced at
    // once.
    const WebFile* file = find_web_file(request.page);
    Response response = answer(200, std::string(file->content_type), std::string(file->content));
    // The page fetches nothing but this server's own files and API.
    response.set("Content-Security-Policy",
                 "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
    response.set("Cache-Control", "no-cache");
    return response;
}

Response Responder::csv(const Request& request, const HttpRequest& http)
{
    Answer error;
    // A null stream means the service refused and filled `error` instead. That answer has an
    // ordinary body and a null csv pointer, so respond() may compress it.
    std::unique_ptr<CsvStream> stream = service_.start_csv(request, error);
    if (!stream) {
        Response response =
            answer(error.status, std::move(error.content_type), std::move(error.body));
        response.shape = Shape::csv;
        return response;
    }
    Response response = answer(200, "text/csv; charset=utf-8", {});
    response.csv = std::move(stream);
    response.shape = Shape::csv;
    // The output is at least as long as the body: compressed where a plain
    // answer that long would be. A chunked body's length is not known.
    if (!http.content_length || *http.content_length > gzip_threshold) {
        add_vary(response, "Accept-Encoding");
        // Only the field and the flag are set here: the body does not exist yet and is compressed
        // as it streams.
        if (accepts_gzip(http.accept_encoding)) {
            response.set("Content-Encoding", "gzip");
            response.gzip = true;
        }
    }
    return response;
}

std::optional<Response> Responder::respond_to_head(const HttpRequest& request, bool body_follows)
{
    // RFC 9112 section 3.2: an HTTP/1.1 request names its host once.
    if (request.version >= 11 && request.host_fields != 1) {
        Response refusal =
            error(400, request.host_fields == 0 ? "An HTTP/1.1 request needs a Host field."
                                                : "A request takes one Host field, not " +
                                                      std::to_string(request.host_fields) + ".");
        // This refusal leaves a body unread, and its bytes would be taken for the next request, so
        // the connection stays open only when there is none.
        refusal.close = body_follows;
        return refusal;
    }
    // RFC 9112 section 6: a body's length is known only when chunked is the
    // last coding, applied once; no other coding is known here. Anything else
    // would leave the body to be read as the next request.
    if (!request.transfer_encoding.empty()) {
        std::vector<std::string_view> codings;
        // Splits at commas and drops empty elements: "gzip,, chunked" gives gzip and chunked.
        // Without a comma, substr(0, npos) takes the whole rest and the loop ends.
        for (std::string_view rest = request.transfer_encoding;;) {
            const std::size_t comma = rest.find(',');
            if (const std::string_view coding = trimmed(rest.substr(0, comma)); !coding.empty()) {
                codings.push_back(coding);
            }
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
        const auto chunked = [](std::string_view coding) {
            return same_text_any_case(coding, "chunked");
        };
        // Each case rests on those before it. "," leaves no coding, and "chunked, gzip" and
        // "chunked, chunked" leave the length unknown: all are 400. "gzip, chunked" ends properly
        // but needs a coding not handled here: 501. By then there are several codings and exactly
        // one is chunked, so find_if_not below must find another.
        std::optional<Response> refusal;
        if (request.version < 11) {
            refusal = error(400, "An HTTP/1.0 request takes no Transfer-Encoding.");
        } else if (codings.empty() || !chunked(codings.back()) ||
                   std::count_if(codings.begin(), codings.end(), chunked) > 1) {
            refusal = error(400, "The body's length is unknown: Transfer-Encoding must end "
                                 "in chunked, once.");
        } else if (codings.size() > 1) {
            const auto unknown = std::find_if_not(codings.begin(), codings.end(), chunked);
            refusal = error(501, "The transfer coding '" + std::string(unknown->substr(0, 64)) +
                                     "' is not supported; use chunked alone.");
        }
        if (refusal) {
            refusal->close = true;
            return refusal;
        }
    }
    if (!body_follows) {
        return respond(request);
    }
    // The path and method decide a csv answer, a 404 and a 405 before the body.
    HttpInput input;
    input.method = request.method;
    input.target = request.target;
    input.content_type = request.content_type;
    // Decoded without the body, to learn what the path and method settle. A 400 here may only mean
    // that the points are still to come in the body, so it is not reported yet. A 404 or 405
    // stands whatever follows, and respond() decodes again to give it its usual form.
    auto decoded = decode_request(input, service_.limits());
    if (auto* failure = std::get_if<DecodeError>(&decoded)) {
        if (failure->status == 404 || failure->status == 405) {
            return respond(request);
        }
        return std::nullopt;
    }
    // The stream is started before the body has arrived. The other routes need their body whole,
    // hence the empty result below.
    if (std::get<Request>(decoded).route == Route::csv) {
        return csv(std::get<Request>(decoded), request);
    }
    return std::nullopt;
}

Response Responder::respond(const HttpRequest& request)
{
    Response response = respond_decoded(request);
    // A csv answer had its encoding settled in csv() and has no body to compress yet.
    if (!response.csv) {
        compress(response, request);
    }
    return response;
}

Response Responder::respond_decoded(const HttpRequest& request)
{
    HttpInput input;
    input.method = request.method;
    input.target = request.target;
    input.content_type = request.content_type;
    input.body = request.body;
    auto decoded = decode_request(input, service_.limits());
    if (auto* failure = std::get_if<DecodeError>(&decoded)) {
        Response response =
            failure->google ? answer(failure->status, "application/json",
                                     google_error(status_word(failure->status), failure->message))
                            : error(failure->status, failure->message);
        if (!failure->allow.empty()) {
            response.set("Allow", failure->allow);
        }
        response.shape = failure->google ? Shape::google : Shape::other;
        return response;
    }
    const Request& decoded_request = std::get<Request>(decoded);
    Response response;
    switch (decoded_request.route) {
    case Route::preflight:
        return preflight(std::string(decoded_request.allow));
    case Route::page:
        response = page(decoded_request);
        break;
    case Route::health:
        response = answer(200, "application/json",
                          "{\"status\":\"OK\",\"version\":\"" VARNQUERY_VERSION "\"}");
        break;
    case Route::metrics:
        // With metrics off the path answers like one that does not exist, and counts as
        // Shape::other.
        if (metrics_ == nullptr) {
            response = error(404, "No such path: '/metrics'.");
            response.shape = Shape::other;
            return response;
        }
        response = answer(200, "text/plain; version=0.0.4; charset=utf-8",
                          metrics_->render(service_.statistics(), VARNQUERY_VERSION));
        break;
    case Route::datasets: {
        Answer list = service_.dataset_list();
        response = answer(list.status, std::move(list.content_type), std::move(list.body));
        break;
    }
    case Route::elevation: {
        Answer found = service_.elevations(decoded_request);
        response = answer(found.status, std::move(found.content_type), std::move(found.body));
        break;
    }
    case Route::lookup: {
        Answer found = service_.lookup(decoded_request);
        response = answer(found.status, std::move(found.content_type), std::move(found.body));
        break;
    }
    case Route::google: {
        Answer found = service_.google(decoded_request);
        response = answer(found.status, std::move(found.content_type), std::move(found.body));
        break;
    }
    case Route::csv:
        return csv(decoded_request, request);
    }
    response.head = decoded_request.head;
    response.shape = shape_of(decoded_request.route);
    // Points count only when they were answered: a request for 500 points that ends in a 503 adds
    // none.
    if (response.status == 200) {
        response.points = decoded_request.points.size();
    }
    return response;
}

} // namespace varnquery::server
