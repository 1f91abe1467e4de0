#include <varnquery/GeoidGrid.h>

#include "TileFile.h"

#include <varnquery/TileStore.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <sstream>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnquery {

namespace {

constexpr std::size_t header_bytes = 40;
constexpr float no_value = -88.8888f;
// |N| is under 110 m on Earth: a value far past that is a corrupt grid.
constexpr float largest_undulation = 1000.0f;
// Grid positions this close past an edge are on it (steps are not exact in binary).
constexpr double edge_tolerance = 1e-9;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::uint64_t big_endian(const unsigned char* bytes, int size)
{
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

double double_at(const unsigned char* bytes)
{
    const std::uint64_t bits = big_endian(bytes, 8);
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::int32_t int32_at(const unsigned char* bytes)
{
    const auto bits = static_cast<std::uint32_t>(big_endian(bytes, 4));
    std::int32_t value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string number(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

[[noreturn]] void refuse(const std::string& path, const std::string& reason)
{
    throw GeoidError("the geoid grid " + path + " " + reason);
}

GeoidGrid::Header read_header(const std::string& path, detail::TileFile& file, std::int64_t size)
{
    if (size < static_cast<std::int64_t>(header_bytes)) {
        refuse(path, "holds " + std::to_string(size) + " bytes, fewer than the " +
                         std::to_string(header_bytes) + " of a .gtx header");
    }
    unsigned char bytes[header_bytes];
    if (file.read_exactly(reinterpret_cast<char*>(bytes), header_bytes) !=
        detail::FileError::none) {
        refuse(path, "cannot be read");
    }
    GeoidGrid::Header header;
    header.south = double_at(bytes);
    header.west = double_at(bytes + 8);
    header.latitude_step = double_at(bytes + 16);
    header.longitude_step = double_at(bytes + 24);
    header.rows = int32_at(bytes + 32);
    header.cols = int32_at(bytes + 36);
    const std::string bad = "is no .gtx grid: its header gives ";
    if (header.rows < 2 || header.cols < 2) {
        refuse(path, bad + std::to_string(header.rows) + " x " + std::to_string(header.cols) +
                         " values, and a grid needs at least 2 x 2");
    }
    if (!std::isfinite(header.latitude_step) || !std::isfinite(header.longitude_step) ||
        header.latitude_step <= 0.0 || header.longitude_step <= 0.0) {
        refuse(path, bad + "steps of " + number(header.latitude_step) + " and " +
                         number(header.longitude_step) + " degrees, which must be positive");
    }
    // PROJ reads a west edge of 180 or more as the same edge 360 degrees west.
    if (header.west >= 180.0 && header.west <= 360.0) {
        header.west -= 360.0;
    }
    const double north = header.south + (header.rows - 1) * header.latitude_step;
    const double east = header.west + (header.cols - 1) * header.longitude_step;
    if (!std::isfinite(header.south) || !std::isfinite(header.west) ||
        header.south < -90.0 - edge_tolerance || north > 90.0 + edge_tolerance ||
        header.west < -180.0 - edge_tolerance || east - header.west > 360.0 + edge_tolerance) {
        refuse(path, bad + "latitudes " + number(header.south) + " to " + number(north) +
                         " and longitudes " + number(header.west) + " to " + number(east) +
                         ", which are not on the globe");
    }
    return header;
}

std::vector<float> read_values(const std::string& path, detail::TileFile& file, std::int64_t size,
                               const GeoidGrid::Header& header)
{
    const auto count =
        static_cast<std::uint64_t>(header.rows) * static_cast<std::uint64_t>(header.cols);
    const std::uint64_t expected = header_bytes + 4 * count;
    if (static_cast<std::uint64_t>(size) != expected) {
        refuse(path, "holds " + std::to_string(size) + " bytes, but its header's " +
                         std::to_string(header.rows) + " x " + std::to_string(header.cols) +
                         " values need " + std::to_string(expected));
    }
    if (count + static_cast<std::uint64_t>(header.rows) + static_cast<std::uint64_t>(header.cols) +
            1 >
        std::numeric_limits<std::size_t>::max() / 4) {
        refuse(path, "is too large for this process");
    }
    std::vector<float> values;
    try {
        // Room for the padding GeoidGrid adds, so that it moves nothing.
        values.reserve(static_cast<std::size_t>(header.rows + 1) *
                       static_cast<std::size_t>(header.cols + 1));
        values.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        refuse(path,
               "needs " + std::to_string(4 * count) + " bytes of memory, which are not there");
    }
    auto* bytes = reinterpret_cast<unsigned char*>(values.data());
    if (file.read_exactly(reinterpret_cast<char*>(bytes), values.size() * 4) !=
        detail::FileError::none) {
        refuse(path, "cannot be read");
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto bits = static_cast<std::uint32_t>(big_endian(bytes + 4 * i, 4));
        float value = 0.0f;
        std::memcpy(&value, &bits, sizeof value);
        if (value != no_value && !(std::fabs(value) <= largest_undulation)) {
            refuse(path, "holds " + number(static_cast<double>(value)) + " at row " +
                             std::to_string(i / static_cast<std::size_t>(header.cols)) +
                             ", column " +
                             std::to_string(i % static_cast<std::size_t>(header.cols)) +
                             ", which is no height of a geoid");
        }
        values[i] = value;
    }
    return values;
}

std::shared_ptr<const GeoidGrid> read_grid(const std::string& path)
{
    detail::TileFile file(path);
    switch (file.open_error()) {
    case detail::FileError::none:
        break;
    case detail::FileError::missing:
        refuse(path, "does not exist");
    case detail::FileError::not_a_file:
        refuse(path, "is not a regular file");
    case detail::FileError::unavailable:
        refuse(path, "cannot be opened now, for lack of resources");
    case detail::FileError::unreadable:
    case detail::FileError::failed:
        refuse(path, "cannot be opened");
    }
    const std::int64_t size = file.size();
    if (size < 0) {
        refuse(path, "cannot be read");
    }
    const GeoidGrid::Header header = read_header(path, file, size);
    return std::make_shared<const GeoidGrid>(path, header, read_values(path, file, size, header));
}

// What reading N needs of a grid.
struct Lookup {
    double south;
    double west;
    double rows_per_degree;
    double cols_per_degree;
    double last_y;          // the north edge's grid row
    double last_x;          // the largest grid column a point takes before wrapping or clamping
    std::int32_t wrap_cols; // 0: no wrap
    std::size_t stride;     // values a padded row holds
    bool has_no_value;
    const float* values; // padded: see GeoidGrid::values_
};

// A grid position outside the fast path's range, brought into it: within
// the tolerance of an edge, onto the edge; round the globe for a wrapping
// grid. False where the point is not on the grid.
bool bring_into_grid(const Lookup& grid, double& y, double& x)
{
    if (!(y >= -edge_tolerance && y <= grid.last_y + edge_tolerance)) {
        return false; // NaN too
    }
    y = std::min(std::max(y, 0.0), grid.last_y);
    if (grid.wrap_cols > 0) {
        const auto turn = static_cast<double>(grid.wrap_cols);
        if (!(x >= 0.0 && x <= grid.last_x)) {
            x -= std::floor(x / turn) * turn;
            if (!(x >= 0.0)) {
                return false; // infinite or NaN
            }
            if (x > grid.last_x) {
                x = 0.0; // rounded up to a whole turn
            }
        }
        return true;
    }
    if (!(x >= -edge_tolerance && x <= grid.last_x + edge_tolerance)) {
        return false;
    }
    x = std::min(std::max(x, 0.0), grid.last_x);
    return true;
}

// False where a cell with no value weighs in; one of weight zero adds 0.
bool only_values_weigh_in(const double cell[4], double ty, double tx)
{
    constexpr auto none = static_cast<double>(no_value);
    const double weights[4] = {(1.0 - ty) * (1.0 - tx), (1.0 - ty) * tx, ty * (1.0 - tx), ty * tx};
    for (int i = 0; i < 4; ++i) {
        if (weights[i] != 0.0 && cell[i] == none) {
            return false;
        }
    }
    return true;
}

// N at a point, or NaN. Inlined into the loops of undulations(), its one
// caller: a call per point would cost as much as the work.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline double
bilinear(const Lookup& grid, double latitude, double longitude)
{
    double y = (latitude - grid.south) * grid.rows_per_degree;
    double x = (longitude - grid.west) * grid.cols_per_degree;
    if (!(y >= 0.0 && y <= grid.last_y && x >= 0.0 && x <= grid.last_x) &&
        !bring_into_grid(grid, y, x)) {
        return nan;
    }
    // On the north or east edge this is the last row or column; the padding
    // after it is weighed by zero.
    // Signed integers: a conversion is one instruction, where size_t takes several.
    const auto row = static_cast<std::int64_t>(y);
    const auto col = static_cast<std::int64_t>(x);
    const double ty = y - static_cast<double>(row);
    const double tx = x - static_cast<double>(col);
    const float* south =
        grid.values + static_cast<std::size_t>(row) * grid.stride + static_cast<std::size_t>(col);
    const float* north = south + grid.stride;
    const double cell[4] = {static_cast<double>(south[0]), static_cast<double>(south[1]),
                            static_cast<double>(north[0]), static_cast<double>(north[1])};
    if (grid.has_no_value && !only_values_weigh_in(cell, ty, tx)) {
        return nan;
    }
    // The steps pairs_of_undulations takes too, in this order: the same bits
    // either way.
    const double south_value = cell[0] + tx * (cell[1] - cell[0]);
    const double north_value = cell[2] + tx * (cell[3] - cell[2]);
    return south_value + ty * (north_value - south_value);
}

#if defined(__SSE2__)
// N at two points at a time where both are inside the fast range, by the
// very operations of bilinear(), so the answers are the same bits; a pair
// with a point outside goes through bilinear() point by point. For a grid
// with no cells without a value, of fewer than 2^31 values padded.
void pairs_of_undulations(const Lookup& grid, const double* latitudes, const double* longitudes,
                          double* undulations, std::size_t count)
{
    const __m128d south = _mm_set1_pd(grid.south);
    const __m128d west = _mm_set1_pd(grid.west);
    const __m128d rows_per_degree = _mm_set1_pd(grid.rows_per_degree);
    const __m128d cols_per_degree = _mm_set1_pd(grid.cols_per_degree);
    const __m128d last_y = _mm_set1_pd(grid.last_y);
    const __m128d last_x = _mm_set1_pd(grid.last_x);
    const __m128d stride = _mm_set1_pd(static_cast<double>(grid.stride));
    const auto pair_at = [](const float* values) {
        return _mm_cvtps_pd(
            _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(values))));
    };
    for (std::size_t i = 0; i + 2 <= count; i += 2) {
        const __m128d y =
            _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(latitudes + i), south), rows_per_degree);
        const __m128d x =
            _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(longitudes + i), west), cols_per_degree);
        // Inside: no sign bit in y or x (a -0 goes the slow way, to the same
        // answer), and neither past its last (false for NaN).
        const __m128d below_last = _mm_and_pd(_mm_cmple_pd(y, last_y), _mm_cmple_pd(x, last_x));
        if (_mm_movemask_pd(_mm_andnot_pd(_mm_or_pd(y, x), below_last)) != 3) {
            undulations[i] = bilinear(grid, latitudes[i], longitudes[i]);
            undulations[i + 1] = bilinear(grid, latitudes[i + 1], longitudes[i + 1]);
            continue;
        }
        const __m128d row = _mm_cvtepi32_pd(_mm_cvttpd_epi32(y));
        const __m128d col = _mm_cvtepi32_pd(_mm_cvttpd_epi32(x));
        const __m128d ty = _mm_sub_pd(y, row);
        const __m128d tx = _mm_sub_pd(x, col);
        // Each point's first value, whole numbers below 2^31: exact in doubles.
        const __m128i at = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(row, stride), col));
        const float* a = grid.values + _mm_cvtsi128_si32(at);
        const float* b = grid.values + _mm_cvtsi128_si32(_mm_shuffle_epi32(at, 1));
        // Each point's two south values, then its two north ones, as doubles.
        const __m128d a_south = pair_at(a);
        const __m128d b_south = pair_at(b);
        const __m128d a_north = pair_at(a + grid.stride);
        const __m128d b_north = pair_at(b + grid.stride);
        const __m128d south_west = _mm_unpacklo_pd(a_south, b_south);
        const __m128d south_east = _mm_unpackhi_pd(a_south, b_south);
        const __m128d north_west = _mm_unpacklo_pd(a_north, b_north);
        const __m128d north_east = _mm_unpackhi_pd(a_north, b_north);
        const __m128d south_value =
            _mm_add_pd(south_west, _mm_mul_pd(tx, _mm_sub_pd(south_east, south_west)));
        const __m128d north_value =
            _mm_add_pd(north_west, _mm_mul_pd(tx, _mm_sub_pd(north_east, north_west)));
        _mm_storeu_pd(
            undulations + i,
            _mm_add_pd(south_value, _mm_mul_pd(ty, _mm_sub_pd(north_value, south_value))));
    }
}
#endif

} // namespace

