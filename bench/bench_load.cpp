// One tile load through ElevationReader (a fresh reader each iteration, the
// file in the page cache), and the same work split into its parts, so that
// the next person sees where the time goes.

#include "Archives.h"
#include "TileMaker.h"
#include "TileMemory.h"
#include "TileSource.h"
#include <varnquery/ElevationReader.h>
#include <varnquery/TileStore.h>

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

// The store's two ways to a tile it does not keep: one whole load through a
// fresh store, plain or compressed, and reads of single samples in place
// (the file warm in the page cache for both). Their ratio is what the store's
// reads_per_load stands for.
class StoreTiles {
public:
    StoreTiles()
    {
        const std::vector<char> bytes = hgt_bytes(pattern_tile(1));
        write_tile(dir_.path() / "N45E007.hgt", pattern_tile(0));
        write_gzip(dir_.path() / "N46E007.hgt.gz", bytes);
        write_zip(dir_.path() / "N47E007.hgt.zip", {{"N47E007.hgt", bytes}});
    }
    [[nodiscard]] std::string dir() const { return dir_.str(); }
    [[nodiscard]] std::filesystem::path path(const char* name) const { return dir_.path() / name; }

private:
    TempDir dir_;
};

StoreTiles& store_tiles()
{
    static StoreTiles tiles;
    return tiles;
}

void BM_LoadThroughStore(benchmark::State& state, double latitude)
{
    const std::string dir = store_tiles().dir();
    varnquery::TileStore::Settings settings;
    settings.reads_per_load = 1; // one point loads its tile
    for (auto _ : state) {
        varnquery::TileStore store(dir, settings);
        benchmark::DoNotOptimize(store.get_elevation(latitude, 7.5));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(tile_bytes));
}
BENCHMARK_CAPTURE(BM_LoadThroughStore, Plain, 45.5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadThroughStore, Gzip, 46.5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadThroughStore, Zip, 47.5)->Unit(benchmark::kMillisecond);

// One positional read of a sample at a random place, after the one open
// and checks of a reading session.
void BM_ReadSampleInPlace(benchmark::State& state)
{
    varnquery::detail::SampleFile file(store_tiles().dir(), "N45E007");
    std::uint64_t random = 88172645463325252ull;
    std::int16_t sample = 0;
    for (auto _ : state) {
        random ^= random << 13, random ^= random >> 7, random ^= random << 17;
        const auto index = static_cast<int>(random % tile_samples);
        benchmark::DoNotOptimize(file.read(index / tile_side, index % tile_side, 1, &sample));
    }
}
BENCHMARK(BM_ReadSampleInPlace);

// Opening and checking a tile for reads in place, as each block does.
void BM_OpenForReadsInPlace(benchmark::State& state)
{
    for (auto _ : state) {
        varnquery::detail::SampleFile file(store_tiles().dir(), "N45E007");
        benchmark::DoNotOptimize(file.is_open());
    }
}
BENCHMARK(BM_OpenForReadsInPlace);

} // namespace

BENCHMARK_MAIN();
