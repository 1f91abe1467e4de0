/*
 * Opens one GeoTIFF elevation tile through libtiff and libgeotiff, refuses what the lookups cannot
 * use, and decodes single blocks into float or double samples with NaN for no data. open_cell_tile
 * starts with a path; TiffTile::open then checks sample type, block layout, geokeys, grid and
 * no-data text in turn, and cell_mismatch compares the grid with the cell. libtiff's reads come
 * back through the callbacks of Handle to a TiffBytes source. Failures are given with a reason in
 * a TileLoad. A tile has one read position and one error text in its Handle, so reads of the same
 * tile must not overlap.
 */
#include "TiffTile.h"

#include "GeoTiffLibrary.h"

#include <geovalues.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale>
#include <mutex>
#include <new>
#include <sstream>
#include <type_traits>
#include <utility>

namespace varnquery::detail {

namespace {

constexpr ttag_t gdal_nodata_tag = 42113;
// The largest allocation libtiff may make for one file: a block's raw bytes
// or its offset arrays. A 1-degree tile of float64 at 1 arc-second fits.
constexpr tmsize_t libtiff_allocation_limit = tmsize_t{256} << 20;

// The extender that was installed before register_tags. libtiff keeps a single extender, so
// register_tags must call this one itself or the GeoTIFF tags would go unregistered.
TIFFExtendProc chained_extender = nullptr;
const GeoTiffLibrary* geotiff = nullptr; // set once, before any file opens

// libgeotiff's extender registers the GeoTIFF tags; this one adds GDAL's
// no-data tag, which libtiff would otherwise read as an anonymous field.
void register_tags(TIFF* tif)
{
    // The pass-count field is 0, so TIFFGetField hands back this tag as a plain char pointer with
    // no count argument. TiffTile::open relies on that when it asks for the no-data text.
    static const TIFFFieldInfo fields[] = {
        {gdal_nodata_tag, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
         const_cast<char*>("GDALNoDataValue")},
    };
    TIFFMergeFieldInfo(tif, fields, sizeof(fields) / sizeof(fields[0]));
    if (chained_extender != nullptr) {
        chained_extender(tif);
    }
}

// libgeotiff's calls, with its tags and ours registered; null where it
// cannot be loaded, with why in `error`.
const GeoTiffLibrary* register_tags_once(std::string& error)
{
    // Asked for on every call, so that a caller gets the reason when the library cannot be loaded;
    // only the registration below happens once.
    const GeoTiffLibrary* library = geotiff_library(error);
    if (library == nullptr) {
        return nullptr;
    }
    static std::once_flag once;
    // The order matters: initialize() installs libgeotiff's extender, and TIFFSetTagExtender then
    // returns it as the one to chain to. Threads that arrive meanwhile wait here, so `geotiff` and
    // the tags are in place before any of them goes on to open a file.
    std::call_once(once, [library] {
        library->initialize();
        chained_extender = TIFFSetTagExtender(register_tags);
        geotiff = library;
    });
    return library;
}

// A file opened by TileFile, read at offsets.
class FileBytes final : public TiffBytes {
public:
    // `file_` must stay declared before `size_`: members are initialized in that order, and the
    // size is asked of the file after it was moved in. The size is taken once, and a negative one
    // is turned away by TiffTile::open before this is built.
    explicit FileBytes(std::unique_ptr<TileFile> file)
        : file_(std::move(file)), size_(file_->size())
    {
    }
    std::int64_t size() const override { return size_; }
    bool read_at(std::uint64_t offset, void* buffer, std::size_t bytes) override
    {
        // Compares `bytes` with what is left after `offset` instead of adding the two, since the
        // sum could wrap for a huge offset read from a broken file. A range that is not wholly
        // inside the file is refused, not shortened.
        return offset <= static_cast<std::uint64_t>(size_) &&
               bytes <= static_cast<std::uint64_t>(size_) - offset &&
               file_->read_at(static_cast<std::int64_t>(offset), static_cast<char*>(buffer),
                              bytes) == FileError::none;
    }

private:
    std::unique_ptr<TileFile> file_;
    std::int64_t size_;
};

// A libtiff or libgeotiff message: their printf formats, passed on.
__attribute__((format(printf, 1, 0))) std::string format_message(const char* format,
                                                                 va_list arguments)
{
    // A message longer than 511 characters is cut; vsnprintf still ends it with a zero.
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    return text;
}

} // namespace

// The open libtiff handle and what its callbacks need.
struct TiffTile::Handle {
    std::unique_ptr<TiffBytes> bytes;
    std::uint64_t position = 0;
    std::string error; // libtiff's or libgeotiff's first complaint
    TIFF* tif = nullptr;

