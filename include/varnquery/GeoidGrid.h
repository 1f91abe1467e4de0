#pragma once

// Heights above the WGS 84 ellipsoid from the heights a dataset holds, which
// are above a geoid (EGM96 for SRTM): h = H + N, where N, the geoid
// undulation in metres, is bilinear in a geoid grid.
//
// Grids are PROJ's .gtx files: a 40-byte big-endian header (south latitude,
// west longitude, latitude step, longitude step as doubles; rows, columns
// as int32), then rows x columns big-endian float32 values of N, the
// southern row first, each row west to east. -88.8888 marks a cell with no
// value. A grid whose columns go round the globe wraps at +-180 degrees.
//
// Coordinates are decimal degrees, north and east positive. A grid is read
// whole and checked when it is opened, and never changes after: any number
// of threads may read one at once.

#include <varnquery/Dataset.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varnquery {

class TileStore;
struct LookupOptions;

// Which heights an answer gives.
enum class Heights {
    geoid,     // above the dataset's geoid, as its samples are (the default)
    ellipsoid, // above the WGS 84 ellipsoid: the geoid's height N added
};

// The heights of that name ("geoid" or "ellipsoid"); false, with `heights`
// untouched, for any other text.
[[nodiscard]] bool heights_named(std::string_view name, Heights& heights);

// The geoid a dataset's heights are measured above.
enum class VerticalDatum {
    egm96,   // SRTM
    egm2008, // Copernicus DEM
};

// The geoid of a dataset of that kind of tile: EGM96 for SRTM, EGM2008 for
// Copernicus. A GeoTIFF's is unknown, so, as for EGM2008, only a grid named
// for it gives ellipsoidal heights.
[[nodiscard]] inline VerticalDatum datum_of(TileKind kind)
{
    return kind == TileKind::hgt ? VerticalDatum::egm96 : VerticalDatum::egm2008;
}

// Debian's proj-data EGM96 grid, 15 minutes: the default for SRTM datasets.
inline constexpr const char egm96_grid_file[] = "/usr/share/proj/egm96_15.gtx";

// A geoid grid that is missing, unreadable, short or corrupt, or that no one
// named for a dataset that needs one. The message names the file and says
// what is wrong.
class GeoidError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class GeoidGrid {
public:
    // Reads and checks the whole file. Opening a file that is open already,
    // unchanged, shares that grid instead of reading it again. Throws
    // GeoidError.
    [[nodiscard]] static std::shared_ptr<const GeoidGrid> open(const std::string& path);

    // N in metres at the point, bilinear between the four grid values around
    // it; NaN outside the grid, for NaN coordinates, or where one of the
    // four weighing in is a cell with no value.
    [[nodiscard]] double undulation(double latitude, double longitude) const;

    // undulations[i] = undulation(latitudes[i], longitudes[i]), i < count.
    void undulations(const double* latitudes, const double* longitudes, double* undulations,
                     std::size_t count) const;

    // elevations[i] += N at (latitudes[i], longitudes[i]), for i < count,
    // except where elevations[i] is `missing` or NaN (no data stays no
    // data); an elevation where N has no value becomes `missing`.
    void add_undulations(const double* latitudes, const double* longitudes, double* elevations,
                         std::size_t count, double missing) const;

    // The second half of add_undulations, for N worked out beforehand:
    // elevations[i] += undulations[i] by the same rules.
    static void add_to_elevations(const double* undulations, double* elevations, std::size_t count,
                                  double missing);

    [[nodiscard]] const std::string& path() const { return path_; }

    struct Header {
        double south = 0.0; // latitude of row 0
        double west = 0.0;  // longitude of column 0
        double latitude_step = 0.0;
        double longitude_step = 0.0;
        std::int32_t rows = 0;
        std::int32_t cols = 0;
    };
    [[nodiscard]] const Header& header() const { return header_; }

    // Built by open() only.
    GeoidGrid(std::string path, const Header& header, std::vector<float> values);

private:
    std::string path_;
    Header header_;
    // Row-major, row 0 the southern one, padded with one more column and
    // one more row (see the constructor).
    std::vector<float> values_;
    double rows_per_degree_ = 0.0;
    double cols_per_degree_ = 0.0;
    // Columns in 360 degrees when the grid goes round the globe, else 0.
    std::int32_t wrap_cols_ = 0;
    bool has_no_value_ = false; // a cell holds -88.8888
    double last_x_ = 0.0;       // the largest column a point takes before wrapping or clamping
    bool pairs_ = false; // N two points at a time: no cell without a value, under 2^31 values
};

// The grid file for ellipsoidal heights over a dataset above `datum`: the
// file the user named, when named; otherwise egm96_grid_file for an EGM96
// dataset. Throws GeoidError for an EGM2008 dataset with none named. The one
// place that ties a dataset to its default grid.
[[nodiscard]] std::string geoid_file_for(VerticalDatum datum, const std::string& named_file);

// The geoid of one dataset, for answering in either kind of heights. A grid
// that was named is opened at once; the default one when first asked for.
// Thread-safe.
class DatasetGeoid {
public:
    // Throws GeoidError when `named_file` is given and cannot be used.
    DatasetGeoid(VerticalDatum datum, std::string named_file);

    // The grid, opened once; throws GeoidError, saying which file is
    // missing or wrong, while there is none (a default grid installed
    // later is found on the next call).
    [[nodiscard]] std::shared_ptr<const GeoidGrid> grid() const;

    // Turns answers of the dataset's own heights into `heights`: nothing
    // for Heights::geoid, add_undulations for Heights::ellipsoid (which
    // throws GeoidError, touching no answer, where there is no grid).
    void apply(Heights heights, const double* latitudes, const double* longitudes,
               double* elevations, std::size_t count, double missing) const;

private:
    VerticalDatum datum_;
    std::string named_file_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const GeoidGrid> grid_;
};

// store.get_elevations() in the heights asked for: for Heights::ellipsoid,
// with LookupOptions::geoid set to the grid of `geoid`. Throws GeoidError,
// before any lookup, where there is no grid; otherwise as get_elevations.
void get_heights(TileStore& store, const DatasetGeoid& geoid, Heights heights,
                 const double* latitudes, const double* longitudes, double* elevations,
                 std::size_t count, const LookupOptions& options);

} // namespace varnquery