bool heights_named(std::string_view name, Heights& heights)
{
    if (name == "geoid") {
        heights = Heights::geoid;
    } else if (name == "ellipsoid") {
        heights = Heights::ellipsoid;
    } else {
        return false;
    }
    return true;
}

GeoidGrid::GeoidGrid(std::string path, const Header& header, std::vector<float> values)
    : path_(std::move(path)), header_(header), values_(std::move(values)),
      rows_per_degree_(1.0 / header.latitude_step), cols_per_degree_(1.0 / header.longitude_step)
{
    const double around = 360.0 / header.longitude_step;
    const double whole = std::round(around);
    if (std::fabs(around - whole) <= edge_tolerance * whole && header.cols >= whole) {
        wrap_cols_ = static_cast<std::int32_t>(whole);
    }
    has_no_value_ = std::find(values_.begin(), values_.end(), no_value) != values_.end();
    // A wrapping grid takes x up to just below a whole turn.
    last_x_ = wrap_cols_ > 0 ? std::nextafter(static_cast<double>(wrap_cols_), 0.0)
                             : static_cast<double>(header.cols - 1);

    // One more column and one more row, so that the cell of every point on
    // the grid lies inside, edges included. Where the grid wraps without
    // repeating column 0, the new column is column 0 again; elsewhere they
    // are zeros, which only points on the last row or column reach, and
    // weigh by zero.
    const auto rows = static_cast<std::size_t>(header.rows);
    const auto cols = static_cast<std::size_t>(header.cols);
    const std::size_t stride = cols + 1;
    values_.resize((rows + 1) * stride);
    pairs_ = !has_no_value_ && values_.size() < (std::size_t{1} << 31);
    for (std::size_t row = rows; row-- > 0;) {
        float* moved = &values_[row * stride];
        std::memmove(moved, &values_[row * cols], cols * sizeof(float));
        moved[cols] = wrap_cols_ > 0 && header.cols == wrap_cols_ ? moved[0] : 0.0f;
    }
}