    // Runs before the members are destroyed, so `bytes` is still there for callbacks made while
    // libtiff closes. `tif` is non-null only after register_tags_once succeeded, hence `geotiff`
    // is set whenever it is used here.
    ~Handle()
    {
        if (tif != nullptr) {
            geotiff->close(tif);
        }
    }

    // Gives libtiff what it expects of a read: the bytes got, 0 at or past the end, -1 on failure.
    // A request over the end is shortened: 20 bytes asked for at position 90 of a 100-byte file
    // give 10. The position moves only when the read succeeded.
    static tmsize_t read(thandle_t user, void* buffer, tmsize_t size)
    {
        auto& self = *static_cast<Handle*>(user);
        const auto file_size = static_cast<std::uint64_t>(self.bytes->size());
        if (size < 0 || self.position >= file_size) {
            return 0;
        }
        const std::uint64_t wanted =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(size), file_size - self.position);
        if (!self.bytes->read_at(self.position, buffer, static_cast<std::size_t>(wanted))) {
            return -1;
        }
        self.position += wanted;
        return static_cast<tmsize_t>(wanted);
    }
    static tmsize_t write(thandle_t, void*, tmsize_t) { return -1; }
    // Offsets are unsigned, so a step back arrives as a huge number and the addition wraps to the
    // right place: position 100 and an offset of -8 give 92. A position past the end is accepted
    // here, and read() then returns 0.
    static toff_t seek(thandle_t user, toff_t offset, int whence)
    {
        auto& self = *static_cast<Handle*>(user);
        const auto file_size = static_cast<std::uint64_t>(self.bytes->size());
        switch (whence) {
        case SEEK_SET:
            self.position = offset;
            break;
        case SEEK_CUR:
            self.position += offset;
            break;
        case SEEK_END:
            self.position = file_size + offset;
            break;
        default:
            return static_cast<toff_t>(-1);
        }
        return self.position;
    }
    // Nothing to close here: the source belongs to `bytes` and goes with the Handle.
    static int close(thandle_t) { return 0; }
    static toff_t size(thandle_t user)
    {
        return static_cast<toff_t>(static_cast<Handle*>(user)->bytes->size());
    }
    static int map(thandle_t, void**, toff_t*) { return 0; }
    static void unmap(thandle_t, void*, toff_t) {}

    __attribute__((format(printf, 4, 0))) static int on_error(TIFF*, void* user, const char*,
                                                              const char* format, va_list arguments)
    {
        auto& self = *static_cast<Handle*>(user);
        // Keeps the first message, which is usually the cause of those that follow. Code that
        // wants the message of one particular step must clear `error` before it, as read_block
        // does.
        if (self.error.empty()) {
            self.error = format_message(format, arguments);
        }
        // A non-zero return tells libtiff that the message was dealt with, so it is not passed on
        // to the process-wide handler, which would print it. on_warning does the same and drops
        // the text.
        return 1;
    }
    static int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }
    __attribute__((format(printf, 3, 4))) static void on_geotiff_error(GTIF* gtif, int level,
                                                                       const char* format, ...)
    {
        if (level != LIBGEOTIFF_ERROR) {
            return;
        }
        // The user data is the Handle given to open_keys in TiffTile::open, so libgeotiff's errors
        // end up in the same text as libtiff's.
        auto& self = *static_cast<Handle*>(geotiff->user_data(gtif));
        if (self.error.empty()) {
            va_list arguments;
            va_start(arguments, format);
            self.error = format_message(format, arguments);
            va_end(arguments);
        }
    }
};

TileLoad invalid_tile(const std::string& path, std::string reason)
{
    TileLoad load = failed_load(TileProblem::Kind::invalid, path);
    load.problem.reason = std::move(reason);
    return load;
}

