#pragma once

// A bounded, thread-safe store of SRTM tiles for many points.
//
// Coordinates are decimal degrees, north and east positive; elevations are
// metres. By default it answers exactly as ElevationReader does (same tile
// rules, same nearest sample, same no-data cases); on request it
// interpolates between samples instead.
//
// Tiles: DIR/N45E007.hgt, or when that does not exist, the same tile as it
// is distributed: DIR/N45E007.hgt.gz, DIR/N45/N45E007.hgt.gz,
// DIR/N45E007.hgt.zip, DIR/N45E007.SRTMGL1.hgt.zip or
// DIR/N45E007.SRTMGL3.hgt.zip (the first that exists). Each is checked by
// the same rules as a plain tile. A tile holds samples 1 arc-second apart
// (3601 x 3601) or 3 arc-seconds apart (1201 x 1201, 2,884,802 bytes): its
// size tells which, and every tile is read on its own grid, the nearest
// sample and the interpolations alike. A directory may mix the two; a
// window that would reach into a neighbour of the other spacing (cubic near
// an edge) gives no data, as a missing neighbour does. ElevationReader reads
// 1 arc-second tiles only.
//
// Memory: at most the byte budget of decompressed tiles is kept (at least
// one tile; a tile counts its own bytes: 25.9 MB, or 2.9 MB at 3
// arc-seconds), the least recently used going first. A bulk lookup groups its
// points by tile; a tile not kept that has few points is answered by reading
// just their samples from the file instead of loading it whole (plain tiles
// only), whether or not the budget has room, until its reads would have paid
// for a load. Tiles beyond the budget exist only while a query is reading
// them: one per querying thread at most.
//
// GeoTIFF datasets (Copernicus GLO-30 and GLO-90, and GeoTIFF tiles named
// N45E007.tif; Dataset.h) are read one block at a time by the rules of
// TiffLookup.h: nearest is the sample whose pixel holds the point, as GIS
// readers find it, and bilinear and cubic weigh sample centres across tile
// edges. Their decoded blocks, not files, are kept within the budget; a
// store with datasets of both kinds gives each kind half of it.
//
// Threads: any number may query one store at once; each tile is loaded once
// even when threads ask for it together.
//
// Problems: a tile file that is missing or unusable gives no data. Each
// problem goes once to the store's warning handler, and to every lookup
// that asks for the problems it met. A problem that is only a lack of
// resources (open files, memory, an interrupted read) is not remembered; any
// other is, until the tile's files change (checked at most every
// recheck_interval), so a repaired tile is picked up.

#include <varnquery/Dataset.h>
#include <varnquery/ElevationReader.h>
#include <varnquery/TileProblem.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnquery {

class GeoidGrid;

// How a point's elevation comes from the samples around it.
enum class Interpolation {
    nearest,  // the nearest sample, as ElevationReader gives it
    bilinear, // the four samples around the point, weighted by distance
    cubic,    // cubic convolution (Keys, a = -0.5) over the 4 x 4 around it
};

// The interpolation of that name ("nearest", "bilinear" or "cubic"); false,
// with `interpolation` untouched, for any other text.
[[nodiscard]] bool interpolation_named(std::string_view name, Interpolation& interpolation);

// A problem a lookup met, with the index of its first point that met it.
struct MetProblem {
    std::size_t point = 0;
    TileProblem problem;
};

struct LookupOptions {
    // The value written where there is no elevation.
    double missing = ElevationReader::no_data;
    Interpolation interpolation = Interpolation::nearest;
    // When set, receives each problem the lookup met, once, in point order.
    std::vector<MetProblem>* problems = nullptr;
    // For a store of several tile directories: which one, from 0.
    std::size_t dataset = 0;
    // When set, heights above the ellipsoid: N from this grid added to each
    // elevation, as GeoidGrid::add_undulations adds it. Worked out while
    // the samples come from memory, where most of a lookup's time goes.
    const GeoidGrid* geoid = nullptr;
};

// A number for the tile that covers the point: the same for every point of
// one tile, different between tiles; -1 where no tile does (out of range,
// NaN). For grouping points by tile before they are looked up.
[[nodiscard]] int tile_key(double latitude, double longitude);

// The spacing of a tile's samples, in degrees: between rows (latitude) and
// between columns (longitude). NaN for both where there is no tile.
struct SampleSpacing {
    double latitude = std::numeric_limits<double>::quiet_NaN();
    double longitude = std::numeric_limits<double>::quiet_NaN();
};

