// Fuzzes the loading of compressed tiles: every input is the whole of a
// file, read once as N00E000.hgt.gz and once as N00E001.hgt.zip through a
// fresh TileStore. Loading must not crash, read out of bounds or hang, and
// stays within one tile's memory however far the data would inflate
// (libFuzzer's -rss_limit_mb catches a bomb that is not stopped). A tile
// that does load must answer like one: a sample or no data, never anything
// else. Describing the directory, from a few bytes of each archive, must
// not crash either, and tells 1 or 3 arc-seconds or none.

#include "TileMaker.h"

#include <varnquery/Dataset.h>
#include <varnquery/TileStore.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

const varnquery::test_support::TempDir& directory()
{
    static const varnquery::test_support::TempDir dir;
    return dir;
}

void write_file(const char* name, const std::uint8_t* data, std::size_t size)
{
    std::ofstream out(directory().path() / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) {
        std::fprintf(stderr, "cannot write the fuzz input to %s\n", directory().str().c_str());
        std::abort();
    }
}

void check_answer(double elevation)
{
    const bool sample =
        elevation == std::floor(elevation) && elevation >= -32768.0 && elevation <= 32767.0;
    if (elevation != varnquery::TileStore::no_data && !sample) {
        std::fprintf(stderr, "a loaded tile answered %.17g, which no sample is\n", elevation);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    write_file("N00E000.hgt.gz", data, size);
    write_file("N00E001.hgt.zip", data, size);
    varnquery::TileStore store(directory().str(), varnquery::TileStore::default_budget_bytes,
                               [](const varnquery::TileProblem&) {});
    check_answer(store.get_elevation(0.5, 0.5));
    check_answer(store.get_elevation(0.5, 1.5));
    const double spacing = varnquery::describe_dataset(directory().str()).spacing_arcsec;
    if (spacing != 0.0 && spacing != 1.0 && spacing != 3.0) {
        std::fprintf(stderr, "the archives were described as %.17g arc-seconds apart\n", spacing);
        std::abort();
    }
    return 0;
}
