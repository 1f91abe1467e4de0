/*
 * Turns parsed elevation requests into an HTTP status and a JSON body, or into a stream for CSV.
 * The JSON point answers go through look_up, which resolves dataset names to indices, checks that
 * the wanted heights can be given, and hands the points from dataset to dataset until they are
 * answered. A dataset's index in datasets_ is also its index in store_, geoids_, vertical_datums_
 * and the listings, so these must keep one order. The dataset list is cached under
 * listings_mutex_, apart from the point lookups.
 */
#include "Service.h"

#include "GoogleShape.h"
#include "Utf8.h"

#include <varnquery/Dataset.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>

namespace varnquery::server {

namespace {

// Marks a point without an elevation between lookup and output. It is tested with std::isnan, as
// NaN compares unequal even to itself, and append_elevation puts the request's own no-data form in
// its place.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A JSON string. A byte that is no UTF-8 is written as the text \xFF, so
// that whatever a message quotes, the body is valid JSON.
void append_escaped(std::string& out, std::string_view text)
{
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (static_cast<unsigned char>(c) >= 0x80) {
            // The length in bytes of the character that starts here, or 0 if the bytes are no
            // UTF-8. A bad byte is passed over singly, so that a good character right after it is
            // still kept.
            const std::size_t length = utf8_character(text, at);
            if (length == 0) {
                // A JSON reader turns two backslashes into one, so this one goes ahead of the
                // escape to leave the text \xFF after parsing.
                out += '\\';
                append_byte_escape(out, c);
                ++at;
            } else {
                out += text.substr(at, length);
                at += length;
            }
            continue;
        }
        ++at;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                constexpr char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[(c >> 4) & 0xF];
                out += hex[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// Writes a found elevation as a number and NaN in the form the request chose. The NaN test must
// come first, because append_json_number takes finite values.
void append_elevation(std::string& out, double elevation, const NoDataValue& nodata)
{
    if (!std::isnan(elevation)) {
        append_json_number(out, elevation);
        return;
    }
    switch (nodata.kind) {
    case NoDataValue::Kind::null:
        out += "null";
        break;
    case NoDataValue::Kind::nan:
        out += "NaN"; // as the peer services (and Python's json) write it
        break;
    case NoDataValue::Kind::integer:
        out += std::to_string(nodata.value);
        break;
    }
}

// A tile that could not be read for want of resources (descriptors,
// memory) has an elevation all the same: "no data" would be a wrong answer.
bool lacks_resources(const std::vector<MetProblem>& met)
{
    // One such problem is enough to fail the whole lookup, however many points were answered.
    return std::any_of(met.begin(), met.end(), [](const MetProblem& problem) {
        return problem.problem.kind == TileProblem::Kind::unavailable;
    });
}

// What the library tells of a directory; a directory that is no one
// dataset is left to the store, which warns of its tiles as it meets them.
DatasetDescription description_of(const Dataset& dataset)
{
    try {
        return describe_dataset(dataset.directory);
    } catch (const DatasetError&) {
        DatasetDescription unknown;
        unknown.kind = TileKind::geotiff; // no default grid
        return unknown;
    }
}

// Shared by unavailable() and look_up, so that the Google answer, which builds its own error body,
// carries the same words.
constexpr char out_of_resources[] = "The server is out of resources; try again shortly.";

Answer unavailable()
{
    return {503, "application/json", error_body("UNAVAILABLE", out_of_resources)};
}

} // namespace

// Both texts are escaped, so a message may quote a dataset name from the request as it came.
std::string error_body(std::string_view status, std::string_view message)
{
    std::string body = "{\"status\":";
    append_escaped(body, status);
    body += ",\"error\":";
    append_escaped(body, message);
    body += "}";
    return body;
}

std::string json_string(std::string_view text)
{
    std::string out;
    append_escaped(out, text);
    return out;
}

// Gives a single elevation in the same form as in the JSON bodies, with the same treatment of no
// data.
std::string elevation_text(double elevation, const NoDataValue& nodata)
{
    std::string out;
    append_elevation(out, elevation, nodata);
    return out;
}

// Appends the shortest text that reads back as the same double. A whole number gets ".0" to stay
// recognisable as floating point: 12 becomes 12.0, while 1e+30 has its e and is left alone. The
// value must be finite.
void append_json_number(std::string& out, double value)
{
    char text[64];
    // Two bytes are held back for the ".0" below. The shortest form of a double is far below the
    // remaining 62, so the conversion has room and its error code needs no look.
    char* end = std::to_chars(text, text + sizeof text - 2, value).ptr;
    if (std::find_if(text, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
        *end++ = '.';
        *end++ = '0';
    }
    out.append(text, end);
}

std::string json_number(double value)
{
    std::string out;
    append_json_number(out, value);
    return out;
}

// The store is built from datasets_, not from the parameter, which has been moved from by then.
// Members are initialised in the order of their declaration, so datasets_ must stay declared ahead
// of store_.
Service::Service(std::vector<Dataset> datasets, std::size_t budget_bytes, Limits limits,
                 std::chrono::milliseconds recheck)
    : datasets_(std::move(datasets)), limits_(limits), store_([this, budget_bytes, recheck] {
          std::vector<std::string> directories;
          for (const Dataset& dataset : datasets_) {
              directories.push_back(dataset.directory);
          }
          TileStore::Settings settings;
          settings.budget_bytes = budget_bytes;
          settings.recheck_interval = recheck;
          return TileStore(directories, settings);
      }()),
      recheck_(recheck)
{
    // Filled in the order of datasets_, so that one index serves all. The vertical datum is taken
    // once, at start, and listings() goes on reporting that one.
    for (const Dataset& dataset : datasets_) {
        const DatasetDescription description = description_of(dataset);
        vertical_datums_.push_back(description.vertical_datum);
        geoids_.push_back(
            std::make_unique<DatasetGeoid>(datum_of(description.kind), dataset.geoid_file));
    }
}

// Empties the store and marks the cached dataset list as stale. The flag alone would not do: a
// thread in the middle of making a list sets it anew when done, so drops_ is counted up too, which
// lets that thread notice.
void Service::drop_tiles()
{
    store_.drop_tiles();
    const std::lock_guard<std::mutex> lock(listings_mutex_);
    listings_stale_ = true;
    ++drops_;
}

// Describes the directories afresh, one entry for each dataset in the order of datasets_. A
// DatasetError becomes the entry's problem text, so one bad directory does not spoil the list. It
// reads directories, and dataset_list therefore calls it without holding the lock.
std::vector<Service::Listing> Service::listings() const
{
    std::vector<Listing> told;
    for (std::size_t i = 0; i < datasets_.size(); ++i) {
        const std::string& directory = datasets_[i].directory;
        const TileKind read_as = store_.kind(i);
        Listing listing;
        try {
            listing.description = describe_dataset(directory);
        } catch (const DatasetError& failure) {
            // Tiles of another kind came in while the server ran.
            listing.problem = failure.what();
        }
        // A listing error goes first, because a kind or count from an incomplete listing proves
        // nothing. An empty directory is no mismatch either, hence the test of tile_count.
        if (!listing.description.listing_error.empty()) {
            listing.problem = listing.description.listing_error;
        } else if (listing.problem.empty() && listing.description.kind != read_as &&
                   listing.description.tile_count > 0) {
            // The store told the kind at start, from a directory of no tiles.
            listing.problem = directory + " holds " + listing.description.kind_name +
                              " tiles, which this server reads only once it is started again";
        }
        // The entry tells how the store reads the tiles, not what the directory holds now. This
        // must follow the message above, which needs the kind_name found in the directory.
        listing.description.kind = read_as;
        listing.description.kind_name = kind_name(read_as);
        listing.description.vertical_datum = vertical_datums_[i];
        told.push_back(std::move(listing));
    }
    return told;
}

// Appends the index of each name, in the order asked for, which is the order look_up tries them
// in. Matching is exact, and the first dataset of that name wins. An empty list of names succeeds
// and adds nothing.
bool Service::indices_of(const std::vector<std::string>& names, std::vector<std::size_t>& indices,
                         std::string& error) const
{
    for (const std::string& name : names) {
        std::size_t index = 0;
        while (index < datasets_.size() && datasets_[index].name != name) {
            ++index;
        }
        if (index == datasets_.size()) {
            std::string known;
            for (const Dataset& dataset : datasets_) {
                known += (known.empty() ? "" : ", ") + dataset.name;
            }
            error = "Unknown dataset '" + name + "'; this server has " + known + ".";
            return false;
        }
        indices.push_back(index);
    }
    return true;
}

// Tells before any lookup whether ellipsoid heights can be given, so that a missing grid is
// answered as a bad request. Geoid heights need no grid and pass at once.
bool Service::grids_of(const std::vector<std::size_t>& indices, Heights heights,
                       std::string& error) const
{
    if (heights == Heights::geoid) {
        return true;
    }
    for (const std::size_t index : indices) {
        try {
            // Called for its exception alone; the grid itself is fetched again where it is used.
            static_cast<void>(geoids_[index]->grid());
        } catch (const GeoidError& failure) {
            // The request asks for what this dataset cannot give: asking
            // again will not help, asking for geoid heights will.
            error = "Dataset " + datasets_[index].name + ": " + failure.what() + ".";
            return false;
        }
    }
    return true;
}

// Looks up count points in one dataset. The three arrays must hold count entries each, and the
// problems met with tiles are gathered in met.
void Service::heights_of(std::size_t dataset, const Request& request, const double* latitudes,
                         const double* longitudes, double* elevations, std::size_t count,
                         std::vector<MetProblem>& met)
{
    LookupOptions options;
    // A number such as the request's own no-data value could be mistaken for a real height, so NaN
    // is asked for here and replaced only when the body is written.
    options.missing = nan;
    options.interpolation = request.interpolation;
    options.dataset = dataset;
    options.problems = &met;
    get_heights(store_, *geoids_[dataset], request.heights, latitudes, longitudes, elevations,
                count, options);
}

// On success, values and answered_by hold one entry per point in the request's order, and NaN is
// left where no dataset had an elevation. On failure, status and error are set and the values are
// not to be used.
bool Service::look_up(const Request& request, std::vector<double>& values,
                      std::vector<std::size_t>& answered_by, unsigned& status, std::string& error)
{
    std::vector<std::size_t> indices;
    if (request.datasets.empty()) {
        indices.push_back(0);
    } else if (!indices_of(request.datasets, indices, error)) {
        status = 400;
        return false;
    }
    if (!grids_of(indices, request.heights, error)) {
        status = 400;
        return false;
    }
    const std::size_t count = request.points.size();
    values.assign(count, nan);
    // A point that nobody answers is thus reported under the last dataset asked.
    answered_by.assign(count, indices.back());
    std::vector<std::size_t> todo(count);
    for (std::size_t i = 0; i < count; ++i) {
        todo[i] = i;
    }
    // Each dataset in turn answers the points the ones before it could not.
    for (const std::size_t dataset : indices) {
        std::vector<double> lats;
        std::vector<double> lons;
        for (const std::size_t i : todo) {
            lats.push_back(request.points[i].latitude);
            lons.push_back(request.points[i].longitude);
        }
        std::vector<double> found(todo.size());
        std::vector<MetProblem> met;
        heights_of(dataset, request, lats.data(), lons.data(), found.data(), found.size(), met);
        // Tested before the results are used: the point would otherwise pass to the next dataset,
        // and a passing shortage would change the answer without a word.
        if (lacks_resources(met)) {
            status = 503;
            error = out_of_resources;
            return false;
        }
        std::vector<std::size_t> still;
        for (std::size_t k = 0; k < todo.size(); ++k) {
            if (std::isnan(found[k])) {
                still.push_back(todo[k]);
            } else {
                values[todo[k]] = found[k];
                answered_by[todo[k]] = dataset;
            }
        }
        todo = std::move(still);
        if (todo.empty()) {
            break;
        }
    }
    return true;
}

// Wraps the lookup for the answers that share error_body's shape; google() calls the other
// overload to word its own errors. failed is set only when this returns false.
bool Service::look_up(const Request& request, std::vector<double>& values,
                      std::vector<std::size_t>& answered_by, Answer& failed)
{
    unsigned status = 200;
    std::string error;
    if (look_up(request, values, answered_by, status, error)) {
        return true;
    }
    failed = status == 503
                 ? unavailable()
                 : Answer{status, "application/json", error_body("INVALID_REQUEST", error)};
    return false;
}

Answer Service::elevations(const Request& request)
{
    std::vector<double> values;
    std::vector<std::size_t> answered_by;
    Answer failed;
    if (!look_up(request, values, answered_by, failed)) {
        return failed;
    }
    const std::size_t count = request.points.size();
    std::string body = "{\"results\":[";
    // A rough guess at the size of an entry, to spare regrowth; a longer body still fits, as the
    // string grows.
    body.reserve(count * 80 + 32);
    for (std::size_t i = 0; i < count; ++i) {
        body += i == 0 ? "{\"dataset\":" : ",{\"dataset\":";
        append_escaped(body, datasets_[answered_by[i]].name);
        body += ",\"elevation\":";
        append_elevation(body, values[i], request.nodata);
        body += ",\"location\":{\"lat\":";
        append_json_number(body, request.points[i].latitude);
        body += ",\"lng\":";
        append_json_number(body, request.points[i].longitude);
        body += "}}";
    }
    body += "],\"status\":\"OK\"}";
    return {200, "application/json", std::move(body)};
}

Answer Service::google(const Request& request)
{
    unsigned status = 200;
    std::string error;
    std::vector<double> values;
    std::vector<std::size_t> answered_by;
    if (!look_up(request, values, answered_by, status, error)) {
        // Google's words: UNKNOWN_ERROR for a failure that may pass on a retry.
        return {status, "application/json",
                google_error(status == 503 ? "UNKNOWN_ERROR" : "INVALID_REQUEST", error)};
    }
    // The spacing of the tile that answered each point, asked once a tile.
    std::map<std::pair<std::size_t, int>, SampleSpacing> spacings;
    std::vector<GoogleResult> results(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Point& point = request.points[i];
        double resolution = nan;
        if (!std::isnan(values[i])) {
            // The dataset is part of the key because two datasets may cover the same tile with
            // different spacings.
            const std::pair<std::size_t, int> tile{answered_by[i],
                                                   tile_key(point.latitude, point.longitude)};
            auto found = spacings.find(tile);
            if (found == spacings.end()) {
                found = spacings
                            .emplace(tile, store_.sample_spacing(point.latitude, point.longitude,
                                                                 answered_by[i]))
                            .first;
            }
            // Worked out for each point, as it depends on the point's own latitude; only the
            // spacing is shared within a tile.
            resolution =
                resolution_metres(point.latitude, found->second.latitude, found->second.longitude);
        }
        results[i] = {point, values[i], resolution};
    }
    return {200, "application/json", google_answer(results, request.nodata)};
}

Answer Service::lookup(const Request& request)
{
    std::vector<double> values;
    std::vector<std::size_t> answered_by;
    Answer failed;
    if (!look_up(request, values, answered_by, failed)) {
        return failed;
    }
    std::string body = "{\"results\":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        body += i == 0 ? "{\"latitude\":" : ",{\"latitude\":";
        append_json_number(body, request.points[i].latitude);
        body += ",\"longitude\":";
        append_json_number(body, request.points[i].longitude);
        body += ",\"elevation\":";
        append_elevation(body, values[i], request.nodata);
        body += "}";
    }
    body += "]}";
    return {200, "application/json", std::move(body)};
}

// One thread at a time refreshes the cached list, while the others are given the previous one. The
// lock is held just to claim the work and to store the result, so slow directory reads block
// neither other callers nor drop_tiles.
Answer Service::dataset_list()
{
    std::vector<Listing> told;
    bool make = false;
    std::uint64_t drops = 0;
    const auto now = std::chrono::steady_clock::now();
    {
        const std::lock_guard<std::mutex> lock(listings_mutex_);
        const bool due = listings_stale_ || now - listed_at_ >= recheck_;
        if (due && !listing_made_) {
            make = listing_made_ = true;
            // Remembered at the claim, to be compared once the list is made. If it was 4 here and
            // drop_tiles has raised it to 5 since, the list may predate the drop and stays stale.
            drops = drops_;
        } else if (!listings_.empty()) {
            told = listings_; // the last one, while another thread makes the next
        }
    }
    // A caller that finds no earlier list while the first is still being made builds one for
    // itself, and leaves the cache to the thread that claimed it.
    if (make || told.empty()) {
        try {
            told = listings();
        } catch (...) {
            if (make) {
                const std::lock_guard<std::mutex> lock(listings_mutex_);
                // The claim must be given back before the exception goes on, or no later call
                // could refresh the list.
                listing_made_ = false;
            }
            throw;
        }
    }
    if (make) {
        const std::lock_guard<std::mutex> lock(listings_mutex_);
        listings_ = told;
        // The time from before the directories were read, so the list's age counts from the oldest
        // it can be.
        listed_at_ = now;
        listings_stale_ = drops != drops_; // tiles dropped meanwhile: made again when next asked
        listing_made_ = false;
    }
    std::string body = "{\"results\":[";
    for (std::size_t i = 0; i < datasets_.size(); ++i) {
        const DatasetDescription& description = told[i].description;
        const bool known = told[i].problem.empty();
        body += i == 0 ? "{\"name\":" : ",{\"name\":";
        append_escaped(body, datasets_[i].name);
        body += ",\"kind\":";
        append_escaped(body, kind_id(description.kind));
        body += ",\"kind_name\":";
        append_escaped(body, description.kind_name);
        body += ",\"spacing_arcsec\":";
        // A spacing of zero stands for none known and is written as null, as it is for a dataset
        // with a problem.
        if (known && description.spacing_arcsec > 0) {
            append_json_number(body, description.spacing_arcsec);
        } else {
            body += "null";
        }
        body += ",\"vertical_datum\":";
        append_escaped(body, description.vertical_datum);
        body += ",\"tiles\":";
        body += known ? std::to_string(description.tile_count) : "null";
        if (!known) {
            body += ",\"error\":";
            append_escaped(body, told[i].problem);
        }
        body += "}";
    }
    body += "],\"status\":\"OK\"}";
    return {200, "application/json", std::move(body)};
}

// Returns the stream, or null with error filled in. The request must name at least one dataset,
// since front() has no default as look_up has. Only the first one answers the rows, though all
// names are checked. The stream gets a null grid for geoid heights, and grids_of has already found
// the grid to load where one is needed.
std::unique_ptr<CsvStream> Service::start_csv(const Request& request, Answer& error)
{
    std::vector<std::size_t> indices;
    std::string unknown;
    if (!indices_of(request.datasets, indices, unknown) ||
        !grids_of(indices, request.heights, unknown)) {
        error = {400, "application/json", error_body("INVALID_REQUEST", unknown)};
        return nullptr;
    }
    const std::size_t dataset = indices.front();
    return std::make_unique<CsvStream>(
        store_, request.interpolation, dataset,
        request.heights == Heights::ellipsoid ? geoids_[dataset]->grid() : nullptr);
}

} // namespace varnquery::server