namespace {

// The geokeys of a WGS 84 geographic georeference, or why they are not.
struct GeoKeys {
    bool pixel_is_point = false;
    std::string refusal;
};

// Checks model, reference system, angular unit and raster type in that order and stops at the
// first that does not fit. An empty `refusal` means the keys are usable. The strings are copies,
// so the caller may free `gtif` right after.
GeoKeys read_geokeys(GTIF* gtif)
{
    GeoKeys keys;
    unsigned short model = 0;
    if (geotiff->key_short(gtif, GTModelTypeGeoKey, &model, 0, 1) != 1) {
        keys.refusal = "no GeoTIFF georeference";
        return keys;
    }
    if (model != ModelTypeGeographic) {
        keys.refusal = model == ModelTypeProjected
                           ? "a projected georeference; a tile must be in latitude and longitude"
                           : "model type " + std::to_string(model) +
                                 "; a tile must be in latitude and longitude";
        return keys;
    }
    unsigned short crs = 0;
    unsigned short datum = 0;
    const bool has_crs = geotiff->key_short(gtif, GeographicTypeGeoKey, &crs, 0, 1) == 1;
    const bool has_datum = geotiff->key_short(gtif, GeogGeodeticDatumGeoKey, &datum, 0, 1) == 1;
    // An explicit CRS code decides alone: EPSG:4326 is accepted and another code is refused
    // whatever the datum key says. The datum counts only when the CRS is absent or user-defined.
    const bool wgs84 =
        has_crs && crs != KvUserDefined ? crs == GCS_WGS_84 : has_datum && datum == Datum_WGS84;
    if (!wgs84) {
        keys.refusal = has_crs && crs != KvUserDefined
                           ? "geographic CRS EPSG:" + std::to_string(crs) + ", not WGS 84"
                           : "a geographic CRS that is not WGS 84";
        return keys;
    }
    unsigned short unit = 0;
    // A missing unit key is taken as degrees; only a unit that is present and different is
    // refused.
    if (geotiff->key_short(gtif, GeogAngularUnitsGeoKey, &unit, 0, 1) == 1 &&
        unit != Angular_Degree) {
        keys.refusal = "angular unit " + std::to_string(unit) + ", not degrees";
        return keys;
    }
    // Starts as area, which therefore holds for a file without the key. The choice matters: it
    // moves the grid by half a pixel in read_grid and changes the spans cell_mismatch accepts.
    unsigned short raster = RasterPixelIsArea;
    if (geotiff->key_short(gtif, GTRasterTypeGeoKey, &raster, 0, 1) == 1 &&
        raster != RasterPixelIsArea && raster != RasterPixelIsPoint) {
        keys.refusal = "raster type " + std::to_string(raster) + ", neither area nor point";
        return keys;
    }
    keys.pixel_is_point = raster == RasterPixelIsPoint;
    return keys;
}

bool all_finite(const double* values, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) {
            return false;
        }
    }
    return true;
}

// The north-up grid of the tie point and pixel scale, or of a transformation
// matrix without rotation; an empty string, or the reason there is none.
std::string read_grid(TIFF* tif, TiffGeoreference& grid)
{
    std::uint16_t count = 0; // libgeotiff registers these tags with 16-bit counts
    double* matrix = nullptr;
    if (TIFFGetField(tif, TIFFTAG_GEOTRANSMATRIX, &count, &matrix) == 1) {
        if (count < 16 || matrix == nullptr || !all_finite(matrix, 16)) {
            return "a broken transformation matrix";
        }
        // The matrix is 4 x 4 by rows: longitude = m[0] * column + m[1] * row + m[3] and latitude
        // = m[4] * column + m[5] * row + m[7]. Non-zero m[1] or m[4] would mix the axes. In a
        // north-up image latitude falls with the row, so m[5] is negative and its sign is turned
        // for the height.
        if (matrix[1] != 0.0 || matrix[4] != 0.0) {
            return "a rotated georeference; a tile must be north-up";
        }
        grid.pixel_width = matrix[0];
        grid.pixel_height = -matrix[5];
        grid.west = matrix[3];
        grid.north = matrix[7];
    } else {
        double* ties = nullptr;
        double* scale = nullptr;
        std::uint16_t scale_count = 0;
        if (TIFFGetField(tif, TIFFTAG_GEOTIEPOINTS, &count, &ties) != 1 || count < 6 ||
            ties == nullptr) {
            return "no tie point";
        }
        if (count > 6) {
            return "several tie points; a tile needs one and a pixel scale";
        }
        if (TIFFGetField(tif, TIFFTAG_GEOPIXELSCALE, &scale_count, &scale) != 1 ||
            scale_count < 2 || scale == nullptr) {
            return "no pixel scale";
        }
        if (!all_finite(ties, 6) || !all_finite(scale, 2)) {
            return "a tie point or pixel scale that is not a number";
        }
        grid.pixel_width = scale[0];
        grid.pixel_height = scale[1];
        // Carries the tie point back to pixel (0, 0), as it may be tied elsewhere. With column 100
        // and row 200 tied to 7.1 east, 50.8 north and a scale of 0.001, west is 7.1 - 0.1 = 7.0
        // and north is 50.8 + 0.2 = 51.0.
        grid.west = ties[3] - ties[0] * scale[0];
        grid.north = ties[4] + ties[1] * scale[1];
    }
    // Negated comparisons, so that NaN is refused as well as zero and negative sizes.
    if (!(grid.pixel_width > 0.0) || !(grid.pixel_height > 0.0)) {
        return "a grid that is not north-up";
    }
    if (grid.pixel_is_point) {
        // The tie point is a sample's centre: GIS readers put the pixel's
        // corner half a pixel to the north-west.
        grid.west -= grid.pixel_width / 2;
        grid.north += grid.pixel_height / 2;
    }
    // The one-degree margin leaves room for the half pixel by which point grids reach past their
    // cell at the poles and the antimeridian. Infinite or NaN results fail the test too.
    const double east = grid.west + grid.columns * grid.pixel_width;
    const double south = grid.north - grid.rows * grid.pixel_height;
    if (!(grid.west >= -181.0 && east <= 181.0 && south >= -91.0 && grid.north <= 91.0)) {
        return "a grid that reaches beyond the globe";
    }
    return {};
}