std::shared_ptr<const GeoidGrid> GeoidGrid::open(const std::string& path)
{
    // One copy of each grid in the process while anyone holds it.
    struct Opened {
        detail::FileSignature signature;
        std::weak_ptr<const GeoidGrid> grid;
    };
    static std::mutex mutex;
    static std::map<std::string, Opened> opened;

    const std::lock_guard<std::mutex> lock(mutex);
    const detail::FileSignature signature = detail::file_signature(path);
    const auto found = opened.find(path);
    if (found != opened.end() && found->second.signature == signature) {
        if (std::shared_ptr<const GeoidGrid> grid = found->second.grid.lock()) {
            return grid;
        }
    }
    std::shared_ptr<const GeoidGrid> grid = read_grid(path);
    opened[path] = Opened{signature, grid};
    return grid;
}

double GeoidGrid::undulation(double latitude, double longitude) const
{
    double n = 0.0;
    undulations(&latitude, &longitude, &n, 1);
    return n;
}

void GeoidGrid::undulations(const double* latitudes, const double* longitudes, double* undulations,
                            std::size_t count) const
{
    Lookup grid{};
    grid.south = header_.south;
    grid.west = header_.west;
    grid.rows_per_degree = rows_per_degree_;
    grid.cols_per_degree = cols_per_degree_;
    grid.last_y = header_.rows - 1;
    grid.last_x = last_x_;
    grid.wrap_cols = wrap_cols_;
    grid.stride = static_cast<std::size_t>(header_.cols) + 1;
    grid.has_no_value = has_no_value_;
    grid.values = values_.data();
    std::size_t i = 0;
#if defined(__SSE2__)
    if (pairs_) {
        i = count - count % 2;
        pairs_of_undulations(grid, latitudes, longitudes, undulations, i);
    }
#endif
    for (; i < count; ++i) {
        undulations[i] = bilinear(grid, latitudes[i], longitudes[i]);
    }
}

