#pragma once

// The downloads, on libcurl's multi interface: one multi handle, at most
// `jobs` transfers in flight, connections kept alive between them,
// redirects followed (HTTP and HTTPS only), proxies from the usual
// environment variables.
//
// Each tile goes to its own temporary name beside its real one (the real
// name plus ".part", which no reader takes), is checked, and only then
// renamed into place. A transfer that stops early leaves the temporary
// file, and the next try, in this run or a later one, asks for the rest
// with a Range request; a server that answers with the whole file instead
// is taken from the start. A 5xx, 408 or 429 answer, a timeout or a
// connection that closes early is tried again after a growing pause, up to
// `tries` times in all. A 404, or the 403 that S3-style hosts give for a
// missing object, means the dataset has no such tile.

#include "Dataset.h"
#include "Report.h"

#include <cstdint>
#include <string>
#include <vector>

namespace varnquery::fetch {

struct TileJob {
    std::string name; // N45E007, for messages
    std::string url;
    std::string shown; // the path below DIR, for messages
    std::string path;  // where the tile goes
    detail::Cell cell{};
    TileKind kind = TileKind::hgt_gzip;
};

struct TileResult {
    enum class Outcome { fetched, absent, failed };
    Outcome outcome = Outcome::failed;
    // Fetched: the file's size. Asked: the size the source gave, or -1.
    std::int64_t bytes = -1;
    std::string reason; // failed: why
};

struct TransferSettings {
    int jobs = 8;
    long connect_timeout_seconds = 30;
    // A body that brings no byte for this long is a timeout.
    long stall_timeout_seconds = 60;
    int tries = 4;
    double first_pause_seconds = 0.5; // doubled for each try after
};

// Downloads each job's tile; the results are in the jobs' order.
[[nodiscard]] std::vector<TileResult>
download_tiles(const std::vector<TileJob>& jobs, const TransferSettings& settings, Report& report);

// Asks the source for each tile's size (HEAD), without writing anything.
[[nodiscard]] std::vector<TileResult> ask_sizes(const std::vector<TileJob>& jobs,
                                                const TransferSettings& settings, Report& report);

} // namespace varnquery::fetch