// GDAL's no-data text: a number, or "nan" (which is no data anyway).
bool parse_no_data(const char* text, double& value)
{
    // Works on a copy without blanks at the ends; text of nothing but blanks becomes empty, and
    // extraction below then fails.
    std::string trimmed(text);
    const auto first = trimmed.find_first_not_of(" \t");
    const auto last = trimmed.find_last_not_of(" \t");
    trimmed = first == std::string::npos ? "" : trimmed.substr(first, last - first + 1);
    std::string lower;
    for (const char c : trimmed) {
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    // Stream extraction does not read "nan", so it is recognised here, in any letter case.
    if (lower == "nan" || lower == "-nan") {
        value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    std::istringstream in(trimmed);
    // The classic locale keeps the point as decimal separator whatever the program's global locale
    // is.
    in.imbue(std::locale::classic());
    in >> value;
    // The whole text must be the number: "-9999" passes, "-9999m" leaves a character behind and is
    // refused.
    return !in.fail() && in.peek() == std::char_traits<char>::eof();
}

template <typename Sample> constexpr bool is_integer_sample = std::is_integral_v<Sample>;

// A decoded sample as an elevation: NaN for every kind of no data.
template <typename Sample> struct NoDataRule {
    bool has_value = false;
    Sample value{};

    NoDataRule(bool has_no_data, double no_data)
    {
        // Without a value, or with NaN, `has_value` stays false: NaN samples need no comparison,
        // since they pass through as NaN.
        if (!has_no_data || std::isnan(no_data)) {
            return;
        }
        // The range test must come before the cast, which is undefined for a value out of range.
        // For int16 samples, -9999 is kept, while 70000 and -999.5 match nothing.
        if constexpr (is_integer_sample<Sample>) {
            // A value the samples cannot hold matches none of them.
            if (no_data == std::floor(no_data) &&
                no_data >= static_cast<double>(std::numeric_limits<Sample>::min()) &&
                no_data <= static_cast<double>(std::numeric_limits<Sample>::max())) {
                has_value = true;
                value = static_cast<Sample>(no_data);
            }
        } else {
            // The cast to the sample's own type is what makes equality work: -9999.9 as a double
            // differs from the nearest float, but rounded to float it equals the samples stored in
            // the file. The limit keeps the cast in range and leaves out infinities.
            if (std::fabs(no_data) <= static_cast<double>(std::numeric_limits<Sample>::max())) {
                has_value = true;
                value = static_cast<Sample>(no_data);
            }
        }
    }

    double operator()(Sample sample) const
    {
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        if (has_value && sample == value) {
            return nan;
        }
        // In integer tiles -32768 and -999 are no data even if the file names another value or
        // none. In floating-point tiles only the file's own value and NaN count, so a float sample
        // of -999 stays an elevation unless the file says otherwise.
        if constexpr (is_integer_sample<Sample>) {
            return sample == -32768 || sample == -999 ? nan : static_cast<double>(sample);
        } else {
            return static_cast<double>(sample); // NaN stays NaN
        }
    }
};

// Writes a full block of `width` x `rows` values whatever part of it lies in the image, so that an
// index computed from the block sides fits edge blocks too. Only `rows_in` rows and `columns_in`
// columns are taken from `raw`; the rest is padding and becomes NaN.
template <typename Sample, typename Value>
void convert(const unsigned char* raw, std::uint32_t width, std::uint32_t rows_in,
             std::uint32_t columns_in, std::uint32_t rows, const NoDataRule<Sample>& rule,
             std::vector<Value, TileAllocator<Value>>& values)
{
    constexpr Value nan = std::numeric_limits<Value>::quiet_NaN();
    values.resize(static_cast<std::size_t>(width) * rows);
    for (std::uint32_t row = 0; row < rows; ++row) {
        Value* out = values.data() + static_cast<std::size_t>(row) * width;
        if (row >= rows_in) {
            std::fill(out, out + width, nan);
            continue;
        }
        // Raw rows are `width` samples apart even when fewer columns are used, since edge tiles
        // are stored at full size.
        const unsigned char* in = raw + static_cast<std::size_t>(row) * width * sizeof(Sample);
        for (std::uint32_t col = 0; col < columns_in; ++col) {
            Sample sample;
            // Copied through memcpy because `raw` is a plain byte buffer, not an array of Sample
            // objects.
            std::memcpy(&sample, in + col * sizeof(Sample), sizeof(Sample));
            // Exact: a narrow block holds int16 or float32 samples only.
            out[col] = static_cast<Value>(rule(sample));
        }
        std::fill(out + columns_in, out + width, nan);
    }
}

std::size_t sample_bytes(TiffSampleType type)
{
    switch (type) {
    case TiffSampleType::int16:
        return 2;
    case TiffSampleType::int32:
    case TiffSampleType::float32:
        return 4;
    case TiffSampleType::float64:
        break;
    }
    return 8;
}

} // namespace

// The open error is looked at before the size, so that its kind is the one reported; a file that
// opened but has no known size counts as unreadable.
std::unique_ptr<TiffTile> TiffTile::open(const std::string& path, TileLoad& failure)
{
    auto file = std::make_unique<TileFile>(path);
    if (file->open_error() != FileError::none) {
        failure = failed_load(problem_kind(file->open_error()), path);
        return nullptr;
    }
    if (file->size() < 0) {
        failure = failed_load(TileProblem::Kind::unreadable, path);
        return nullptr;
    }
    return open(std::make_unique<FileBytes>(std::move(file)), path, failure);
}

// Returns null with `failure` set when the tile is refused; the half-built tile then goes out of
// scope and its Handle closes the file. Only when the options cannot be allocated does it throw.
std::unique_ptr<TiffTile> TiffTile::open(std::unique_ptr<TiffBytes> bytes, const std::string& path,
                                         TileLoad& failure)
{
    std::string no_library;
    if (register_tags_once(no_library) == nullptr) {
        failure = invalid_tile(path, no_library);
        return nullptr;
    }
    std::unique_ptr<TiffTile> tile(new TiffTile);
    tile->path_ = path;
    tile->handle_ = std::make_unique<Handle>();
    // libtiff and libgeotiff keep this address for their callbacks. The Handle lives on the heap,
    // so the address holds when the tile's owner is moved on return.
    Handle& handle = *tile->handle_;
    handle.bytes = std::move(bytes);

    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        throw std::bad_alloc();
    }
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, libtiff_allocation_limit);
    // These handlers belong to this file alone, so messages from tiles opened by other threads do
    // not mix with it. They are set before the open, so the reason a file is no TIFF is caught
    // too.
    TIFFOpenOptionsSetErrorHandlerExtR(options, &Handle::on_error, &handle);
    TIFFOpenOptionsSetWarningHandlerExtR(options, &Handle::on_warning, &handle);
    // "m": no memory mapping; reads go through Handle::read.
    handle.tif =
        TIFFClientOpenExt(path.c_str(), "rm", &handle, &Handle::read, &Handle::write, &Handle::seek,
                          &Handle::close, &Handle::size, &Handle::map, &Handle::unmap, options);
    TIFFOpenOptionsFree(options);
    const auto refuse = [&](std::string reason) {
        failure = invalid_tile(path, std::move(reason));
        return nullptr;
    };
    if (handle.tif == nullptr) {
        return refuse("not a TIFF file (" +
                      (handle.error.empty() ? "libtiff cannot open it" : handle.error) + ")");
    }
    TIFF* tif = handle.tif;

    // Width and length have no default in TIFF: if a tag is missing, the zero stays and is refused
    // below. The other tags fall back to their TIFF defaults, so a 16-bit file without a sample
    // format counts as unsigned and is refused.
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    std::uint16_t bands = 1;
    std::uint16_t bits = 1;
    std::uint16_t format = SAMPLEFORMAT_UINT;
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &columns);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &rows);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &bands);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);

    if (bands != 1) {
        return refuse(std::to_string(bands) + " bands; a DEM tile has one");
    }
    if (format == SAMPLEFORMAT_INT && bits == 16) {
        tile->sample_type_ = TiffSampleType::int16;
    } else if (format == SAMPLEFORMAT_INT && bits == 32) {
        tile->sample_type_ = TiffSampleType::int32;
    } else if (format == SAMPLEFORMAT_IEEEFP && bits == 32) {
        tile->sample_type_ = TiffSampleType::float32;
    } else if (format == SAMPLEFORMAT_IEEEFP && bits == 64) {
        tile->sample_type_ = TiffSampleType::float64;
    } else {
        return refuse(std::to_string(bits) + "-bit samples of format " + std::to_string(format) +
                      "; a DEM tile has int16, int32, float32 or float64");
    }
    // Checked here so that a missing codec refuses the tile once with a clear reason, instead of
    // failing at each block.
    if (TIFFIsCODECConfigured(compression) == 0) {
        return refuse("compression " + std::to_string(compression) +
                      ", which this libtiff was built without");
    }
    if (columns == 0 || rows == 0 || columns > tiff_max_side || rows > tiff_max_side) {
        return refuse("dimensions of " + std::to_string(columns) + " x " + std::to_string(rows) +
                      " samples; at most " + std::to_string(tiff_max_side) + " a side");
    }

    tile->tiled_ = TIFFIsTiled(tif) != 0;
    std::uint32_t block_width = columns;
    std::uint32_t block_height = 0;
    if (tile->tiled_) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &block_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &block_height);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &block_height);
        // The default for rows per strip is the largest 32-bit number, meaning one strip for the
        // whole image; the minimum turns it into the real height.
        block_height = std::min(block_height, rows);
    }
    // Must come before the divisions below, which need non-zero sides. The product is taken as
    // size_t so that it is not cut to 32 bits.
    if (block_width == 0 || block_height == 0 || block_width > tiff_max_side ||
        block_height > tiff_max_side ||
        static_cast<std::size_t>(block_width) * block_height > tiff_max_block_samples) {
        return refuse("blocks of " + std::to_string(block_width) + " x " +
                      std::to_string(block_height) + " samples; at most " +
                      std::to_string(tiff_max_block_samples) + " samples a block");
    }
    tile->block_width_ = block_width;
    tile->block_height_ = block_height;
    // Rounds up, so a partial block at the edge counts: 3601 columns in blocks of 256 give (3601 +
    // 255) / 256 = 15.
    tile->blocks_across_ = (columns + block_width - 1) / block_width;
    tile->blocks_down_ = (rows + block_height - 1) / block_height;
    const std::uint32_t blocks = tile->tiled_ ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    // read_block finds a block's place from its number and `blocks_across_`, so the directory must
    // hold exactly as many blocks as that layout.
    if (blocks != tile->block_count()) {
        return refuse(std::to_string(blocks) + " blocks where its size needs " +
                      std::to_string(tile->block_count()));
    }

    tile->georeference_.columns = columns;
    tile->georeference_.rows = rows;
    GTIF* gtif = geotiff->open_keys(tif, &Handle::on_geotiff_error, &handle);
    if (gtif == nullptr) {
        return refuse("a GeoTIFF key directory that cannot be read" +
                      (handle.error.empty() ? std::string() : " (" + handle.error + ")"));
    }
    const GeoKeys keys = read_geokeys(gtif);
    geotiff->free_keys(gtif);
    if (!keys.refusal.empty()) {
        return refuse(keys.refusal);
    }
    // Must be set before read_grid, which uses it to decide on the half-pixel shift.
    tile->georeference_.pixel_is_point = keys.pixel_is_point;
    const std::string grid_refusal = read_grid(tif, tile->georeference_);
    if (!grid_refusal.empty()) {
        return refuse(grid_refusal);
    }

    char* no_data_text = nullptr;
    if (TIFFGetField(tif, gdal_nodata_tag, &no_data_text) == 1 && no_data_text != nullptr) {
        if (!parse_no_data(no_data_text, tile->no_data_value_)) {
            return refuse("a GDAL_NODATA value that is not a number");
        }
        // Set for "nan" as well: NoDataRule ignores such a value, but read_block uses this flag to
        // fill a sparse block with NaN instead of 0.
        tile->has_no_data_value_ = true;
    }
    return tile;
}

