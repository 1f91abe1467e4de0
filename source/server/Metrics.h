#pragma once

// The server's counters for GET /metrics, in Prometheus's text format:
// requests by shape and status class, points answered, a histogram of
// request durations, open connections, and what the tile store reports.
// Names follow Prometheus's conventions (base units, counters end in
// _total) and labels take a few fixed values only, never anything a client
// sent. Thread-safe: sessions record from any thread, without locks, each
// thread into counters of its own that /metrics adds up.

#include <varnquery/TileStore.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnquery::server {

// The request shapes that /metrics tells apart.
enum class Shape {
    v1,       // /v1/<datasets>
    lookup,   // /api/v1/lookup
    csv,      // /v1/<dataset>.csv
    google,   // /maps/api/elevation/json
    page,     // the page's files
    health,   // /health
    datasets, // /datasets
    metrics,  // /metrics
    other,    // anything else: unknown paths, requests that were not HTTP
};
constexpr std::size_t shape_count = 9;

// The name /metrics gives a shape ("v1", "google", ...).
[[nodiscard]] std::string_view shape_name(Shape shape);

class Metrics {
public:
    // Upper bounds of the duration histogram's buckets, in seconds.
    static constexpr std::array<double, 12> duration_bounds = {
        0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 5.0};

    // One answered request: its shape, HTTP status, the points it answered
    // and the time from its head, read whole, to its answer's last byte.
    void record(Shape shape, unsigned status, std::uint64_t points,
                std::chrono::nanoseconds duration);
    void connection_opened() { connections_.fetch_add(1, std::memory_order_relaxed); }
    void connection_closed() { connections_.fetch_sub(1, std::memory_order_relaxed); }

    // The whole exposition, with the store's figures as they are now.
    [[nodiscard]] std::string render(const TileStore::Statistics& store,
                                     std::string_view version) const;

private:
    // Status classes 1xx to 5xx.
    static constexpr std::size_t status_classes = 5;
    using Counter = std::atomic<std::uint64_t>;

    // The request counters of some of the threads, on cache lines of their
    // own: threads that record at once do not take one line from another.
    struct alignas(64) Shard {
        std::array<std::array<Counter, status_classes>, shape_count> requests{};
        Counter points{0};
        std::array<Counter, duration_bounds.size() + 1> duration_buckets{}; // the last: +Inf
        Counter duration_nanoseconds{0};
    };
    static constexpr std::size_t shard_count = 16; // threads beyond share

    [[nodiscard]] static std::size_t shard_of_this_thread();
    // A counter's sum over the shards.
    template <class Pick> [[nodiscard]] std::uint64_t total(Pick pick) const;

    std::array<Shard, shard_count> shards_{};
    std::atomic<std::int64_t> connections_{0};
};

} // namespace varnquery::server
