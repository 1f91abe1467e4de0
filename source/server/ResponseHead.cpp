/*
 * Writes an answer's head as text: status line, fields, then the Connection and Content-Length
 * that the version, keep_alive and status call for. It only appends, so text already in the buffer
 * stays.
 */
#include "ResponseHead.h"

#include <boost/beast/http.hpp>

#include <charconv>

namespace varnquery::server {

namespace {

void append_number(std::string& out, std::size_t value)
{
    // A 64-bit value has at most 20 digits, so the result's error code need not be looked at.
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// Answers that carry no body and so no length (RFC 9110 section 8.6).
bool has_no_length(unsigned status)
{
    return status < 200 || status == 204 || status == 304;
}

} // namespace

void append_head(std::string& out, const Response& response, unsigned version, bool keep_alive)
{
    out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    append_number(out, response.status);
    out += ' ';
    const auto reason = boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(response.status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& [name, value] : response.fields) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    // HTTP/1.1 keeps a connection unless told; HTTP/1.0 closes it unless told.
    if (version >= 11 && !keep_alive) {
        out += "Connection: close\r\n";
    } else if (version < 11 && keep_alive) {
        out += "Connection: keep-alive\r\n";
    }
    // A length of 0 is written too: without it, a client on a kept connection could not tell where
    // the answer ends.
    if (!has_no_length(response.status)) {
        out += "Content-Length: ";
        append_number(out, response.body.size());
        out += "\r\n";
    }
    out += "\r\n";
}

} // namespace varnquery::server