// Defined here, where Handle is a complete type, as the unique_ptr that owns it needs for
// deletion.
TiffTile::~TiffTile() = default;

std::string cell_mismatch(const TiffGeoreference& g, Cell cell)
{
    // Within a hundredth of a pixel: the tags hold decimal degrees.
    const auto near = [](double a, double b, double pixel) {
        return std::fabs(a - b) <= pixel / 100;
    };
    const double west = cell.lon;
    const double north = cell.lat + 1.0;
    const double dx = g.pixel_width;
    const double dy = g.pixel_height;
    bool fits = false;
    if (g.pixel_is_point) {
        // A point grid may repeat the neighbour's edge samples or leave them out. At 1/3600
        // degree, 3601 columns fit as (3601 - 1) / 3600 = 1, and 3600 columns fit as 3600 / 3600 =
        // 1.
        const auto spans = [&](std::uint32_t count, double pixel) {
            return near(count * pixel, 1.0, pixel) || near((count - 1.0) * pixel, 1.0, pixel);
        };
        // For a point grid, west and north are pixel corners half a pixel outside the first
        // sample, so half a pixel is taken back before comparing with the cell's corner.
        fits = near(g.west + dx / 2, west, dx) && near(g.north - dy / 2, north, dy) &&
               spans(g.columns, dx) && spans(g.rows, dy);
    } else {
        fits = near(g.west, west, dx) && near(g.north, north, dy) &&
               near(g.columns * dx, 1.0, dx) && near(g.rows * dy, 1.0, dy);
    }
    if (fits) {
        return {};
    }
    char text[200];
    std::snprintf(text, sizeof text,
                  "its grid covers latitudes %.6f to %.6f and longitudes %.6f to %.6f, not the "
                  "cell %s of its name",
                  g.north - g.rows * dy, g.north, g.west, g.west + g.columns * dx,
                  tile_basename(cell).c_str());
    return text;
}

