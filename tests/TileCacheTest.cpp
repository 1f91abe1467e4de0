// The store's core on its own: what an Access holds, and what the cache keeps.

#include "TileCache.h"
#include "TileMaker.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

using namespace varnquery::test_support;
using varnquery::TileStore;
using varnquery::detail::Access;
using varnquery::detail::TileCache;

int cell_at(int lat, int lon)
{
    return varnquery::detail::cell_number({lat, lon});
}

// A tile dropped for the budget while a lookup still holds it stays whole
// until the lookup lets it go.
TEST(TileCacheTest, DroppedTileStaysWholeWhileHeld)
{
    TempDir dir;
    for (int lon = 0; lon < 3; ++lon) {
        write_tile(dir.path() / ("N00E00" + std::to_string(lon) + ".hgt"), pattern_tile(lon));
    }
    TileStore::Settings settings;
    settings.budget_bytes = 0; // one tile
    settings.reads_per_load = 1;
    TileCache cache({dir.str()}, settings);
    const Access held = cache.acquire(cell_at(0, 0), 1);
    ASSERT_EQ(held.kind, Access::Kind::tile);
    for (int lon = 1; lon < 3; ++lon) {
        const Access other = cache.acquire(cell_at(0, lon), 1);
        ASSERT_EQ(other.kind, Access::Kind::tile);
    }
    EXPECT_EQ(cache.statistics().evictions, 2u);
    EXPECT_EQ(cache.statistics().resident_tiles, 1u);
    const TileSamples expected = pattern_tile(0);
    ASSERT_EQ(held.tile->samples.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), held.tile->samples.begin()));
}

} // namespace
