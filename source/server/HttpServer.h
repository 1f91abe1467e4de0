#pragma once

// varnquery-serve's HTTP side on Boost.Beast, put together: a Listener that
// alone decides on accepting, one Session per connection, the Responder
// that decides every answer, and a thread pool that runs the I/O.
// Everything a client can make it hold is bounded: header and body sizes,
// bodies in flight, connections and time.

#include "ServerSettings.h"
#include "Service.h"

#include <memory>
#include <string>

namespace varnquery::server {

class HttpServer {
public:
    HttpServer(Service& service, ServerSettings settings);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; false, with the reason, when it cannot.
    bool listen(std::string& error);
    // The port bound (the one asked for, or the system's choice for 0).
    [[nodiscard]] unsigned short port() const;
    // Serves until SIGTERM or SIGINT, then stops accepting, finishes the
    // requests in flight (up to drain_timeout) and returns. SIGHUP drops
    // the tiles kept in memory, so that files replaced on disk are read anew.
    void run();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace varnquery::server