Grid grid_of(const TiffGeoreference& g)
{
    // A pixel-is-point grid spans its cell with `count` or `count - 1`
    // spacings (shared edges); a pixel-is-area one with `count`.
    const auto axis = [&](std::uint32_t count, double pixel) {
        GridAxis result;
        result.count = static_cast<std::int32_t>(count);
        // Rounded because a pixel size written in decimals is not exact: 1 / 0.000277777777778 is
        // slightly under 3600, and truncation would give 3599.
        result.per_degree = static_cast<std::int32_t>(std::lround(1.0 / pixel));
        // Where the cell's edge lies, counted in samples from the first sample's centre: on it for
        // a point grid, half a sample before it for an area grid.
        result.edge = g.pixel_is_point ? 0.0 : -0.5;
        return result;
    };
    return {axis(g.rows, g.pixel_height), axis(g.columns, g.pixel_width)};
}

std::unique_ptr<TiffTile> open_cell_tile(const std::string& path, Cell cell, TileLoad& failure)
{
    auto tile = TiffTile::open(path, failure);
    if (tile != nullptr) {
        // A readable tile that covers another cell is refused as invalid, since its samples would
        // answer for the wrong place. The tile is closed as `tile` goes out of scope.
        std::string mismatch = cell_mismatch(tile->georeference(), cell);
        if (!mismatch.empty()) {
            failure = invalid_tile(path, std::move(mismatch));
            return nullptr;
        }
    }
    return tile;
}

