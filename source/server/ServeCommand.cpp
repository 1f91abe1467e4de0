/*
 * Runs the varnquery-serve command: it turns the command line into Options, checks the tile
 * directories, builds the Service and serves over HTTP until the server stops. run_serve() sets
 * the order, and parse_options() fills the one Options object that the later steps read. A mistake
 * in the command line or an unreadable directory ends the program before the server is made. The
 * helpers print their own errors, so run_serve() only passes on an exit status.
 */
#include "ServeCommand.h"

#include "HttpServer.h"
#include "Service.h"

#include "OptionReader.h"
#include "ResourceOptions.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>

namespace varnquery::server {

namespace {

// Printed whole for --help and after each usage error. The defaults here are plain text: when one
// changes in the settings, such as the 5000 ms of `recheck`, it has to be changed here too.
const char usage_text[] =
    "Usage: varnquery-serve [options] NAME=DIR [NAME=DIR...]\n"
    "       varnquery-serve [options] DIR\n"
    "Serves terrain elevations over HTTP from directories of tiles, one kind a\n"
    "directory: SRTM HGT (1 or 3 arc-seconds), Copernicus DEM GLO-30 or GLO-90,\n"
    "or GeoTIFF; a bare DIR is the dataset srtm30m.\n"
    "Options:\n"
    "  --listen ADDRESS:PORT  where to listen (default 127.0.0.1:5000)\n"
    "  --threads N            threads that answer requests (default: one per core)\n"
    "  --memory MIB           memory for cached tiles, all datasets together (default 1024)\n"
    "  --max-locations N      points one request may ask for (default 10000)\n"
    "  --max-body BYTES       the largest request body (default 8388608)\n"
    "  --max-connections N    connections served at once; more wait (default 1024)\n"
    "  --max-body-memory MIB  memory for request bodies in flight, all together\n"
    "                         (default 64)\n"
    "  --header-timeout S     seconds a request's headers may take (default 10)\n"
    "  --body-timeout S       seconds a request's body may take, and one more for\n"
    "                         every --body-rate bytes it brings (default 5)\n"
    "  --body-rate BYTES      the least rate of a body, bytes a second (default 500)\n"
    "  --idle-timeout S       seconds an idle connection is kept open (default 60)\n"
    "  --recheck S            seconds between looks at a tile's files for a change\n"
    "                         (default 5)\n"
    "  --drain-timeout S      seconds requests in flight may take after SIGTERM\n"
    "                         (default 30)\n"
    "  --geoid NAME=FILE      the .gtx geoid grid for ellipsoidal heights over the\n"
    "                         dataset NAME (default for SRTM: Debian's EGM96 grid)\n"
    "  --cors-origin ORIGIN   allow pages from ORIGIN (or *) to call the API\n"
    "  --access-log           one line per request on standard error\n"
    "  --metrics on|off       serve GET /metrics for Prometheus (default on)\n"
    "  --help                 show this text and exit\n"
    "  --version              show the version and exit\n";

int usage_error(const std::string& message)
{
    std::cerr << "Error: " << message << std::endl << usage_text << std::flush;
    return 1;
}

// "127.0.0.1:5000", "[::1]:8080", "0.0.0.0:80"; "localhost" for 127.0.0.1.
bool parse_listen(std::string_view text, std::string& address, unsigned short& port)
{
    // The last colon ends the host, since an IPv6 address has colons of its own. "[::1]:8080"
    // splits at 5 into "[::1]" and "8080", and the brackets then come off; "::1:8080" leaves the
    // host "::1", which is refused below. The outputs are written only on success.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    std::string_view host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return false; // IPv6 without brackets
    }
    const std::string_view digits = text.substr(colon + 1);
    unsigned value = 0;
    for (const char c : digits) {
        // Testing the range at each digit keeps `value` from overflowing, however many digits
        // come: it is at most 65535 before a step, so at most 655359 after it. "65536" fails at
        // its last digit. Port 0 passes.
        if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 65535) {
            return false;
        }
    }
    // The loop lets an empty port through, as in "localhost:", so it is caught here.
    if (digits.empty()) {
        return false;
    }
    address = host == "localhost" ? "127.0.0.1" : std::string(host);
    port = static_cast<unsigned short>(value);
    return true;
}