void GeoidGrid::add_undulations(const double* latitudes, const double* longitudes,
                                double* elevations, std::size_t count, double missing) const
{
    constexpr std::size_t piece = 256; // N of a piece stays in the first-level cache
    double n[piece];
    for (std::size_t start = 0; start < count; start += piece) {
        const std::size_t size = std::min(piece, count - start);
        undulations(latitudes + start, longitudes + start, n, size);
        add_to_elevations(n, elevations + start, size, missing);
    }
}

void GeoidGrid::add_to_elevations(const double* undulations, double* elevations, std::size_t count,
                                  double missing)
{
    std::size_t i = 0;
    if (std::isnan(missing)) {
        // No data, and no N, are NaN: the sum is the answer.
#if defined(__SSE2__)
        for (; i + 2 <= count; i += 2) {
            _mm_storeu_pd(elevations + i,
                          _mm_add_pd(_mm_loadu_pd(elevations + i), _mm_loadu_pd(undulations + i)));
        }
#endif
        for (; i < count; ++i) {
            elevations[i] += undulations[i];
        }
        return;
    }
#if defined(__SSE2__)
    const __m128d no_elevation = _mm_set1_pd(missing);
    for (; i + 2 <= count; i += 2) {
        const __m128d elevation = _mm_loadu_pd(elevations + i);
        const __m128d n = _mm_loadu_pd(undulations + i);
        // No data stays no data (missing, or NaN); no N gives none.
        const __m128d keep =
            _mm_or_pd(_mm_cmpeq_pd(elevation, no_elevation), _mm_cmpunord_pd(elevation, elevation));
        const __m128d none = _mm_andnot_pd(keep, _mm_cmpunord_pd(n, n));
        const __m128d sum = _mm_add_pd(elevation, n);
        const __m128d kept = _mm_or_pd(_mm_and_pd(keep, elevation), _mm_and_pd(none, no_elevation));
        _mm_storeu_pd(elevations + i, _mm_or_pd(kept, _mm_andnot_pd(_mm_or_pd(keep, none), sum)));
    }
#endif
    for (; i < count; ++i) {
        double& elevation = elevations[i];
        if (elevation != missing && !std::isnan(elevation)) {
            elevation = std::isnan(undulations[i]) ? missing : elevation + undulations[i];
        }
    }
}