bool TiffTile::pixel_of(double latitude, double longitude, std::uint32_t& row,
                        std::uint32_t& col) const
{
    const TiffGeoreference& g = georeference_;
    // west and north are pixel corners for both raster types, so rounding down gives the pixel
    // that holds the point. A point exactly on the west or north edge is in pixel 0; one on the
    // east or south edge is outside.
    const double x = std::floor((longitude - g.west) / g.pixel_width);
    const double y = std::floor((g.north - latitude) / g.pixel_height);
    // Written so that NaN is refused too.
    if (!(x >= 0.0 && x < g.columns && y >= 0.0 && y < g.rows)) {
        return false;
    }
    row = static_cast<std::uint32_t>(y);
    col = static_cast<std::uint32_t>(x);
    return true;
}

// Fills one of the two vectors of `values`, floats or doubles by sample type, and returns true;
// otherwise returns false with the block's number in the reason. The vectors may be cleared even
// when it fails.
bool TiffTile::read_block(std::size_t block, TiffBlock& values, TileLoad& failure)
{
    const auto fail = [&](const std::string& reason) {
        failure = invalid_tile(path_, "block " + std::to_string(block) + " " + reason);
        return false;
    };
    // Comes before the cast to 32 bits, which could turn a number too large into a valid one.
    if (block >= block_count()) {
        return fail("is not in the file");
    }
    TIFF* tif = handle_->tif;
    const auto strile = static_cast<std::uint32_t>(block);
    int error = 0;
    const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, strile, &error);
    const std::uint64_t length =
        error == 0 ? TIFFGetStrileByteCountWithErr(tif, strile, &error) : 0;
    if (error != 0) {
        return fail("has an offset or size that cannot be read");
    }
    const auto file_size = static_cast<std::uint64_t>(handle_->bytes->size());
    // Refuses a damaged or cut-off file before anything is allocated or decoded. The remaining
    // size is compared, because offset + length could wrap.
    if (offset > file_size || length > file_size - offset) {
        return fail("lies past the end of the file (" + std::to_string(length) +
                    " bytes at offset " + std::to_string(offset) + " of a " +
                    std::to_string(file_size) + "-byte file)");
    }

    const std::size_t samples = block_samples();
    values.narrow.clear();
    values.wide.clear();
    // Blocks are numbered by rows from the north-west. In a 3601 x 3601 image with 256-sample
    // blocks, 15 across, block 224 is in block row 14 and column 14, and only 3601 - 14 * 256 = 17
    // rows and columns of it hold image data.
    const std::uint32_t block_row = strile / blocks_across_;
    const std::uint32_t block_col = strile % blocks_across_;
    const std::uint32_t rows_in =
        std::min(block_height_, georeference_.rows - block_row * block_height_);
    const std::uint32_t columns_in =
        std::min(block_width_, georeference_.columns - block_col * block_width_);
    // Such a block has nothing to decode, so it is answered without calling the decoder, which
    // would report it as an error.
    if (length == 0) {
        // A sparse block, as GDAL writes one of nothing but no data: what
        // GDAL reads there, no data if the file has a value for it, else 0.
        const double fill = has_no_data_value_ ? std::numeric_limits<double>::quiet_NaN() : 0.0;
        if (narrow()) {
            values.narrow.assign(samples, static_cast<float>(fill));
        } else {
            values.wide.assign(samples, fill);
        }
        return true;
    }

    const std::size_t bytes = samples * sample_bytes(sample_type_);
    std::vector<unsigned char> raw(bytes);
    // on_error keeps only the first message, so one left from an earlier block would otherwise be
    // reported for this one.
    handle_->error.clear();
    const tmsize_t decoded =
        tiled_ ? TIFFReadEncodedTile(tif, strile, raw.data(), static_cast<tmsize_t>(bytes))
               : TIFFReadEncodedStrip(tif, strile, raw.data(), static_cast<tmsize_t>(bytes));
    // Tiles are stored whole, but the last strip holds only the rows that are left, so fewer bytes
    // are expected of it. Anything shorter means cut-off data, and the zeros still in `raw` would
    // pass for elevations at sea level.
    const std::size_t needed =
        (tiled_ ? samples : static_cast<std::size_t>(rows_in) * block_width_) *
        sample_bytes(sample_type_);
    if (decoded < 0 || static_cast<std::size_t>(decoded) < needed) {
        return fail("cannot be decoded" +
                    (handle_->error.empty() ? std::string() : " (" + handle_->error + ")"));
    }
    // libtiff has already put the samples in the machine's byte order. int16 goes into floats
    // without loss, but int32 goes into doubles, since a float holds whole numbers exactly only up
    // to 16777216.
    switch (sample_type_) {
    case TiffSampleType::int16:
        convert<std::int16_t>(raw.data(), block_width_, rows_in, columns_in, block_height_,
                              {has_no_data_value_, no_data_value_}, values.narrow);
        break;
    case TiffSampleType::int32:
        convert<std::int32_t>(raw.data(), block_width_, rows_in, columns_in, block_height_,
                              {has_no_data_value_, no_data_value_}, values.wide);
        break;
    case TiffSampleType::float32:
        convert<float>(raw.data(), block_width_, rows_in, columns_in, block_height_,
                       {has_no_data_value_, no_data_value_}, values.narrow);
        break;
    case TiffSampleType::float64:
        convert<double>(raw.data(), block_width_, rows_in, columns_in, block_height_,
                        {has_no_data_value_, no_data_value_}, values.wide);
        break;
    }
    return true;
}

} // namespace varnquery::detail
