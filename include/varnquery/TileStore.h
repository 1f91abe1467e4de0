#pragma once

// A bounded, thread-safe store of SRTM 1-arc-second tiles for many points.
//
// It answers exactly as ElevationReader does (same tile rules, same nearest
// sample, same no-data cases) but keeps at most a byte budget of tiles in
// memory, dropping the least recently used ones, and may be queried from
// several threads at once. Each tile is loaded once even when threads ask
// for it together; a dropped tile that is needed again is loaded again.
//
// A tile file that is missing or unusable is reported once (through the
// warning handler) and then remembered as unusable for the store's lifetime:
// later points in it get no data without touching the file again.
//
// Memory: the budget counts the tiles the store keeps (25,934,402 bytes
// each); at least one tile is always kept, whatever the budget. A tile that a
// running query still reads stays in memory until that query is done, so
// with T threads up to T tiles may exist beyond the budget for a moment.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace varnquery {

class TileStore {
public:
    static constexpr double no_data = -999.0;
    // 1 GiB: about 41 tiles.
    static constexpr std::size_t default_budget_bytes = std::size_t{1} << 30;

    // Receives each problem with a tile file once, as the whole text of one
    // or two lines ("Warning: Invalid file size for ...", then "Warning: Tile
    // file for N45E007.hgt not found or is invalid."), each ended by '\n'.
    // May be called from any thread that queries; calls do not overlap.
    using WarningHandler = std::function<void(const std::string& lines)>;

    // Touches no file. The default handler writes to standard error.
    explicit TileStore(const std::string& hgt_directory,
                       std::size_t budget_bytes = default_budget_bytes,
                       WarningHandler on_warning = {});
    ~TileStore();
    TileStore(const TileStore&) = delete;
    TileStore& operator=(const TileStore&) = delete;

    // The elevation at one point, or no_data, as ElevationReader answers.
    // Throws std::bad_alloc only when a tile finds no memory even after every
    // other tile has been dropped.
    [[nodiscard]] double get_elevation(double latitude, double longitude);

    // elevations[i] for the point (latitudes[i], longitudes[i]), i < count;
    // `missing` where there is no elevation (no_data's cases, and a stored
    // sample of -999, which no_data cannot be told from). The arrays may not
    // overlap the output. Points are looked up in blocks with their samples
    // fetched ahead, so grouping nearby points together pays.
    void get_elevations(const double* latitudes, const double* longitudes, double* elevations,
                        std::size_t count, double missing = no_data);

    struct Statistics {
        std::uint64_t loads = 0;     // tiles read from disk
        std::uint64_t evictions = 0; // tiles dropped for the budget or for memory
        std::uint64_t failures = 0;  // tile files found missing or unusable
        std::size_t resident_tiles = 0;
        std::size_t resident_bytes = 0;
    };
    [[nodiscard]] Statistics statistics() const;
    [[nodiscard]] std::size_t budget_bytes() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace varnquery
