// Queries on tiles that are already cached: the cost of the name, the two
// cache lookups and the array access, with no file work at all.

#include "TileMaker.h"
#include "TileMemory.h"
#include <varnquery/ElevationReader.h>
#include <varnquery/TileStore.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using varnquery::ElevationReader;
using namespace varnquery::test_support;

struct Point {
    double latitude;
    double longitude;
};

constexpr int point_count = 4096;

// Points scattered over the cells from (45, 7) eastward, `cells` of them, in
// no order (a low-discrepancy sequence): each query reads a sample from a
// cache line of its own, 4,096 lines in all, too many for the first-level
// cache, so the sample comes from the second level or beyond.
std::vector<Point> scattered_points(int cells)
{
    std::vector<Point> points;
    for (int i = 0; i < point_count; ++i) {
        const double lat_fraction = (i * 0.6180339887) - static_cast<int>(i * 0.6180339887);
        const double lon_fraction = (i * 0.7548776662) - static_cast<int>(i * 0.7548776662);
        points.push_back({45.0 + lat_fraction, 7.0 + (i % cells) + lon_fraction});
    }
    return points;
}

// Points drawn at random over the whole of each cell, far more of them than
// any cache holds samples for: each query waits on main memory, as a batch of
// unrelated points does.
std::vector<Point> random_points(int cells)
{
    constexpr int count = 1 << 20;
    std::mt19937_64 generator(20261222);
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    std::vector<Point> points;
    points.reserve(count);
    for (int i = 0; i < count; ++i) {
        const double lat = 45.0 + fraction(generator);
        points.push_back({lat, 7.0 + (i % cells) + fraction(generator)});
    }
    return points;
}

// Points along a track, as a profile or a route samples them: each one about
// three samples from the last, crossing the cells diagonally.
std::vector<Point> track_points(int cells)
{
    std::vector<Point> points;
    for (int i = 0; i < point_count; ++i) {
        const double t = static_cast<double>(i) / point_count;
        points.push_back({45.0 + 0.999 * t, 7.0 + cells * 0.999 * t});
    }
    return points;
}

// Tiles are written and loaded once for the whole program.
class CachedTiles {
public:
    CachedTiles(int cells, std::vector<Point> points) : points_(std::move(points))
    {
        for (int cell = 0; cell < cells; ++cell) {
            char name[32];
            std::snprintf(name, sizeof name, "N45E%03d.hgt", 7 + cell);
            write_tile(dir_.path() / name, pattern_tile(cell));
        }
        reader_ = std::make_unique<ElevationReader>(dir_.str());
        for (const Point& point : points_) {
            benchmark::DoNotOptimize(reader_->get_elevation(point.latitude, point.longitude));
        }
    }

    ElevationReader& reader() { return *reader_; }
    const std::vector<Point>& points() const { return points_; }

private:
    TempDir dir_;
    std::vector<Point> points_;
    std::unique_ptr<ElevationReader> reader_;
};

void run_queries(benchmark::State& state, CachedTiles& tiles)
{
    const std::vector<Point>& points = tiles.points();
    std::size_t next = 0;
    for (auto _ : state) {
        const Point& point = points[next];
        benchmark::DoNotOptimize(tiles.reader().get_elevation(point.latitude, point.longitude));
        next = (next + 1) % points.size();
    }
    state.SetItemsProcessed(state.iterations());
}

enum class Layout { scattered, random, track };

std::vector<Point> points_of(Layout layout, int cells)
{
    switch (layout) {
    case Layout::scattered:
        return scattered_points(cells);
    case Layout::random:
        return random_points(cells);
    case Layout::track:
        break;
    }
    return track_points(cells);
}

// Each layout and tile count is set up once, on first use.
CachedTiles& cached_tiles(Layout layout, int cells)
{
    static std::map<std::pair<Layout, int>, std::unique_ptr<CachedTiles>> all;
    std::unique_ptr<CachedTiles>& tiles = all[{layout, cells}];
    if (!tiles) {
        tiles = std::make_unique<CachedTiles>(cells, points_of(layout, cells));
    }
    return *tiles;
}

void BM_CachedQuery(benchmark::State& state, Layout layout, int cells)
{
    run_queries(state, cached_tiles(layout, cells));
}
BENCHMARK_CAPTURE(BM_CachedQuery, ScatteredOneTile, Layout::scattered, 1);
BENCHMARK_CAPTURE(BM_CachedQuery, ScatteredThreeTiles, Layout::scattered, 3);
BENCHMARK_CAPTURE(BM_CachedQuery, RandomOneTile, Layout::random, 1);
BENCHMARK_CAPTURE(BM_CachedQuery, RandomThreeTiles, Layout::random, 3);
BENCHMARK_CAPTURE(BM_CachedQuery, TrackOneTile, Layout::track, 1);
BENCHMARK_CAPTURE(BM_CachedQuery, TrackThreeTiles, Layout::track, 3);