class TileStore {
public:
    static constexpr double no_data = ElevationReader::no_data;
    // 1 GiB: about 41 tiles.
    static constexpr std::size_t default_budget_bytes = std::size_t{1} << 30;

    // Receives each problem once, when it is first found. May be called from
    // any thread that queries; calls do not overlap.
    using WarningHandler = std::function<void(const TileProblem& problem)>;

    struct Settings {
        std::size_t budget_bytes = default_budget_bytes;
        // Empty: write warning_lines() to standard error.
        WarningHandler on_warning;
        // How often, at most, the files of a tile kept in memory or
        // remembered as unusable are looked at again (size and modification
        // time) for a change: a kept tile whose files changed is read again.
        std::chrono::milliseconds recheck_interval{5000};
        // A tile not kept is read from in place until its sample reads
        // reach this many, then loaded whole: about what one load costs in
        // reads (docs/performance.md). Each opening of the file for reads
        // counts as four reads.
        std::uint64_t reads_per_load = 16384;
    };

    // Directories a store holds at most.
    static constexpr std::size_t max_datasets = 1000;

    // Reads the names in each directory to tell its kind of tile
    // (dataset_kind in Dataset.h), and no file; throws DatasetError for
    // a directory that is not one dataset.
    TileStore(const std::string& hgt_directory, Settings settings);
    // Several tile directories (datasets) under one budget and one cache;
    // lookups name theirs with LookupOptions::dataset. Throws
    // std::invalid_argument for none, or more than max_datasets.
    TileStore(std::vector<std::string> hgt_directories, Settings settings);
    explicit TileStore(const std::string& hgt_directory,
                       std::size_t budget_bytes = default_budget_bytes,
                       WarningHandler on_warning = {});
    ~TileStore();
    TileStore(const TileStore&) = delete;
    TileStore& operator=(const TileStore&) = delete;

    // The elevation at one point, or no_data.
    [[nodiscard]] double get_elevation(double latitude, double longitude,
                                       Interpolation interpolation = Interpolation::nearest);

    // elevations[i] for the point (latitudes[i], longitudes[i]), i < count;
    // options.missing where there is no elevation: out of range, no usable
    // tile, a void or a stored -999 (among the samples used, when
    // interpolating; cubic also needs the neighbouring tiles near an edge).
    // The arrays may not overlap the output. Throws std::bad_alloc only when
    // a tile finds no memory even after every other tile has been dropped
    // (the elevations before the throw may be written or not), and
    // std::out_of_range for a dataset the store does not have.
    void get_elevations(const double* latitudes, const double* longitudes, double* elevations,
                        std::size_t count, const LookupOptions& options = {});

    // The spacing of the samples of the dataset's tile that covers the point
    // (1/3600 degree for a 1 arc-second HGT tile, 1/1200 at 3 arc-seconds; a
    // GeoTIFF tile's own, such as Copernicus' wider columns north of 50
    // degrees); NaN where no usable tile does, or out of range. Reads the
    // tile's file as a lookup would where it is not in memory, its problems
    // reported likewise. Throws std::out_of_range for a dataset the store
    // does not have.
    [[nodiscard]] SampleSpacing sample_spacing(double latitude, double longitude,
                                               std::size_t dataset = 0);

    struct Statistics {
        std::uint64_t loads = 0;        // tiles read whole
        std::uint64_t evictions = 0;    // tiles dropped for the budget or for memory
        std::uint64_t failures = 0;     // tile files found missing or unusable
        std::uint64_t sample_reads = 0; // positional reads of a few samples from a file
        std::size_t resident_tiles = 0;
        std::size_t resident_bytes = 0; // tiles and GeoTIFF blocks
        // The most tiles kept at once, those being read in whole included.
        std::size_t peak_resident_tiles = 0;
        std::uint64_t blocks_decoded = 0; // GeoTIFF blocks (internal tiles or strips) decoded
        std::size_t resident_blocks = 0;
    };
    [[nodiscard]] Statistics statistics() const;

    // Forgets every tile kept in memory and every problem remembered, so
    // that each is read from its files again when next asked for (as after
    // tiles were replaced on disk). Lookups in progress are not disturbed.
    void drop_tiles();
    [[nodiscard]] std::size_t budget_bytes() const;
    // The kind of tile of a dataset, told when the store was made.
    [[nodiscard]] TileKind kind(std::size_t dataset = 0) const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace varnquery
