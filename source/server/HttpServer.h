#pragma once

// varnquery-serve's HTTP side on Boost.Beast: a listener, one session per
// connection with a timer on every read and write, and a thread pool that
// runs the I/O. Handlers only decode the request, ask the Service and write
// its answer. Everything a client can make it hold is bounded: header and
// body sizes, connections (beyond the limit new ones wait in the kernel's
// queue), and time.

#include "Service.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace varnquery::server {

struct ServerSettings {
    std::string address = "127.0.0.1";
    unsigned short port = 5000;
    unsigned threads = 1;
    std::size_t max_body = std::size_t{8} << 20;
    std::size_t max_header = std::size_t{256} << 10; // request line and headers
    std::size_t max_connections = 1024;
    std::string cors_origin; // empty: no CORS headers
    bool access_log = false;
    bool metrics = true; // GET /metrics
    std::chrono::seconds header_timeout{10};
    std::chrono::seconds body_timeout{60};
    std::chrono::seconds idle_timeout{60};
    std::chrono::seconds write_timeout{60};
    std::chrono::seconds drain_timeout{30}; // after SIGTERM, for requests in flight
};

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
    // requests in flight (up to drain_timeout) and returns.
    void run();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace varnquery::server