// The floor under a layout on one tile: only its sample reads, at indices
// worked out beforehand, from tile memory like the reader's. What a query
// takes beyond this is the name, the lookups and the index arithmetic.
void BM_SampleReadsOnly(benchmark::State& state, Layout layout)
{
    std::vector<std::int16_t, varnquery::detail::TileAllocator<std::int16_t>> samples(tile_samples);
    const TileSamples pattern = pattern_tile();
    std::copy(pattern.begin(), pattern.end(), samples.begin());
    std::vector<std::size_t> indices;
    for (const Point& point : points_of(layout, 1)) {
        const auto row = std::lround((46.0 - point.latitude) * 3600.0);
        const auto col = std::lround((point.longitude - 7.0) * 3600.0);
        indices.push_back(static_cast<std::size_t>(row * tile_side + col));
    }
    std::size_t next = 0;
    int sum = 0; // the reads feed it, so none of them can be left out
    for (auto _ : state) {
        sum += samples[indices[next]];
        benchmark::DoNotOptimize(sum);
        next = (next + 1) % indices.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_SampleReadsOnly, Scattered, Layout::scattered);
BENCHMARK_CAPTURE(BM_SampleReadsOnly, Random, Layout::random);

// Bulk lookups through TileStore::get_elevations, as the batch tool, Python
// and the server make them: 2^20 random points over `cells` tiles kept in
// memory, in calls of 65,536 points, with each interpolation.
class StoreOverTiles {
public:
    explicit StoreOverTiles(int cells)
    {
        for (int cell = 0; cell < cells; ++cell) {
            char name[32];
            std::snprintf(name, sizeof name, "N45E%03d.hgt", 7 + cell);
            write_tile(dir_.path() / name, pattern_tile(cell));
        }
        for (const Point& point : random_points(cells)) {
            latitudes_.push_back(point.latitude);
            longitudes_.push_back(point.longitude);
        }
        store_ = std::make_unique<varnquery::TileStore>(dir_.str());
        std::vector<double> out(latitudes_.size());
        store_->get_elevations(latitudes_.data(), longitudes_.data(), out.data(), out.size());
    }
    void look_up(varnquery::Interpolation interpolation, std::size_t first, std::size_t count,
                 double* out)
    {
        varnquery::LookupOptions options;
        options.interpolation = interpolation;
        store_->get_elevations(latitudes_.data() + first, longitudes_.data() + first, out, count,
                               options);
    }
    [[nodiscard]] std::size_t size() const { return latitudes_.size(); }

private:
    TempDir dir_;
    std::vector<double> latitudes_;
    std::vector<double> longitudes_;
    std::unique_ptr<varnquery::TileStore> store_;
};

void BM_StoreBulk(benchmark::State& state, int cells, varnquery::Interpolation interpolation)
{
    static std::map<int, std::unique_ptr<StoreOverTiles>> all;
    std::unique_ptr<StoreOverTiles>& tiles = all[cells];
    if (!tiles) {
        tiles = std::make_unique<StoreOverTiles>(cells);
    }
    constexpr std::size_t call = 1 << 16;
    std::vector<double> out(call);
    std::size_t first = 0;
    for (auto _ : state) {
        tiles->look_up(interpolation, first, call, out.data());
        benchmark::DoNotOptimize(out.data());
        first = (first + call) % tiles->size();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(call));
}
// The floor under BM_StoreBulk: only the reads, at random indices worked out
// beforehand over `cells` tiles in tile memory, fetched ahead in groups of
// 64 as the store fetches them. Over more memory than the caches hold,
// more of the reads go all the way to main memory.
void BM_PrefetchedReadsOnly(benchmark::State& state, int cells)
{
    std::vector<varnquery::detail::TileSamples> tiles;
    for (int cell = 0; cell < cells; ++cell) {
        const TileSamples pattern = pattern_tile(cell);
        tiles.emplace_back(tile_samples);
        std::copy(pattern.begin(), pattern.end(), tiles.back().begin());
    }
    std::mt19937_64 generator(7);
    std::vector<const std::int16_t*> addresses(1 << 20);
    for (auto& address : addresses) {
        address = tiles[generator() % tiles.size()].data() + generator() % tile_samples;
    }
    std::size_t next = 0;
    int sum = 0;
    for (auto _ : state) {
        for (std::size_t j = 0; j < 64; ++j) {
            __builtin_prefetch(addresses[next + j]);
        }
        for (std::size_t j = 0; j < 64; ++j) {
            sum += *addresses[next + j];
        }
        benchmark::DoNotOptimize(sum);
        next = (next + 64) % addresses.size();
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK_CAPTURE(BM_PrefetchedReadsOnly, OneTile, 1);
BENCHMARK_CAPTURE(BM_PrefetchedReadsOnly, EightTiles, 8);

BENCHMARK_CAPTURE(BM_StoreBulk, NearestOneTile, 1, varnquery::Interpolation::nearest);
BENCHMARK_CAPTURE(BM_StoreBulk, NearestEightTiles, 8, varnquery::Interpolation::nearest);
BENCHMARK_CAPTURE(BM_StoreBulk, BilinearOneTile, 1, varnquery::Interpolation::bilinear);
BENCHMARK_CAPTURE(BM_StoreBulk, BilinearEightTiles, 8, varnquery::Interpolation::bilinear);
BENCHMARK_CAPTURE(BM_StoreBulk, CubicOneTile, 1, varnquery::Interpolation::cubic);
BENCHMARK_CAPTURE(BM_StoreBulk, CubicEightTiles, 8, varnquery::Interpolation::cubic);

} // namespace

BENCHMARK_MAIN();
