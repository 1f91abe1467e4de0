// The head the session writes for an answer, compared byte for byte with
// what Beast's serializer makes of the same answer, as the session sent it
// before: the same status line, fields, Connection and Content-Length, but
// for a 204, which takes no Content-Length (RFC 9110 section 8.6), where
// Beast 1.74 writes "Content-Length: 0".

#include "ResponseHead.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using varnquery::server::append_head;
using varnquery::server::Response;

// The head as Beast writes it for the message the session once built.
std::string beast_head(const Response& response, unsigned version, bool keep_alive)
{
    http::response<http::string_body> message(static_cast<http::status>(response.status), version);
    for (const auto& [name, value] : response.fields) {
        message.set(name, value);
    }
    message.body() = response.body;
    message.keep_alive(keep_alive);
    message.prepare_payload();
    if (response.status == 204) {
        message.erase(http::field::content_length);
    }
    http::response_serializer<http::string_body> serializer(message);
    serializer.split(true);
    std::string head;
    beast::error_code error;
    while (!serializer.is_header_done()) {
        serializer.next(error, [&](beast::error_code&, const auto& buffers) {
            head += beast::buffers_to_string(buffers);
            serializer.consume(beast::buffer_bytes(buffers));
        });
        EXPECT_FALSE(error) << error.message();
    }
    return head;
}

TEST(ResponseHeadTest, SameAsBeastWrites)
{
    struct Case {
        const char* name;
        unsigned status;
        std::size_t body_bytes;
        unsigned version;
        bool keep_alive;
    };
    const Case cases[] = {
        {"ok, kept", 200, 123, 11, true},
        {"ok, closed", 200, 123, 11, false},
        {"ok, empty body", 200, 0, 11, true},
        {"HTTP/1.0, kept", 200, 45, 10, true},
        {"HTTP/1.0, closed", 200, 45, 10, false},
        {"preflight: no length", 204, 0, 11, true},
        {"preflight, HTTP/1.0, closed", 204, 0, 10, false},
        {"not found", 404, 60, 11, true},
        {"too large, closed", 413, 70, 11, false},
        {"header too large", 431, 70, 11, false},
        {"unavailable", 503, 80, 11, true},
        {"not implemented", 501, 80, 10, false},
        {"a long body", 200, 1234567, 11, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response response;
        response.status = c.status;
        response.set("Content-Type", "application/json");
        response.set("Server", "varnquery-serve/test");
        response.set("Vary", "Origin, Accept-Encoding");
        response.body.assign(c.body_bytes, 'x');
        std::string head = "kept: ";
        append_head(head, response, c.version, c.keep_alive);
        EXPECT_EQ(head, "kept: " + beast_head(response, c.version, c.keep_alive));
    }
}

} // namespace
