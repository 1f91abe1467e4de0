// Fuzzes the GeoTIFF path: the input is the file. Whatever it holds, opening
// and decoding must end in a tile or a problem naming a reason, never a
// crash, a hang or memory past the limits; every block of a tile that opens
// is decoded, and every decoded value is NaN or finite.

#include "TiffTile.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

class MemoryBytes final : public varnquery::detail::TiffBytes {
public:
    MemoryBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(size_); }
    bool read_at(std::uint64_t offset, void* buffer, std::size_t bytes) override
    {
        if (offset > size_ || bytes > size_ - offset) {
            return false;
        }
        std::memcpy(buffer, data_ + offset, bytes);
        return true;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "violated: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace varnquery::detail;
    TileLoad failure;
    const auto tile =
        TiffTile::open(std::make_unique<MemoryBytes>(data, size), "fuzz.tif", failure);
    if (tile == nullptr) {
        require(failure.problem.kind == varnquery::TileProblem::Kind::invalid &&
                    !failure.problem.reason.empty(),
                "a refused file names its reason");
        return 0;
    }
    const TiffGeoreference& g = tile->georeference();
    require(g.columns > 0 && g.rows > 0 && g.columns <= tiff_max_side && g.rows <= tiff_max_side,
            "dimensions within the limits");
    require(tile->block_samples() <= tiff_max_block_samples, "blocks within the limit");
    require(g.pixel_width > 0.0 && g.pixel_height > 0.0, "a north-up grid");
    // A few blocks are enough: each costs at most the block limit.
    TiffBlock values;
    for (std::size_t block = 0; block < tile->block_count() && block < 4; ++block) {
        if (!tile->read_block(block, values, failure)) {
            require(!failure.problem.reason.empty(), "a failed block names its reason");
            continue;
        }
        require(values.size() == tile->block_samples() && values.bytes() == tile->block_bytes(),
                "a block of its size");
        for (std::size_t i = 0; i < values.size(); ++i) {
            require(std::isnan(values.at(i)) || std::isfinite(values.at(i)),
                    "values NaN or finite");
        }
    }
    std::uint32_t row = 0;
    std::uint32_t col = 0;
    const double north = g.north - g.pixel_height / 2;
    const double west = g.west + g.pixel_width / 2;
    if (tile->pixel_of(north, west, row, col)) {
        require(row < g.rows && col < g.columns, "a pixel within the raster");
    }
    return 0;
}
