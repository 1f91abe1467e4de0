// One tile load through ElevationReader (a fresh reader each iteration, the
// file in the page cache), and the same work split into its parts, so that
// the next person sees where the time goes.

#include "TileMaker.h"
#include "TileMemory.h"
#include <varnquery/ElevationReader.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

using varnquery::ElevationReader;
using varnquery::detail::TileAllocator;
using namespace varnquery::test_support;

using TileVector = std::vector<std::int16_t, TileAllocator<std::int16_t>>;

class TileFile {
public:
    TileFile() { write_tile(path(), pattern_tile()); }
    [[nodiscard]] std::filesystem::path path() const { return dir_.path() / "N45E007.hgt"; }
    [[nodiscard]] std::string dir() const { return dir_.str(); }

private:
    TempDir dir_;
};

TileFile& tile_file()
{
    static TileFile file;
    return file;
}

void BM_LoadTileThroughReader(benchmark::State& state)
{
    const std::string dir = tile_file().dir();
    for (auto _ : state) {
        ElevationReader reader(dir);
        benchmark::DoNotOptimize(reader.get_elevation(45.5, 7.5));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(tile_bytes));
}
BENCHMARK(BM_LoadTileThroughReader)->Unit(benchmark::kMillisecond);

// The parts. Allocation alone; the bulk read into fresh memory (page faults
// plus copy); the read into memory already in place (copy only). What the
// whole load costs beyond the read into fresh memory is the byte-order pass;
// tools/run-benchmarks prints that difference.
void BM_AllocateTileMemory(benchmark::State& state)
{
    for (auto _ : state) {
        TileVector samples(tile_samples);
        benchmark::DoNotOptimize(samples.data());
    }
}
BENCHMARK(BM_AllocateTileMemory)->Unit(benchmark::kMillisecond);

template <typename Vector> void read_tile_into(Vector& samples)
{
    std::ifstream file(tile_file().path(), std::ios::binary);
    file.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(tile_bytes));
    benchmark::DoNotOptimize(samples.data());
}

void BM_ReadIntoFreshTileMemory(benchmark::State& state)
{
    for (auto _ : state) {
        TileVector samples(tile_samples);
        read_tile_into(samples);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(tile_bytes));
}
BENCHMARK(BM_ReadIntoFreshTileMemory)->Unit(benchmark::kMillisecond);

void BM_ReadIntoTouchedMemory(benchmark::State& state)
{
    TileVector samples(tile_samples);
    std::memset(samples.data(), 0, tile_bytes);
    for (auto _ : state) {
        read_tile_into(samples);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(tile_bytes));
}
BENCHMARK(BM_ReadIntoTouchedMemory)->Unit(benchmark::kMillisecond);

// For comparison: a plain zero-filled std::vector on the ordinary heap.
void BM_ReadIntoFreshZeroedVector(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<std::int16_t> samples(tile_samples);
        read_tile_into(samples);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(tile_bytes));
}
BENCHMARK(BM_ReadIntoFreshZeroedVector)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
