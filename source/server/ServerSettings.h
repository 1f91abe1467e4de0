#pragma once

// varnquery-serve's limits and times, as its options set them.

#include <chrono>
#include <cstddef>
#include <string>

namespace varnquery::server {

struct ServerSettings {
    std::string address = "127.0.0.1";
    unsigned short port = 5000;
    unsigned threads = 1;
    std::size_t max_body = std::size_t{8} << 20;
    std::size_t max_header = std::size_t{256} << 10; // request line and headers
    std::size_t max_connections = 1024;
    // Request bodies in flight, all connections together.
    std::size_t body_budget = std::size_t{64} << 20;
    std::string cors_origin; // empty: no CORS headers
    bool access_log = false;
    bool metrics = true; // GET /metrics
    std::chrono::seconds header_timeout{10};
    // A body may take body_timeout, and one second more for every body_rate
    // bytes that arrive (Apache's mod_reqtimeout's minimum rate).
    std::chrono::seconds body_timeout{5};
    std::size_t body_rate = 500;
    std::chrono::seconds idle_timeout{60};
    std::chrono::seconds write_timeout{60};
    std::chrono::seconds drain_timeout{30}; // after SIGTERM, for requests in flight
};

} // namespace varnquery::server
