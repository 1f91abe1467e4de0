#pragma once

// A GeoTIFF DEM tile in WGS 84 latitude and longitude, read through libtiff
// and libgeotiff one block (internal tile or strip) at a time.
//
// Opening reads the directory and the georeference and checks all of it:
// one band of int16, int32, float32 or float64; a compression this libtiff
// was built with; a north-up grid in WGS 84 degrees; dimensions and blocks
// within the limits below. Anything else is refused with a TileProblem of
// kind `invalid` whose reason names what is wrong.
//
// Decoded blocks are rows of samples, no data already NaN: the GDAL_NODATA
// value, NaN, and in integer files the HGT voids -32768 and -999.
//
// Not thread-safe: one thread at a time reads a TiffTile.

#include "Grid.h"
#include "TileFormat.h"
#include "TileGeometry.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace varnquery::detail {

// Limits that keep a lying file from costing more than a tile should.
constexpr std::uint32_t tiff_max_side = 1u << 20;                    // samples per row or column
constexpr std::size_t tiff_max_block_samples = std::size_t{1} << 22; // 32 MiB as doubles

// Where the samples lie, as GIS readers place them: pixel (row, col) covers
// longitudes west + col * pixel_width to west + (col + 1) * pixel_width and
// latitudes north - (row + 1) * pixel_height to north - row * pixel_height.
// For a pixel-is-point file the samples sit at the pixel centres, so `west`
// and `north` lie half a pixel beyond the first sample.
struct TiffGeoreference {
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    double west = 0.0;
    double north = 0.0;
    double pixel_width = 0.0;  // degrees, > 0
    double pixel_height = 0.0; // degrees, > 0 (rows go south)
    bool pixel_is_point = false;
};

enum class TiffSampleType { int16, int32, float32, float64 };

extern template class TileAllocator<float>;
extern template class TileAllocator<double>;

// A decoded block, row by row: floats where they hold every sample exactly
// (int16 and float32 files, Copernicus among them), else doubles. In tile
// memory (TileMemory.h): huge pages where the system has them, so that
// random points over many megabytes of blocks do not miss the TLB each time.
struct TiffBlock {
    std::vector<float, TileAllocator<float>> narrow;
    std::vector<double, TileAllocator<double>> wide;

    [[nodiscard]] double at(std::size_t index) const
    {
        return wide.empty() ? static_cast<double>(narrow[index]) : wide[index];
    }
    [[nodiscard]] std::size_t size() const { return wide.empty() ? narrow.size() : wide.size(); }
    [[nodiscard]] std::size_t bytes() const
    {
        return narrow.size() * sizeof(float) + wide.size() * sizeof(double);
    }
};

// Bytes the file would be read through: a file, or memory (for fuzzing).
class TiffBytes {
public:
    virtual ~TiffBytes() = default;
    [[nodiscard]] virtual std::int64_t size() const = 0;
    // Exactly `bytes` bytes at `offset`; false when they are not there.
    [[nodiscard]] virtual bool read_at(std::uint64_t offset, void* buffer, std::size_t bytes) = 0;
};

class TiffTile {
public:
    // Opens and checks the file at `path`; null with `failure` filled when
    // it cannot be opened or is refused.
    static std::unique_ptr<TiffTile> open(const std::string& path, TileLoad& failure);
    // The same over bytes of any origin; `path` only names them in problems.
    static std::unique_ptr<TiffTile> open(std::unique_ptr<TiffBytes> bytes, const std::string& path,
                                          TileLoad& failure);
    ~TiffTile();
    TiffTile(const TiffTile&) = delete;
    TiffTile& operator=(const TiffTile&) = delete;

    [[nodiscard]] const TiffGeoreference& georeference() const { return georeference_; }
    // The pixel that holds the point, as GIS readers find it: false when it
    // lies outside the raster. On the line between two pixels, the east and
    // the south one.
    [[nodiscard]] bool pixel_of(double latitude, double longitude, std::uint32_t& row,
                                std::uint32_t& col) const;
    [[nodiscard]] TiffSampleType sample_type() const { return sample_type_; }
    [[nodiscard]] std::uint32_t block_width() const { return block_width_; }
    [[nodiscard]] std::uint32_t block_height() const { return block_height_; }
    [[nodiscard]] std::size_t block_count() const
    {
        return static_cast<std::size_t>(blocks_across_) * blocks_down_;
    }
    // The block holding sample (row, col), both within the raster.
    [[nodiscard]] std::size_t block_of(std::uint32_t row, std::uint32_t col) const
    {
        return static_cast<std::size_t>(row / block_height_) * blocks_across_ + col / block_width_;
    }
    // Samples in a decoded block: block_height() rows of block_width().
    [[nodiscard]] std::size_t block_samples() const
    {
        return static_cast<std::size_t>(block_width_) * block_height_;
    }

    // Decodes block `block` into `values` (block_samples() of them; the
    // part beyond the raster's edge is NaN). On failure, `values` is
    // unspecified and `failure` says why. Throws std::bad_alloc.
    [[nodiscard]] bool read_block(std::size_t block, TiffBlock& values, TileLoad& failure);
    // The bytes a decoded block takes.
    [[nodiscard]] std::size_t block_bytes() const
    {
        return block_samples() * (narrow() ? sizeof(float) : sizeof(double));
    }

    // The no-data value of the GDAL_NODATA tag, when there is one.
    [[nodiscard]] bool has_no_data_value() const { return has_no_data_value_; }
    [[nodiscard]] double no_data_value() const { return no_data_value_; }

private:
    struct Handle;
    TiffTile() = default;
    [[nodiscard]] bool narrow() const
    {
        return sample_type_ == TiffSampleType::int16 || sample_type_ == TiffSampleType::float32;
    }

    std::unique_ptr<Handle> handle_;
    std::string path_;
    TiffGeoreference georeference_;
    TiffSampleType sample_type_ = TiffSampleType::int16;
    bool tiled_ = false;
    std::uint32_t block_width_ = 0;
    std::uint32_t block_height_ = 0;
    std::uint32_t blocks_across_ = 0;
    std::uint32_t blocks_down_ = 0;
    bool has_no_data_value_ = false;
    double no_data_value_ = 0.0;
};

// Empty when the raster covers the one-degree cell `cell` as its tile: a
// pixel-is-area grid with its edges on the cell's, or a pixel-is-point grid
// with its first sample on the cell's north-west corner and its last either
// on the south-east corner (a shared edge, as HGT tiles have) or one sample
// short of it (Copernicus tiles). Otherwise why not, naming what it covers.
std::string cell_mismatch(const TiffGeoreference& georeference, Cell cell);

// The grid of a raster that covers its cell (cell_mismatch is empty): the
// one place a GeoTIFF's georeference becomes the grid the sample rules use.
// Spacings per degree are whole numbers, as the cell check found them; a
// pixel-is-point grid has sample 0 on the cell's edges, a pixel-is-area one
// half a sample inside them.
Grid grid_of(const TiffGeoreference& georeference);

// Opens the tile of `cell` at `path` and checks that it covers that cell.
std::unique_ptr<TiffTile> open_cell_tile(const std::string& path, Cell cell, TileLoad& failure);

// A problem of kind `invalid` for the file at `path`.
TileLoad invalid_tile(const std::string& path, std::string reason);

} // namespace varnquery::detail
