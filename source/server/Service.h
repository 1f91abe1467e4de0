#pragma once

// What varnquery-serve answers, without the HTTP around it: the datasets
// (named tile directories, one TileStore and one memory budget for all), and
// for a decoded request the status and body of the answer. Thread-safe.

#include "ChunkAnswers.h"
#include "RequestDecoder.h"

#include <varnquery/TileStore.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnquery::server {

struct Dataset {
    std::string name;
    std::string directory;
};

struct Answer {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
};

class Service {
public:
    // Touches no file. Tile problems go to standard error, once each.
    Service(std::vector<Dataset> datasets, std::size_t budget_bytes, Limits limits);

    // Every route but csv and metrics.
    [[nodiscard]] Answer answer(const Request& request);

    // A csv request's answer, the batch tool's output for the body, made a
    // piece at a time as the caller asks for it; null, with `error` set, for
    // an unknown dataset. The body must outlive it.
    class CsvAnswers;
    [[nodiscard]] std::unique_ptr<CsvAnswers> start_csv(const Request& request, Answer& error);

    [[nodiscard]] const Limits& limits() const { return limits_; }
    [[nodiscard]] const std::vector<Dataset>& datasets() const { return datasets_; }
    [[nodiscard]] TileStore::Statistics statistics() const { return store_.statistics(); }

private:
    // The index of each named dataset; false with the message for an unknown one.
    bool indices_of(const std::vector<std::string>& names, std::vector<std::size_t>& indices,
                    std::string& error) const;
    // Each point from the first of the request's datasets (the server's
    // first when it names none) that has an elevation for it: values[i]
    // (NaN for none) and the dataset that answered it, or the last asked.
    bool look_up(const Request& request, std::vector<double>& values,
                 std::vector<std::size_t>& answered_by, std::string& error);
    Answer elevations(const Request& request);
    Answer google(const Request& request);
    Answer lookup(const Request& request);
    Answer dataset_list() const;

    std::vector<Dataset> datasets_;
    Limits limits_;
    TileStore store_;
};

class Service::CsvAnswers {
public:
    CsvAnswers(TileStore& store, Interpolation interpolation, std::size_t dataset,
               std::string_view body);
    // The next piece of the output; false when there is no more.
    [[nodiscard]] bool next(std::string_view& piece);
    // Lines that held no point (the batch tool's "Error: Line N ..."
    // messages): how many so far, and the first one's message.
    [[nodiscard]] std::uint64_t line_errors() const { return line_errors_; }
    [[nodiscard]] const std::string& first_line_error() const { return first_line_error_; }

private:
    lines::ChunkAnswerer answerer_;
    lines::ChunkAnswers answers_;
    lines::Chunk chunk_;
    std::string_view rest_;
    bool header_possible_ = true;
    bool first_ = true;
    std::uint64_t lines_before_ = 0;
    std::uint64_t line_errors_ = 0;
    std::string first_line_error_;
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

// Tiles in a directory, in any form the store reads (N45/ folders too).
[[nodiscard]] std::size_t count_tiles(const std::string& directory);

} // namespace varnquery::server
