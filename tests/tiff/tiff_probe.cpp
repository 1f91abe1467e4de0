// Reads one GeoTIFF tile as the store does, for the tests that compare it
// with GDAL on the same file:
//
//   tiff_probe FILE     prints the georeference on its first line, then, for
//                       each "latitude longitude" line of standard input, the
//                       sample of the pixel holding the point ("nan" for no
//                       data, "outside" for no pixel), then "blocks decoded: N".
//   tiff_probe --dataset DIR nearest|bilinear|cubic [BUDGET]
//                       the elevation of each point in the GeoTIFF dataset DIR
//                       ("nan" for none), blocks kept within BUDGET bytes
//                       (1 GiB); then "blocks decoded: N, evictions: E, most
//                       resident bytes: B".
//
// A file named as a tile (N45E007.tif, Copernicus_DSM_COG_10_N45_00_E007_00_DEM.tif)
// must cover the cell of its name. A refused file gives its warning lines on
// standard error and exit status 1.

#include "TiffBlocks.h"
#include "TiffLookup.h"
#include "TiffTile.h"
#include "TileNames.h"

#include <varnquery/Dataset.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace varnquery::detail;

int probe_dataset(const std::string& directory, const std::string& interpolation_name,
                  std::size_t budget)
{
    varnquery::Interpolation interpolation;
    if (!varnquery::interpolation_named(interpolation_name, interpolation)) {
        std::cerr << "unknown interpolation\n";
        return 2;
    }
    TiffBlocks blocks({{directory, varnquery::describe_dataset(directory).kind}}, budget,
                      std::chrono::milliseconds(5000));
    TiffBlockReader tiles(blocks, 0, [](const varnquery::TileProblem& problem, bool is_new) {
        if (is_new) {
            std::cerr << varnquery::warning_lines(problem);
        }
    });
    double latitude = 0.0;
    double longitude = 0.0;
    std::size_t most = 0;
    while (std::cin >> latitude >> longitude) {
        std::printf("%.17g\n", tiff_elevation(tiles, latitude, longitude, interpolation));
        most = std::max(most, blocks.statistics().resident_bytes);
    }
    const TiffBlocks::Statistics s = blocks.statistics();
    std::printf("blocks decoded: %llu, evictions: %llu, most resident bytes: %zu\n",
                static_cast<unsigned long long>(s.blocks_decoded),
                static_cast<unsigned long long>(s.evictions), most);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--dataset") {
        return probe_dataset(argv[2], argv[3],
                             argc == 5 ? std::stoull(argv[4]) : std::size_t{1} << 30);
    }
    if (argc != 2) {
        std::cerr << "usage: tiff_probe FILE | tiff_probe --dataset DIR INTERPOLATION [BUDGET]\n";
        return 2;
    }
    TileLoad failure;
    const std::string path = argv[1];
    const std::string name = path.substr(path.find_last_of('/') + 1);
    varnquery::TileKind kind;
    Cell cell{};
    const auto tile = tile_of_name(name, kind, cell) ? open_cell_tile(path, cell, failure)
                                                     : TiffTile::open(path, failure);
    if (tile == nullptr) {
        failure.problem.tile = "probe";
        std::cerr << varnquery::warning_lines(failure.problem);
        return 1;
    }
    const TiffGeoreference& g = tile->georeference();
    std::printf("%u x %u, west %.17g, north %.17g, pixel %.17g x %.17g, %s, blocks %u x %u\n",
                g.columns, g.rows, g.west, g.north, g.pixel_width, g.pixel_height,
                g.pixel_is_point ? "point" : "area", tile->block_width(), tile->block_height());
    std::map<std::size_t, TiffBlock> blocks;
    double latitude = 0.0;
    double longitude = 0.0;
    while (std::cin >> latitude >> longitude) {
        std::uint32_t row = 0;
        std::uint32_t col = 0;
        if (!tile->pixel_of(latitude, longitude, row, col)) {
            std::printf("outside\n");
            continue;
        }
        const std::size_t block = tile->block_of(row, col);
        auto found = blocks.find(block);
        if (found == blocks.end()) {
            TiffBlock values;
            if (!tile->read_block(block, values, failure)) {
                failure.problem.tile = "probe";
                std::cerr << varnquery::warning_lines(failure.problem);
                return 1;
            }
            found = blocks.emplace(block, std::move(values)).first;
        }
        const std::size_t index =
            static_cast<std::size_t>(row % tile->block_height()) * tile->block_width() +
            col % tile->block_width();
        std::printf("%.17g\n", found->second.at(index));
    }
    std::printf("blocks decoded: %zu\n", blocks.size());
    return 0;
}