std::string geoid_file_for(VerticalDatum datum, const std::string& named_file)
{
    if (!named_file.empty()) {
        return named_file;
    }
    if (datum == VerticalDatum::egm2008) {
        throw GeoidError("ellipsoidal heights over an EGM2008 dataset need an EGM2008 geoid "
                         "grid, and none was named");
    }
    return egm96_grid_file;
}

DatasetGeoid::DatasetGeoid(VerticalDatum datum, std::string named_file)
    : datum_(datum), named_file_(std::move(named_file))
{
    if (!named_file_.empty()) {
        grid_ = GeoidGrid::open(named_file_);
    }
}

std::shared_ptr<const GeoidGrid> DatasetGeoid::grid() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!grid_) {
        const std::string file = geoid_file_for(datum_, named_file_);
        try {
            grid_ = GeoidGrid::open(file);
        } catch (const GeoidError& error) {
            throw GeoidError(
                std::string("ellipsoidal heights need a geoid grid, and ") + error.what() +
                (file == egm96_grid_file ? " (Debian's proj-data package holds it)" : ""));
        }
    }
    return grid_;
}

void DatasetGeoid::apply(Heights heights, const double* latitudes, const double* longitudes,
                         double* elevations, std::size_t count, double missing) const
{
    if (heights == Heights::ellipsoid) {
        grid()->add_undulations(latitudes, longitudes, elevations, count, missing);
    }
}

void get_heights(TileStore& store, const DatasetGeoid& geoid, Heights heights,
                 const double* latitudes, const double* longitudes, double* elevations,
                 std::size_t count, const LookupOptions& options)
{
    if (heights == Heights::geoid) {
        store.get_elevations(latitudes, longitudes, elevations, count, options);
        return;
    }
    const std::shared_ptr<const GeoidGrid> grid = geoid.grid();
    LookupOptions with_grid = options;
    with_grid.geoid = grid.get();
    store.get_elevations(latitudes, longitudes, elevations, count, with_grid);
}

} // namespace varnquery
