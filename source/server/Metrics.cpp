/*
 * Counts requests, points and durations, and writes them with the tile store's figures in
 * Prometheus' text format. Each thread adds to the shard it was assigned, which keeps threads from
 * contending for the same counters, and render adds the shards up through total. The counters are
 * atomics used with relaxed order, so recording takes no lock, and a render that overlaps it may
 * see part of a request's numbers. In the output, family writes a metric's heading and sample its
 * lines, so family has to come first.
 */
#include "Metrics.h"

#include <charconv>

namespace varnquery::server {

namespace {

// Indexed by Shape's numeric value, so the order must follow the enum's; a new shape needs its
// name at the same position. The names are also label values, which dashboards and alerts may
// match on.
constexpr std::array<std::string_view, shape_count> shape_names = {
    "v1", "lookup", "csv", "google", "page", "health", "datasets", "metrics", "other"};

// A number as Prometheus reads it: the shortest text that reads back the
// same double, "0.0005" rather than "5e-04" for a bucket's bound.
std::string number(double value, std::chars_format format = std::chars_format::general)
{
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value, format).ptr;
    return std::string(text, end);
}

// The texts go in unescaped, so help must hold no newline or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// The labels come ready-made and without braces: le="0.5" with the value 3 gives name{le="0.5"} 3.
// An empty list leaves the braces out.
void sample(std::string& out, std::string_view name, std::string_view labels,
            const std::string& value)
{
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    out += value;
    out += '\n';
}

// A label value in the exposition's quoting: backslash, quote and newline
// escaped.
std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

std::string_view shape_name(Shape shape)
{
    return shape_names[static_cast<std::size_t>(shape)];
}

std::size_t Metrics::shard_of_this_thread()
{
    static std::atomic<std::size_t> threads{0};
    // Set at a thread's first call and kept for its lifetime. Threads beyond shard_count share a
    // shard with an earlier one, which stays correct because the counters are atomic.
    thread_local const std::size_t shard =
        threads.fetch_add(1, std::memory_order_relaxed) % shard_count;
    return shard;
}

// pick must return a reference to a counter in the shard, since an atomic cannot be copied; that
// is why the lambdas passed here spell out their return type.
template <class Pick> std::uint64_t Metrics::total(Pick pick) const
{
    std::uint64_t sum = 0;
    for (const Shard& shard : shards_) {
        sum += pick(shard).load(std::memory_order_relaxed);
    }
    return sum;
}

void Metrics::record(Shape shape, unsigned status, std::uint64_t points,
                     std::chrono::nanoseconds duration)
{
    Shard& shard = shards_[shard_of_this_thread()];
    // The index is the first digit less one: 200 gives 1 and 404 gives 3. A status outside 100 to
    // 599 is counted with the 5xx, so the index stays in range.
    const std::size_t status_class = status >= 100 && status < 600 ? status / 100 - 1 : 4;
    shard.requests[static_cast<std::size_t>(shape)][status_class].fetch_add(
        1, std::memory_order_relaxed);
    shard.points.fetch_add(points, std::memory_order_relaxed);
    const double seconds = std::chrono::duration<double>(duration).count();
    std::size_t bucket = 0;
    // Stops at the first bound not below the duration, so a duration equal to a bound falls in
    // that bound's bucket, as Prometheus' "le" means. One past the last bound ends at index
    // duration_bounds.size(), the +Inf bucket.
    while (bucket < duration_bounds.size() && seconds > duration_bounds[bucket]) {
        ++bucket;
    }
    shard.duration_buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    // A negative duration adds 0; cast to unsigned it would become a huge number.
    shard.duration_nanoseconds.fetch_add(
        static_cast<std::uint64_t>(duration.count() > 0 ? duration.count() : 0),
        std::memory_order_relaxed);
}

std::string Metrics::render(const TileStore::Statistics& store, std::string_view version) const
{
    std::string out;
    out.reserve(4096);

    family(out, "varnquery_build_info", "gauge", "The build of varnquery-serve, as a label.");
    // The value is constantly 1; the information is in the label, whose text is quoted because it
    // comes from the caller.
    sample(out, "varnquery_build_info", "version=" + quoted(version), "1");

    family(out, "varnquery_http_requests_total", "counter",
           "Requests answered, by request shape and status class.");
    for (std::size_t shape = 0; shape < shape_count; ++shape) {
        for (std::size_t status = 0; status < status_classes; ++status) {
            const std::uint64_t count = total([shape, status](const Shard& of) -> const Counter& {
                return of.requests[shape][status];
            });
            // Index 1 is the 2xx class. Showing it at zero gives each shape a series from the
            // first scrape on.
            if (count == 0 && status != 1) {
                continue; // 2xx always shows, the other classes once they happened
            }
            sample(out, "varnquery_http_requests_total",
                   "shape=\"" + std::string(shape_names[shape]) + "\",status=\"" +
                       std::to_string(status + 1) + "xx\"",
                   std::to_string(count));
        }
    }

    family(out, "varnquery_points_answered_total", "counter",
           "Points answered, with data or without, over every shape.");
    sample(out, "varnquery_points_answered_total", "",
           std::to_string(total([](const Shard& of) -> const Counter& { return of.points; })));

    family(out, "varnquery_http_request_duration_seconds", "histogram",
           "Time from a request's head, read whole, to its answer's last byte, written.");
    std::uint64_t cumulative = 0;
    for (std::size_t bucket = 0; bucket <= duration_bounds.size(); ++bucket) {
        // record puts a request in one bucket only, while the format wants each bucket to include
        // the smaller ones, so the sum runs on: counts of 3, 2 and 1 are written as 3, 5 and 6.
        cumulative += total(
            [bucket](const Shard& of) -> const Counter& { return of.duration_buckets[bucket]; });
        sample(out, "varnquery_http_request_duration_seconds_bucket",
               "le=\"" +
                   (bucket < duration_bounds.size()
                        ? number(duration_bounds[bucket], std::chars_format::fixed)
                        : std::string("+Inf")) +
                   "\"",
               std::to_string(cumulative));
    }
    // Kept as whole nanoseconds so that it can be added atomically as an integer, and divided by
    // 1e9 here to give seconds.
    sample(out, "varnquery_http_request_duration_seconds_sum", "",
           number(static_cast<double>(total(
                      [](const Shard& of) -> const Counter& { return of.duration_nanoseconds; })) /
                  1e9));
    // Reuses the running sum instead of counting again, so it equals the +Inf bucket even when
    // requests are recorded during the render.
    sample(out, "varnquery_http_request_duration_seconds_count", "", std::to_string(cumulative));

    family(out, "varnquery_http_open_connections", "gauge", "Connections open now.");
    // A single number and not a sum over shards, unlike the request counters.
    sample(out, "varnquery_http_open_connections", "",
           std::to_string(connections_.load(std::memory_order_relaxed)));

    family(out, "varnquery_tile_loads_total", "counter", "Tiles read whole into memory.");
    // This and the figures below come from the statistics the caller passed in, so they are as old
    // as that copy.
    sample(out, "varnquery_tile_loads_total", "", std::to_string(store.loads));
    family(out, "varnquery_tile_evictions_total", "counter",
           "Tiles dropped for the memory budget or for lack of memory.");
    sample(out, "varnquery_tile_evictions_total", "", std::to_string(store.evictions));
    family(out, "varnquery_tile_reads_in_place_total", "counter",
           "Reads of a few samples from a tile file not kept in memory.");
    sample(out, "varnquery_tile_reads_in_place_total", "", std::to_string(store.sample_reads));
    family(out, "varnquery_tile_resident_bytes", "gauge", "Bytes of tiles kept in memory.");
    sample(out, "varnquery_tile_resident_bytes", "", std::to_string(store.resident_bytes));
    return out;
}

} // namespace varnquery::server
