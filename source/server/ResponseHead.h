#pragma once

// An answer's status line and header fields as they go on the wire, written
// into a buffer the session reuses, so that the common answer is one piece
// of text and one write, without a message object to serialise.

#include "Respond.h"

#include <string>

namespace varnquery::server {

// Appends the head of `response` for a request of HTTP `version` (10 or 11):
// the status line, its fields in order, then Connection as `keep_alive`
// needs it for that version, then Content-Length (the body's, for HEAD too;
// none for 1xx, 204 and 304), then the empty line.
void append_head(std::string& out, const Response& response, unsigned version, bool keep_alive);

} // namespace varnquery::server
