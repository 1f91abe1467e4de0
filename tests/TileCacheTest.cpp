// The store's core on its own: what an Access holds, and what the cache keeps.

#include "TileCache.h"
#include "TileMaker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>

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

// A kept tile whose file is replaced on disk is read anew: once the recheck
// interval has passed, or at once when the store is told to drop its tiles.
// Never a mix of old and new answers from one tile as evictions happen.
TEST(TileCacheTest, KeptTileReplacedOnDiskIsReadAgain)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds recheck;
        bool drop;
        bool sees_new;
    };
    const Case cases[] = {
        {"within the interval, kept", std::chrono::hours(1), false, false},
        {"past the interval, read again", std::chrono::milliseconds(0), false, true},
        {"dropped, read again", std::chrono::hours(1), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir.path() / "N00E000.hgt";
        write_tile(file, pattern_tile(1));
        write_tile(dir.path() / "N00E001.hgt", pattern_tile(3));
        TileStore::Settings settings;
        settings.recheck_interval = c.recheck;
        settings.reads_per_load = 1; // loaded whole, not read in place
        settings.on_warning = [](const varnquery::TileProblem&) {};
        TileStore store(dir.str(), settings);
        // Points on two tiles, so that the lookup that finds every tile in
        // memory (and never looks at a file) is the one that answers.
        const double lats[] = {0.5, 0.5, 0.25, 0.25};
        const double lons[] = {0.5, 1.5, 0.25, 1.25};
        double before[4];
        store.get_elevations(lats, lons, before, 4);
        store.get_elevations(lats, lons, before, 4);
        ASSERT_EQ(store.statistics().loads, 2u);

        write_tile(file, pattern_tile(2));
        // Another modification time, even on a coarse clock.
        std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) +
                                                   std::chrono::seconds(2));
        if (c.drop) {
            store.drop_tiles();
        }
        double after[4];
        store.get_elevations(lats, lons, after, 4);
        TileStore fresh(dir.str(), settings);
        double expected[4];
        fresh.get_elevations(lats, lons, expected, 4);
        for (int i = 0; i < 4; i += 2) {
            ASSERT_NE(before[i], expected[i]); // the two forms of N00E000 differ here
            EXPECT_EQ(after[i], c.sees_new ? expected[i] : before[i]);
            EXPECT_EQ(after[i + 1], before[i + 1]); // N00E001 is unchanged
        }
    }
}

} // namespace
