#pragma once

// What varnquery-serve answers, without the HTTP around it: the datasets
// (named tile directories, one TileStore and one memory budget for all), and
// for a decoded request the status and body of the answer. Thread-safe.

#include "CsvStream.h"
#include "RequestDecoder.h"

#include <varnquery/Dataset.h>
#include <varnquery/GeoidGrid.h>
#include <varnquery/TileStore.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace varnquery::server {

struct Dataset {
    std::string name;
    std::string directory;
    std::string geoid_file = {}; // for ellipsoidal heights; empty: the datum's default grid
};

struct Answer {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
};

class Service {
public:
    // Lists each directory for its kind of tiles and reads the geoid grids
    // named (throwing GeoidError for one it cannot use). Tile problems go to standard
    // error, once each.
    // `recheck`: how often, at most, a tile's files are looked at for a change.
    Service(std::vector<Dataset> datasets, std::size_t budget_bytes, Limits limits,
            std::chrono::milliseconds recheck = std::chrono::milliseconds(5000));

    // The answers of the routes with points, and of /datasets.
    [[nodiscard]] Answer elevations(const Request& request);
    [[nodiscard]] Answer google(const Request& request);
    [[nodiscard]] Answer lookup(const Request& request);
    // Each dataset's kind, spacing, datum and tiles, as the library
    // describes its directory: told when first asked for, and again when
    // asked after the recheck interval has passed or the tiles were dropped.
    [[nodiscard]] Answer dataset_list();

    // A csv request's answer, the batch tool's output for the body, made as
    // the body arrives; null, with `error` set, for an unknown dataset.
    [[nodiscard]] std::unique_ptr<CsvStream> start_csv(const Request& request, Answer& error);

    // Forgets every tile kept in memory, so that files replaced on disk are
    // read anew, and what /datasets tells of each directory.
    void drop_tiles();

    [[nodiscard]] const Limits& limits() const { return limits_; }
    [[nodiscard]] const std::vector<Dataset>& datasets() const { return datasets_; }
    [[nodiscard]] TileStore::Statistics statistics() const { return store_.statistics(); }

private:
    // The index of each named dataset; false with the message for an unknown one.
    bool indices_of(const std::vector<std::string>& names, std::vector<std::size_t>& indices,
                    std::string& error) const;
    // For ellipsoidal heights, each dataset's grid; false with the message
    // naming the file for a dataset that has none (a 400).
    bool grids_of(const std::vector<std::size_t>& indices, Heights heights,
                  std::string& error) const;
    // get_heights() over one dataset, in the request's heights.
    void heights_of(std::size_t dataset, const Request& request, const double* latitudes,
                    const double* longitudes, double* elevations, std::size_t count,
                    std::vector<MetProblem>& met);
    // Each point from the first of the request's datasets (the server's
    // first when it names none) that has an elevation for it: values[i]
    // (NaN for none) and the dataset that answered it, or the last asked.
    // False with the status (400, 503) and message of a failure.
    bool look_up(const Request& request, std::vector<double>& values,
                 std::vector<std::size_t>& answered_by, unsigned& status, std::string& error);
    // look_up, with a failure as the answer of the JSON routes that share
    // its error body (/v1 and /api/v1/lookup) in `failed`.
    bool look_up(const Request& request, std::vector<double>& values,
                 std::vector<std::size_t>& answered_by, Answer& failed);

    std::vector<Dataset> datasets_;
    // One a dataset, in the same order (DatasetGeoid holds a lock: not movable).
    std::vector<std::unique_ptr<DatasetGeoid>> geoids_;
    // Each dataset's, as /datasets gives it: "EGM96", "EGM2008" or "" (unknown).
    std::vector<std::string> vertical_datums_;
    // What /datasets tells of one dataset's directory.
    struct Listing {
        DatasetDescription description;
        std::string problem; // why the directory is not the dataset the store reads
    };
    // The listing of each dataset, told now.
    [[nodiscard]] std::vector<Listing> listings() const;

    Limits limits_;
    TileStore store_;
    std::chrono::milliseconds recheck_;
    // A listing is made outside the lock, by one thread at a time, while
    // the others tell the last one: the rest of their connections never
    // wait for a directory walk of another thread's.
    std::mutex listings_mutex_; // for the five below
    std::vector<Listing> listings_;
    std::chrono::steady_clock::time_point listed_at_;
    bool listings_stale_ = true; // made when first asked for
    bool listing_made_ = false;  // by some thread now
    std::uint64_t drops_ = 0;    // of the tiles: a listing begun before one is stale
};

// The JSON body of an error: {"status":"INVALID_REQUEST","error":"..."}.
[[nodiscard]] std::string error_body(std::string_view status, std::string_view message);

// A string as JSON writes it, quoted and escaped.
[[nodiscard]] std::string json_string(std::string_view text);

// An elevation as JSON writes it, NaN as `nodata` says.
[[nodiscard]] std::string elevation_text(double elevation, const NoDataValue& nodata);

// A number as JSON writes it: the shortest text that reads back the same
// double, with ".0" on whole numbers (254.0).
[[nodiscard]] std::string json_number(double value);
// The same, appended to `out` without a string of its own.
void append_json_number(std::string& out, double value);

} // namespace varnquery::server
