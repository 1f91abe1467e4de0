#include <varnquery/TileStore.h>

#include "BulkLookup.h"
#include "TileCache.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace varnquery {

class TileStore::Impl {
public:
    Impl(std::vector<std::string> directories, Settings settings)
        : datasets(directories.size()), core(std::move(directories), std::move(settings))
    {
    }
    const std::size_t datasets;
    detail::TileCache core;
};

namespace {

TileStore::Settings settings_of(std::size_t budget_bytes, TileStore::WarningHandler on_warning)
{
    TileStore::Settings settings;
    settings.budget_bytes = budget_bytes;
    settings.on_warning = std::move(on_warning);
    return settings;
}

} // namespace

bool interpolation_named(std::string_view name, Interpolation& interpolation)
{
    if (name == "nearest") {
        interpolation = Interpolation::nearest;
    } else if (name == "bilinear") {
        interpolation = Interpolation::bilinear;
    } else if (name == "cubic") {
        interpolation = Interpolation::cubic;
    } else {
        return false;
    }
    return true;
}

int tile_key(double latitude, double longitude)
{
    return detail::in_range(latitude, longitude)
               ? detail::cell_number(detail::cell_of(latitude, longitude))
               : -1;
}

TileStore::TileStore(const std::string& hgt_directory, Settings settings)
    : TileStore(std::vector<std::string>{hgt_directory}, std::move(settings))
{
}

TileStore::TileStore(std::vector<std::string> hgt_directories, Settings settings)
{
    if (hgt_directories.empty() || hgt_directories.size() > max_datasets) {
        throw std::invalid_argument("a tile store takes 1 to " + std::to_string(max_datasets) +
                                    " directories");
    }
    impl_ = std::make_unique<Impl>(std::move(hgt_directories), std::move(settings));
}

TileStore::TileStore(const std::string& hgt_directory, std::size_t budget_bytes,
                     WarningHandler on_warning)
    : TileStore(hgt_directory, settings_of(budget_bytes, std::move(on_warning)))
{
}

TileStore::~TileStore() = default;

double TileStore::get_elevation(double latitude, double longitude, Interpolation interpolation)
{
    double elevation = no_data;
    LookupOptions options;
    options.interpolation = interpolation;
    get_elevations(&latitude, &longitude, &elevation, 1, options);
    return elevation;
}

void TileStore::get_elevations(const double* latitudes, const double* longitudes,
                               double* elevations, std::size_t count, const LookupOptions& options)
{
    if (options.dataset >= impl_->datasets) {
        throw std::out_of_range("no dataset " + std::to_string(options.dataset) + " in this store");
    }
    detail::BulkLookup lookup(impl_->core, options);
    lookup.run(latitudes, longitudes, elevations, count);
}

TileStore::Statistics TileStore::statistics() const
{
    return impl_->core.statistics();
}

void TileStore::drop_tiles()
{
    impl_->core.drop_all();
}

std::size_t TileStore::budget_bytes() const
{
    return impl_->core.budget();
}

} // namespace varnquery
