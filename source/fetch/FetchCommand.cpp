/*
 * Runs the command from its arguments to its exit status. Options become boxes and point files,
 * these become needed cells, and a cell becomes a TileJob unless its tile is on disk or known to
 * be absent. The jobs are then either sized and printed or downloaded, and after a download the
 * index of absent cells is updated. Results are matched to jobs by position, so the job list must
 * not be reordered in between. The status is 2 when the arguments, an input file or the directory
 * cannot be used, 1 when something failed later, and 0 otherwise.
 */
#include "FetchCommand.h"

#include "../common/OptionReader.h"

#include "AbsentIndex.h"
#include "Dataset.h"
#include "NeededCells.h"
#include "PointFiles.h"
#include "Report.h"
#include "TileCheck.h"
#include "TileFormat.h"
#include "Transfers.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace varnquery::fetch {
namespace {

const char usage_text[] =
    "Usage: varnquery-fetch [options] DIR WHAT...\n"
    "Downloads into DIR the tiles that WHAT needs and DIR does not hold yet.\n"
    "WHAT, any number of them:\n"
    "  --bbox SOUTH,WEST,NORTH,EAST  the cells of a box (WEST > EAST crosses 180)\n"
    "  --points FILE                 the points of a file varnquery-batch reads\n"
    "  --gpx FILE                    the trkpt, rtept and wpt points of a GPX file\n"
    "Options:\n"
    "  --dataset NAME          srtm1 (the default), glo30 or glo90\n"
    "  --url TEMPLATE          a mirror: {name} N45E007, {lat} N45, {lon} E007,\n"
    "                          {lat_int} 45, {lon_int} 7\n"
    "  --interpolation NAME    also the neighbours a bilinear or cubic window reaches\n"
    "  --jobs N                transfers at once (default 8)\n"
    "  --connect-timeout S     seconds to wait for a connection (default 30)\n"
    "  --stall-timeout S       seconds a body may bring no byte (default 60)\n"
    "  --list                  print the tiles that would be fetched, with sizes, and exit\n"
    "  --refresh               fetch again tiles that are there or known absent\n"
    "  --quiet                 only errors and warnings\n"
    "  --help                  show this text and exit\n"
    "  --version               show the version and exit\n";

constexpr int usage_status = 2;

// Returns the status as well as printing, so that a caller can report and leave in one statement.
// The usage text goes to the error stream here, but to standard output for --help.
int usage_error(const std::string& message)
{
    std::cerr << "Error: " << message << std::endl << usage_text << std::flush;
    return usage_status;
}

// A file named on the command line, kept in the order given. It is opened only after all arguments
// have been parsed, so a bad option is reported before any file is read.
struct Source {
    enum class Kind { points, gpx };
    Kind kind;
    std::string path;
};

struct Options {
    std::string directory;
    std::vector<Box> boxes;
    std::vector<Source> files;
    Dataset dataset = Dataset::srtm1;
    // Empty until --url is given; parse_options fills in the dataset's own template before it
    // returns -1.
    std::string url_template;
    Interpolation interpolation = Interpolation::nearest;
    TransferSettings transfers;
    bool list = false;
    bool refresh = false;
    bool quiet = false;
};

// A whole number of seconds from 1 to a day.
bool seconds_value(const OptionReader& arguments, long& seconds)
{
    // The number is read first, so the range is tested only on a value that was really parsed. A
    // day is 24 * 3600 = 86400 seconds.
    return arguments.number(seconds) && seconds >= 1 && seconds <= 86400;
}

// usage_status on a usage error, 0 for --help or --version (answered), -1 to go on.
int parse_options(int argc, const char* const argv[], Options& options)
{
    // Kept apart from options.directory because an empty argument also counts as a directory
    // given: a second one is then still refused, and the empty one is refused after the loop.
    bool have_directory = false;
    OptionReader arguments(argc, argv);
    while (arguments.next()) {
        // For "--jobs=4" this is "--jobs"; with no '=' find returns npos and substr keeps the
        // whole argument. The branches below choose by this name, and the messages quote it.
        const std::string name(arguments.current().substr(0, arguments.current().find('=')));
        if (arguments.is("--help")) {
            std::cout << usage_text << std::flush;
            return 0;
        }
        if (arguments.is("--version")) {
            std::cout << "varnquery-fetch " VARNQUERY_VERSION "\n" << std::flush;
            return 0;
        }
        if (arguments.is("--list")) {
            options.list = true;
        } else if (arguments.is("--refresh")) {
            options.refresh = true;
        } else if (arguments.is("--quiet")) {
            options.quiet = true;
        } else if (arguments.takes("--bbox") || arguments.takes("--points") ||
                   arguments.takes("--gpx") || arguments.takes("--dataset") ||
                   arguments.takes("--url") || arguments.takes("--interpolation") ||
                   arguments.takes("--jobs") || arguments.takes("--connect-timeout") ||
                   arguments.takes("--stall-timeout")) {
            // The condition above lists every option that takes a value, so this one test covers
            // them all. A new option with a value must be added both there and to the chain below.
            if (arguments.missing()) {
                return usage_error(name + " needs a value.");
            }
            const std::string value(arguments.value());
            if (name == "--bbox") {
                Box box;
                const std::string problem = parse_box(value, box);
                if (!problem.empty()) {
                    return usage_error("--bbox " + value + ": " + problem + ".");
                }
                options.boxes.push_back(box);
            } else if (name == "--points" || name == "--gpx") {
                options.files.push_back(
                    {name == "--gpx" ? Source::Kind::gpx : Source::Kind::points, value});
            } else if (name == "--dataset") {
                if (!dataset_named(value, options.dataset)) {
                    return usage_error("--dataset is srtm1, glo30 or glo90, not '" + value + "'.");
                }
            } else if (name == "--url") {
                const std::string problem = url_template_error(value);
                if (!problem.empty()) {
                    return usage_error("--url " + value + ": " + problem + ".");
                }
                options.url_template = value;
            } else if (name == "--interpolation") {
                if (!interpolation_named(value, options.interpolation)) {
                    return usage_error("--interpolation is nearest, bilinear or cubic, not '" +
                                       value + "'.");
                }
            } else if (name == "--jobs") {
                int jobs = 0;
                if (!arguments.number(jobs) || jobs < 1 || jobs > 64) {
                    return usage_error("--jobs needs a number from 1 to 64, not '" + value + "'.");
                }
                options.transfers.jobs = jobs;
            } else {
                // Only the two timeouts reach this branch, since the other names are handled above
                // it. They share one range and one message, and the name picks the field to set.
                long seconds = 0;
                if (!seconds_value(arguments, seconds)) {
                    return usage_error(name + " needs a number of seconds from 1 to 86400, not '" +
                                       value + "'.");
                }
                (name == "--connect-timeout" ? options.transfers.connect_timeout_seconds
                                             : options.transfers.stall_timeout_seconds) = seconds;
            }
        } else if (arguments.is_option()) {
            // Known options have been dealt with by now, so whatever still looks like an option is
            // unknown, and what does not is taken as the directory.
            return usage_error("Unknown option " + std::string(arguments.current()) + ".");
        } else if (have_directory) {
            return usage_error("One directory only, not also " + std::string(arguments.current()) +
                               ".");
        } else {
            options.directory = std::string(arguments.current());
            have_directory = true;
        }
    }
    if (!have_directory || options.directory.empty()) {
        return usage_error("No directory given.");
    }
    if (options.boxes.empty() && options.files.empty()) {
        return usage_error("Nothing to fetch for: give --bbox, --points or --gpx.");
    }
    // Left until after the loop so that --dataset and --url may come in either order. An empty
    // template can only mean that no --url was given, as url_template_error refuses an empty one.
    if (options.url_template.empty()) {
        options.url_template = default_url_template(options.dataset);
    }
    return -1;
}

// stat follows symbolic links, so a link to a tile counts as the tile. A path that cannot be
// examined counts as not there.
bool is_regular_file(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool is_directory(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Needs one entry in sizes for each job, in the same order. Absent tiles are left out altogether,
// and a negative size means unknown: sizes of 100, -1 and one absent tile end in "Total: 2 tiles,
// 100 bytes and 1 of unknown size."
void print_list(const std::vector<TileJob>& jobs, const std::vector<TileResult>& sizes)
{
    std::int64_t total = 0;
    std::size_t listed = 0;
    std::size_t unknown = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (sizes[i].outcome == TileResult::Outcome::absent) {
            continue;
        }
        ++listed;
        std::cout << jobs[i].shown << ' ';
        if (sizes[i].bytes >= 0) {
            std::cout << sizes[i].bytes << '\n';
            total += sizes[i].bytes;
        } else {
            std::cout << "?\n";
            ++unknown;
        }
    }
    std::cout << "Total: " << listed << " tiles, " << total << " bytes";
    if (unknown > 0) {
        std::cout << " and " << unknown << " of unknown size";
    }
    std::cout << ".\n" << std::flush;
}

} // namespace

int run_fetch(int argc, const char* const argv[])
{
    Options options;
    if (const int status = parse_options(argc, argv, options); status >= 0) {
        return status;
    }
    Report report(::isatty(STDERR_FILENO) == 1, options.quiet);

    // All boxes and files feed this one object, and its cells are asked for only once everything
    // has been added.
    NeededCells needed(options.interpolation);
    for (const Box& box : options.boxes) {
        needed.add_box(box);
    }
    // Problems are gathered over all files and reported after the last one. A file that cannot be
    // read at all ends the run before that.
    std::vector<std::string> problems;
    for (const Source& file : options.files) {
        std::string error;
        const bool read = file.kind == Source::Kind::gpx
                              ? read_gpx_file(file.path, needed, problems, error)
                              : read_points_file(file.path, needed, problems, error);
        if (!read) {
            return usage_error("Cannot read " + file.path + ": " + error + ".");
        }
    }
    for (const std::string& problem : problems) {
        report.error(problem);
    }

    // --list writes nothing: a directory yet to be made holds no tile.
    if (!options.list && !is_directory(options.directory) &&
        ::mkdir(options.directory.c_str(), 0777) != 0) {
        // mkdir makes only the last folder of a path, so "a/b" fails here when "a" does not exist.
        return usage_error("Cannot make the directory " + options.directory + ": " +
                           std::strerror(errno) + ".");
    }
    AbsentIndex absent(options.directory);
    std::size_t present = 0;
    std::vector<std::string> known_absent;
    std::vector<TileJob> jobs;
    for (const detail::Cell cell : needed.cells()) {
        // With --refresh both checks are skipped, so every needed cell becomes a job, and the
        // summary gets a present count of 0 and no known absent cells.
        if (!options.refresh) {
            bool there = false;
            for (const std::string& path : reader_paths(options.dataset, options.directory, cell)) {
                there = there || is_regular_file(path);
            }
            if (there) {
                ++present;
                continue;
            }
            // Asked only after the disk: a tile that someone has put there since counts as
            // present, even if the index still lists its cell as absent.
            if (absent.contains(options.dataset, cell)) {
                known_absent.push_back(detail::tile_basename(cell));
                continue;
            }
        }
        TileJob job;
        job.name = detail::tile_basename(cell);
        job.url = tile_url(options.url_template, cell);
        job.shown = saved_path(options.dataset, cell);
        job.path = detail::join_path(options.directory, job.shown);
        job.cell = cell;
        job.kind = tile_kind(options.dataset);
        jobs.push_back(std::move(job));
    }

    // Listing ends here, before the check for whether tiles can be verified and before anything is
    // saved, so sizes can be shown even where a download would be refused.
    if (options.list) {
        print_list(jobs, ask_sizes(jobs, options.transfers, report));
        return report.failures() > 0 ? 1 : 0;
    }

    // An empty reason means the run may go on. With no jobs the question is not asked, so a run
    // with nothing left to fetch still reaches its summary.
    if (const std::string why =
            jobs.empty() ? std::string() : check_unavailable(tile_kind(options.dataset));
        !why.empty()) {
        report.error(std::string(dataset_name(options.dataset)) +
                     " tiles cannot be checked, so none is fetched: " + why);
        return 1;
    }
    const std::vector<TileResult> results = download_tiles(jobs, options.transfers, report);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // A failed transfer does not show whether the tile exists, so what the index says of that
        // cell stays as it was. Any other outcome is recorded: a tile found by --refresh has its
        // old absent entry removed.
        if (results[i].outcome != TileResult::Outcome::failed) {
            absent.set(options.dataset, jobs[i].cell,
                       results[i].outcome == TileResult::Outcome::absent);
        }
    }
    std::string error;
    // A failure here does not stop the run: the summary is still given, and the tiles already
    // downloaded are not touched.
    if (!absent.save(error)) {
        report.error("Cannot write the index of absent cells " +
                     detail::join_path(options.directory, AbsentIndex::file_name) + ": " + error);
    }
    report.summary(present, known_absent);
    return report.failures() > 0 ? 1 : 0;
}

} // namespace varnquery::fetch