struct Options {
    std::vector<Dataset> datasets;
    // --geoid NAME=FILE, in the order given; given to datasets once all are known.
    std::vector<std::pair<std::string, std::string>> geoids;
    ServerSettings server;
    std::size_t budget_bytes = TileStore::default_budget_bytes;
    Limits limits;
    std::chrono::milliseconds recheck{5000};
};

// 1 on a usage error, 0 for --help or --version, -1 to go on.
int parse_options(int argc, const char* const argv[], Options& options)
{
    OptionReader arguments(argc, argv);
    // Speaks of the argument being read at the time of the call. "--max-locations=0" gives
    // "--max-locations needs a number of at least 1, not '0'."; with the value missing, the
    // sentence ends after what is needed.
    const auto needs = [&arguments](const std::string& what) {
        return usage_error(
            std::string(arguments.current().substr(0, arguments.current().find('='))) + " needs " +
            what +
            (arguments.missing() ? std::string(".")
                                 : ", not '" + std::string(arguments.value()) + "'."));
    };
    while (arguments.next()) {
        // Takes effect as soon as it is reached: a mistake before it is reported first, and what
        // follows it is not read.
        if (arguments.is("--help") || arguments.is("--version")) {
            std::cout << (arguments.is("--help") ? std::string(usage_text)
                                                 : "varnquery-serve " VARNQUERY_VERSION "\n")
                      << std::flush;
            // The text was flushed above, so a failed write, to a full disk for instance, shows
            // here and makes the exit status 1.
            if (!std::cout) {
                std::cerr << "Error: Failed to write to standard output." << std::endl;
                return 1;
            }
            return 0;
        }
        if (arguments.takes("--listen")) {
            if (arguments.missing() ||
                !parse_listen(arguments.value(), options.server.address, options.server.port)) {
                return needs("ADDRESS:PORT");
            }
        } else if (arguments.takes("--threads")) {
            // An empty text means success. Otherwise it is the whole message, so it goes to
            // usage_error() and not through needs().
            const std::string error = read_threads_option(arguments, options.server.threads);
            if (!error.empty()) {
                return usage_error(error);
            }
        } else if (arguments.takes("--memory")) {
            const std::string error = read_memory_option(arguments, options.budget_bytes);
            if (!error.empty()) {
                return usage_error(error);
            }
        } else if (arguments.takes("--max-locations")) {
            if (arguments.missing() || !arguments.number(options.limits.max_locations) ||
                options.limits.max_locations < 1) {
                return needs("a number of at least 1");
            }
        } else if (arguments.takes("--max-body")) {
            if (arguments.missing() || !arguments.number(options.server.max_body) ||
                options.server.max_body < 1) {
                return needs("a number of bytes of at least 1");
            }
        } else if (arguments.takes("--max-connections")) {
            if (arguments.missing() || !arguments.number(options.server.max_connections) ||
                options.server.max_connections < 1) {
                return needs("a number of at least 1");
            }
        } else if (arguments.takes("--max-body-memory")) {
            std::size_t mib = 0;
            // Dividing the largest size_t tests the product before it is made, so mib * mebibyte
            // below cannot wrap round to a small budget.
            if (arguments.missing() || !arguments.number(mib) || mib < 1 ||
                mib > static_cast<std::size_t>(-1) / mebibyte) {
                return needs("a number of MiB of at least 1");
            }
            options.server.body_budget = mib * mebibyte;
        } else if (arguments.takes("--header-timeout") || arguments.takes("--idle-timeout") ||
                   arguments.takes("--body-timeout") || arguments.takes("--recheck") ||
                   arguments.takes("--drain-timeout")) {
            unsigned seconds = 0;
            if (arguments.missing() || !arguments.number(seconds) || seconds < 1 ||
                seconds > 3600) {
                return needs("a number of seconds from 1 to 3600");
            }
            const std::string_view name =
                arguments.current().substr(0, arguments.current().find('='));
            // The nested conditional picks the setting to assign to. Its last arm takes whatever
            // name was not tested before, so an option added to the condition above needs an arm
            // of its own, or it would set the idle timeout. --recheck stands apart because it goes
            // to the Service, not to the server's settings.
            if (name == "--recheck") {
                options.recheck = std::chrono::seconds(seconds);
            } else {
                (name == "--header-timeout"  ? options.server.header_timeout
                 : name == "--body-timeout"  ? options.server.body_timeout
                 : name == "--drain-timeout" ? options.server.drain_timeout
                                             : options.server.idle_timeout) =
                    std::chrono::seconds(seconds);
            }
        } else if (arguments.takes("--body-rate")) {
            if (arguments.missing() || !arguments.number(options.server.body_rate) ||
                options.server.body_rate < 1) {
                return needs("a number of bytes of at least 1");
            }
        } else if (arguments.takes("--cors-origin")) {
            // The origin is meant for a header field, where a CR or LF would end the line and
            // begin another field.
            const std::string_view origin = arguments.value();
            if (arguments.missing() || origin.empty() ||
                origin.find_first_of("\r\n") != std::string_view::npos) {
                return needs("an origin such as https://example.org or *");
            }
            options.server.cors_origin = std::string(origin);
        } else if (arguments.takes("--geoid")) {
            const std::string_view value = arguments.value();
            // Only the first '=' splits, so the file name may hold more of them. An empty file is
            // refused here; an empty name is refused after the loop, because no dataset has one.
            const std::size_t equals = value.find('=');
            if (arguments.missing() || equals == std::string_view::npos ||
                equals + 1 == value.size()) {
                return needs("NAME=FILE, a dataset and its geoid grid");
            }
            options.geoids.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else if (arguments.is("--access-log")) {
            options.server.access_log = true;
        } else if (arguments.takes("--metrics")) {
            if (arguments.missing() || (arguments.value() != "on" && arguments.value() != "off")) {
                return needs("on or off");
            }
            options.server.metrics = arguments.value() == "on";
        } else if (arguments.is_option()) {
            // Tested after the known options, so whatever still looks like an option here is
            // unknown, and the rest are operands.
            return usage_error("unknown option '" + std::string(arguments.current()) + "'.");
        } else {
            // NAME=DIR, or a bare DIR (holding no '=') for srtm30m.
            const std::string_view operand = arguments.current();
            // The first '=' splits here too: "alps=/data/x=y" is the dataset alps in /data/x=y. A
            // directory whose own path holds '=' therefore needs a name in front.
            const std::size_t equals = operand.find('=');
            Dataset dataset;
            if (equals == std::string_view::npos) {
                dataset = {"srtm30m", std::string(operand), {}};
            } else if (is_dataset_name(operand.substr(0, equals))) {
                dataset = {std::string(operand.substr(0, equals)),
                           std::string(operand.substr(equals + 1)),
                           {}};
            } else {
                return usage_error("'" + std::string(operand.substr(0, equals)) +
                                   "' is no dataset name: use 1 to 64 letters, digits, - and _.");
            }
            if (dataset.directory.empty()) {
                return usage_error("the tile directory of " + dataset.name + " must not be empty.");
            }
            // Names must differ, as --geoid finds a dataset by its name. Two bare directories
            // clash as well, both being srtm30m.
            for (const Dataset& other : options.datasets) {
                if (other.name == dataset.name) {
                    return usage_error("two datasets are named " + dataset.name + ".");
                }
            }
            if (options.datasets.size() == TileStore::max_datasets) {
                return usage_error("more than " + std::to_string(TileStore::max_datasets) +
                                   " datasets.");
            }
            options.datasets.push_back(std::move(dataset));
        }
    }
    if (options.datasets.empty()) {
        return usage_error("no tile directory given.");
    }
    for (const auto& geoid : options.geoids) {
        const std::string& name = geoid.first;
        const auto dataset = std::find_if(options.datasets.begin(), options.datasets.end(),
                                          [&name](const Dataset& d) { return d.name == name; });
        if (dataset == options.datasets.end()) {
            return usage_error("--geoid names '" + name + "', which is no dataset given.");
        }
        // Datasets start with an empty geoid_file, and an empty FILE was refused above, so text
        // here means an earlier --geoid for the same name.
        if (!dataset->geoid_file.empty()) {
            return usage_error("--geoid names " + name + " twice.");
        }
        dataset->geoid_file = geoid.second;
    }
    return -1;
}

// A tile directory that is not there, or cannot be listed, is a mistake to
// tell at start, not a dataset without tiles.
bool directories_readable(const std::vector<Dataset>& datasets)
{
    // Opening the listing is the whole test: given an error_code, the constructor reports a
    // failure there instead of throwing, and an empty directory passes. The first failure ends the
    // check, so only one is reported.
    for (const Dataset& dataset : datasets) {
        std::error_code error;
        const std::filesystem::directory_iterator listing(
            std::filesystem::u8path(dataset.directory), error);
        if (error) {
            std::cerr << "Error: cannot read the tile directory " << dataset.directory << " of "
                      << dataset.name << ": " << error.message() << "." << std::endl;
            return false;
        }
    }
    return true;
}

// Every connection takes a descriptor, and so may a tile file being read:
// the soft limit goes up to the hard one, and a warning tells when that is
// still too few.
void raise_descriptor_limit(std::size_t max_connections, unsigned threads)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    // A process may raise its soft limit up to the hard one without privileges. If that fails the
    // limit is read again, because `limit` has already been changed and the test below must see
    // the one in force.
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            ::getrlimit(RLIMIT_NOFILE, &limit);
        }
    }
    // The connections, a tile file per thread, and a few of the server's own.
    const std::size_t needed = max_connections + threads + 32;
    // With the default 1024 connections and 8 threads, `needed` is 1024 + 8 + 32 = 1064, so a hard
    // limit of 1024 brings the warning. The server starts all the same.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        std::cerr << "Warning: only " << limit.rlim_cur << " file descriptors; --max-connections "
                  << max_connections << " needs " << needed
                  << ". Past the limit, new connections get 503." << std::endl;
    }
}

} // namespace

