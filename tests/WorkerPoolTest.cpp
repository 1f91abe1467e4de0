// varnquery-batch's worker pool: what it holds is bounded by the chunks
// not yet taken, answered or not.

#include "WorkerPool.h"
#include "TileMaker.h"

#include <varnquery/TileStore.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

using varnquery::test_support::TempDir;

varnquery::lines::Chunk chunk_of(const char* text)
{
    varnquery::lines::Chunk chunk;
    chunk.size = std::strlen(text);
    chunk.bytes.assign(text, text + chunk.size);
    return chunk;
}

TEST(WorkerPoolTest, AnsweredChunksCountUntilTheyAreTaken)
{
    const TempDir tiles;
    varnquery::TileStore store(tiles.str(), varnquery::TileStore::default_budget_bytes,
                               [](const varnquery::TileProblem&) {});
    varnquery::batch::WorkerPool pool(2, store, varnquery::Interpolation::nearest);
    ASSERT_EQ(pool.workers(), 2u);
    unsigned submitted = 0;
    unsigned answered = 0;
    while (!pool.full()) {
        ASSERT_LT(submitted, 4u) << "two chunks per worker fill the pool";
        pool.submit(chunk_of("91,0\n"), false);
        ++submitted;
        // Each chunk is answered before the next goes in: none waits to start.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        varnquery::lines::Chunk spare;
        while (!pool.take_spare_chunk(spare)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++answered;
    }
    EXPECT_EQ(submitted, 4u);
    EXPECT_EQ(answered, 4u);
    const varnquery::lines::ChunkAnswers oldest = pool.take_oldest();
    EXPECT_EQ(oldest.text(), "91,0,\n");
    EXPECT_FALSE(pool.full());
}

} // namespace
