// varnquery-serve's /metrics text, from counters recorded by hand: each
// figure where Prometheus's text format puts it. The server's own output is
// checked by promtool in tests/server/test_metrics.py.

#include "Metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace varnquery::server;
using namespace std::chrono_literals;

// Feeds a Metrics object with requests, connections and tile-store figures, then checks the text
// it renders. Each test records first and calls render() once everything is in, since the text
// shows the counters as they stand at that call. The expected lines are looked up through
// has_line(), which matches whole lines: the newline put before the text lets the first line
// match, and the one after the line keeps a count of 5 from matching 50.
bool has_line(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsTest, CountsWhatWasRecorded)
{
    Metrics metrics;
    // The four durations are 0.3 ms, 3 ms, 7 s and 1 ms. Buckets are cumulative, so le="0.0005"
    // holds 1, le="0.001" holds 2 and le="0.005" holds 3. The sum is 0.0003 + 0.003 + 7 + 0.001 =
    // 7.0043, and the points are 3 + 2 = 5.
    metrics.record(Shape::google, 200, 3, 300us);
    metrics.record(Shape::google, 200, 2, 3ms);
    // Past the 5 s bound: le="5" stays at 3 while le="+Inf" and the count reach 4.
    metrics.record(Shape::google, 400, 0, 7s);
    metrics.record(Shape::csv, 503, 0, 1ms);
    metrics.connection_opened();
    metrics.connection_opened();
    metrics.connection_closed();
    // The tile figures are not recorded in Metrics but handed to render(); sample_reads comes out
    // as varnquery_tile_reads_in_place_total.
    varnquery::TileStore::Statistics store;
    store.loads = 4;
    store.evictions = 1;
    store.sample_reads = 9;
    store.resident_bytes = 25934402;
    const std::string text = metrics.render(store, "1.2.3");

    // The v1 line with status 2xx must be there at 0 although nothing recorded it.
    for (const char* line : {
             "varnquery_build_info{version=\"1.2.3\"} 1",
             "varnquery_http_requests_total{shape=\"google\",status=\"2xx\"} 2",
             "varnquery_http_requests_total{shape=\"google\",status=\"4xx\"} 1",
             "varnquery_http_requests_total{shape=\"csv\",status=\"5xx\"} 1",
             "varnquery_http_requests_total{shape=\"v1\",status=\"2xx\"} 0",
             "varnquery_points_answered_total 5",
             "varnquery_http_request_duration_seconds_bucket{le=\"0.0005\"} 1",
             "varnquery_http_request_duration_seconds_bucket{le=\"0.001\"} 2",
             "varnquery_http_request_duration_seconds_bucket{le=\"0.005\"} 3",
             "varnquery_http_request_duration_seconds_bucket{le=\"5\"} 3",
             "varnquery_http_request_duration_seconds_bucket{le=\"+Inf\"} 4",
             "varnquery_http_request_duration_seconds_count 4",
             "varnquery_http_request_duration_seconds_sum 7.0043",
             "varnquery_http_open_connections 1",
             "varnquery_tile_loads_total 4",
             "varnquery_tile_evictions_total 1",
             "varnquery_tile_reads_in_place_total 9",
             "varnquery_tile_resident_bytes 25934402",
             "# TYPE varnquery_http_request_duration_seconds histogram",
             "# TYPE varnquery_http_requests_total counter",
         }) {
        EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
    }
    // A class that never happened is not shown.
    EXPECT_FALSE(has_line(text, "varnquery_http_requests_total{shape=\"v1\",status=\"4xx\"} 0"));
}

TEST(MetricsTest, ABucketHoldsDurationsUpToItsBound)
{
    Metrics metrics;
    metrics.record(Shape::v1, 200, 1, 1ms); // exactly on a bound: in that bucket
    // One microsecond over the bound: missing from le="0.001", counted from le="0.0025" on, which
    // makes 2 there with the first.
    metrics.record(Shape::v1, 200, 1, 1001us);
    const std::string text = metrics.render({}, "1");
    EXPECT_TRUE(has_line(text, "varnquery_http_request_duration_seconds_bucket{le=\"0.0005\"} 0"));
    EXPECT_TRUE(has_line(text, "varnquery_http_request_duration_seconds_bucket{le=\"0.001\"} 1"));
    EXPECT_TRUE(has_line(text, "varnquery_http_request_duration_seconds_bucket{le=\"0.0025\"} 2"));
}

TEST(MetricsTest, CountsWhatManyThreadsRecordedAtOnce)
{
    // More threads than the counters have shards: some share theirs.
    constexpr int threads = 20;
    constexpr int each = 1000;
    Metrics metrics;
    std::vector<std::thread> recording;
    for (int t = 0; t < threads; ++t) {
        recording.emplace_back([&metrics] {
            for (int i = 0; i < each; ++i) {
                metrics.record(Shape::v1, 200, 2, 1ms);
            }
        });
    }
    // Joining before render() makes the totals exact: 20 threads of 1000 requests give 20000, at 2
    // points each 40000, and at 1 ms each a sum of 20 seconds.
    for (std::thread& thread : recording) {
        thread.join();
    }
    const std::string text = metrics.render({}, "1");
    for (const char* line : {
             "varnquery_http_requests_total{shape=\"v1\",status=\"2xx\"} 20000",
             "varnquery_points_answered_total 40000",
             "varnquery_http_request_duration_seconds_bucket{le=\"0.001\"} 20000",
             "varnquery_http_request_duration_seconds_sum 20",
             "varnquery_http_request_duration_seconds_count 20000",
         }) {
        EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
    }
}

} // namespace