int run_serve(int argc, const char* const argv[])
{
    Options options;
    // Set before parsing, so that --threads can replace it.
    options.server.threads = default_threads();
    const int parsed = parse_options(argc, argv, options);
    if (parsed >= 0) {
        return parsed;
    }
    if (!directories_readable(options.datasets)) {
        return 1;
    }
    // A client that goes away mid-answer is a write error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // Raised before the server exists, so that its sockets are opened under the new limit.
    raise_descriptor_limit(options.server.max_connections, options.server.threads);
    try {
        // Held by pointer so that the Service can be built in the inner try and live on after it.
        // A GeoidError is told there as a plain error about the grid; other exceptions from the
        // constructor reach the outer handler as unexpected.
        std::unique_ptr<Service> made;
        try {
            made = std::make_unique<Service>(options.datasets, options.budget_bytes, options.limits,
                                             options.recheck);
        } catch (const GeoidError& error) {
            std::cerr << "Error: " << error.what() << '.' << std::endl;
            return 1;
        }
        Service& service = *made;
        // Declared after `made`, so it is destroyed first and the Service outlives the server that
        // was given it.
        HttpServer server(service, options.server);
        std::string error;
        if (!server.listen(error)) {
            // parse_listen() took the brackets off an IPv6 address; they come back here, so that
            // ::1 is shown as [::1] and the port's colon stands apart.
            const std::string shown = options.server.address.find(':') != std::string::npos
                                          ? "[" + options.server.address + "]"
                                          : options.server.address;
            std::cerr << "Error: cannot listen on " << shown << ":" << options.server.port << ": "
                      << error << "." << std::endl;
            return 1;
        }
        const std::string host = options.server.address.find(':') != std::string::npos
                                     ? "[" + options.server.address + "]"
                                     : options.server.address;
        std::string names;
        for (const Dataset& dataset : options.datasets) {
            names += (names.empty() ? "" : ", ") + dataset.name;
        }
        // The port is asked of the server, since the one given may be 0, which leaves the choice
        // to the system. The line comes only once listening has succeeded, and std::endl flushes
        // it at once for a process waiting to read it.
        std::cout << "Listening on http://" << host << ":" << server.port()
                  << "/ (datasets: " << names << ")" << std::endl;
        server.run();
    } catch (const std::exception& failure) {
        std::cerr << "An unexpected error occurred: " << failure.what() << std::endl;
        return 1;
    }
    return 0;
}

} // namespace varnquery::server
