/*
 * Answers elevation queries over one or more datasets, sending each to the HGT tile cache or to
 * the GeoTIFF blocks by the kind found for its directory at construction. A single-point query is
 * a bulk query of one point, so both follow the same path. With a geoid, undulations are added to
 * the elevations: worked out beside the lookup for HGT, in a pass after it for GeoTIFF. Cache and
 * blocks share one memory budget and one warning handler, and statistics and dropping cover both.
 */
#include <varnquery/TileStore.h>

#include "BulkLookup.h"
#include "TileCache.h"

#include <varnquery/Dataset.h>
#include <varnquery/GeoidGrid.h>

#ifdef VARNQUERY_HAVE_TIFF
#include "TiffBlocks.h"
#endif

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace varnquery {

// The order of the members matters, since they are made as declared: kinds must be there before
// shared_settings reads it, and shared_handler must exist before core, because shared_settings
// assigns it while core's arguments are worked out. Declared after core, it would be assigned
// before its own construction.
class TileStore::Impl {
public:
    Impl(std::vector<std::string> directories, Settings settings)
        : datasets(directories.size()), kinds(kinds_of(directories)),
          core(directories, shared_settings(settings, kinds))
    {
#ifdef VARNQUERY_HAVE_TIFF
        std::vector<detail::TiffBlocks::Dataset> tiff_datasets;
        // HGT directories are listed too, so that a dataset's index means the same here as in
        // kinds and core.
        for (std::size_t i = 0; i < directories.size(); ++i) {
            tiff_datasets.push_back({directories[i], kinds[i]});
        }
        // Left null when all datasets are HGT. A dataset of another kind therefore implies that
        // tiff is set, and the lookups rely on this when they dereference it.
        if (has_tiff(kinds)) {
            tiff = std::make_unique<detail::TiffBlocks>(std::move(tiff_datasets),
                                                        tiff_budget(settings.budget_bytes, kinds),
                                                        settings.recheck_interval);
        }
        on_warning = shared_handler;
#endif
        // The whole budget as asked for: shared_settings reduces its own copy.
        budget = settings.budget_bytes;
    }

    const std::size_t datasets;
    const std::vector<TileKind> kinds;
    WarningHandler shared_handler; // set while core is made
    detail::TileCache core;
    std::size_t budget = 0;
#ifdef VARNQUERY_HAVE_TIFF
    std::unique_ptr<detail::TiffBlocks> tiff;
    WarningHandler on_warning;
#endif

private:
    static std::vector<TileKind> kinds_of(const std::vector<std::string>& directories)
    {
        std::vector<TileKind> found;
        for (const std::string& directory : directories) {
            found.push_back(dataset_kind(directory));
        }
        return found;
    }
    static bool has_tiff(const std::vector<TileKind>& of)
    {
        return std::any_of(of.begin(), of.end(), [](TileKind k) { return k != TileKind::hgt; });
    }
    static bool has_hgt(const std::vector<TileKind>& of)
    {
        return std::any_of(of.begin(), of.end(), [](TileKind k) { return k == TileKind::hgt; });
    }
    // HGT tiles and GeoTIFF blocks share the budget: half each when a store
    // holds datasets of both.
    static std::size_t tiff_budget(std::size_t whole, const std::vector<TileKind>& of)
    {
        // The HGT side gets the whole less this, so an odd budget loses nothing: of 1001 bytes,
        // 500 go to the blocks and 501 to the tiles.
        return has_hgt(of) ? whole / 2 : whole;
    }
    // One handler for both, its calls never overlapping.
    Settings shared_settings(Settings settings, const std::vector<TileKind>& of)
    {
        if (!settings.on_warning) {
            settings.on_warning = [](const TileProblem& problem) {
                std::cerr << warning_lines(problem) << std::flush;
            };
        }
        // Held by pointer because a std::function must be copyable and a mutex is not; all copies
        // of the handler then lock the same one. It is not recursive, so a handler must not set
        // off another warning from this store on its own thread.
        auto serial = std::make_shared<std::mutex>();
        shared_handler = [handler = settings.on_warning, serial](const TileProblem& problem) {
            const std::lock_guard<std::mutex> lock(*serial);
            handler(problem);
        };
        settings.on_warning = shared_handler;
        if (has_tiff(of) && has_hgt(of)) {
            settings.budget_bytes -= tiff_budget(settings.budget_bytes, of);
        }
        return settings;
    }
};

namespace {

TileStore::Settings settings_of(std::size_t budget_bytes, TileStore::WarningHandler on_warning)
{
    TileStore::Settings settings;
    settings.budget_bytes = budget_bytes;
    settings.on_warning = std::move(on_warning);
    return settings;
}

// N for ellipsoidal heights beside a bulk lookup: a group of points' worth
// while each group of samples is on its way, the rest and the sum once the
// block's answers are in.
class UndulationsBeside final : public detail::BesideLookup {
public:
    // Keeps the grid by reference and the arrays by pointer, so they must outlive this object. For
    // each block the calls go begin, then any number of steps, then end, and the block's
    // elevations must be written before end adds to them.
    UndulationsBeside(const GeoidGrid& grid, const double* latitudes, const double* longitudes,
                      double* elevations, double missing)
        : grid_(grid), latitudes_(latitudes), longitudes_(longitudes), elevations_(elevations),
          missing_(missing)
    {
    }
    void begin(std::size_t start, std::size_t size) override
    {
        start_ = start;
        size_ = size;
        done_ = 0;
        // Grows but never shrinks, so later blocks reuse the buffer.
        if (undulations_.size() < size) {
            undulations_.resize(size);
        }
    }
    // Cut to what is left: with 96 of 100 points done, a step of 16 works out 4, and further steps
    // none.
    void step(std::size_t points) override { work_out(std::min(points, size_ - done_)); }
    void end() override
    {
        work_out(size_ - done_);
        GeoidGrid::add_to_elevations(undulations_.data(), elevations_ + start_, size_, missing_);
    }

private:
    void work_out(std::size_t count)
    {
        // Points are counted from the start of the whole query, undulations from the start of the
        // block: with start_ 256 and done_ 16, point 272 goes to slot 16.
        grid_.undulations(latitudes_ + start_ + done_, longitudes_ + start_ + done_,
                          undulations_.data() + done_, count);
        done_ += count;
    }

    const GeoidGrid& grid_;
    const double* const latitudes_;
    const double* const longitudes_;
    double* const elevations_;
    const double missing_;
    std::size_t start_ = 0;
    std::size_t size_ = 0;
    std::size_t done_ = 0; // of the block's points, those with N worked out
    std::vector<double> undulations_;
};

} // namespace

// Names match exactly, case included; for any other name the output is left as it was.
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

// The range test comes before the cast to an integer, which NaN would make undefined. For 45.5,
// 7.2 the cell is N45E007 and the key (45 + 90) * 360 + (7 + 180) = 48787.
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

// Defined here, where Impl is complete, as its unique_ptr needs to delete it.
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
    // Checked before anything is written, and needed because kinds is indexed below without a
    // bounds check.
    if (options.dataset >= impl_->datasets) {
        throw std::out_of_range("no dataset " + std::to_string(options.dataset) + " in this store");
    }
#ifdef VARNQUERY_HAVE_TIFF
    if (impl_->kinds[options.dataset] != TileKind::hgt) {
        detail::BulkLookup lookup(impl_->core, options, *impl_->tiff, impl_->on_warning);
        lookup.run(latitudes, longitudes, elevations, count);
        if (options.geoid != nullptr) {
            options.geoid->add_undulations(latitudes, longitudes, elevations, count,
                                           options.missing);
        }
        return;
    }
#endif
    if (options.geoid == nullptr) {
        detail::BulkLookup lookup(impl_->core, options);
        lookup.run(latitudes, longitudes, elevations, count);
        return;
    }
    UndulationsBeside undulations(*options.geoid, latitudes, longitudes, elevations,
                                  options.missing);
    // Declared after undulations, so it is destroyed first and never outlives the object it points
    // to.
    detail::BulkLookup lookup(impl_->core, options, &undulations);
    lookup.run(latitudes, longitudes, elevations, count);
}

// Degrees between samples, such as 1/3600 for a 1 arc-second grid. A point out of range or a cell
// whose grid cannot be had leaves the spacing at its default instead of throwing; only a bad
// dataset index throws here.
SampleSpacing TileStore::sample_spacing(double latitude, double longitude, std::size_t dataset)
{
    if (dataset >= impl_->datasets) {
        throw std::out_of_range("no dataset " + std::to_string(dataset) + " in this store");
    }
    SampleSpacing spacing;
    if (!detail::in_range(latitude, longitude)) {
        return spacing;
    }
    const detail::Cell cell = detail::cell_of(latitude, longitude);
    const auto of = [&spacing](const detail::Grid& grid) {
        spacing.latitude = 1.0 / grid.rows.per_degree;
        spacing.longitude = 1.0 / grid.cols.per_degree;
    };
#ifdef VARNQUERY_HAVE_TIFF
    if (impl_->kinds[dataset] != TileKind::hgt) {
        detail::TiffBlockReader reader(*impl_->tiff, dataset,
                                       [this](const TileProblem& problem, bool is_new) {
                                           // A problem already reported is not passed to the
                                           // handler again.
                                           if (is_new) {
                                               impl_->on_warning(problem);
                                           }
                                       });
        if (const detail::Grid* grid = reader.grid(cell)) {
            of(*grid);
        }
        return spacing;
    }
#endif
    // Each dataset has its own run of cell_count keys: N45E007 is 48787 in dataset 0 and 48787 +
    // 64800 = 113587 in dataset 1.
    const int key = detail::cell_number(cell) + static_cast<int>(dataset) * detail::cell_count;
    const detail::Access access = impl_->core.acquire(key, 1);
    if (const detail::SampleSource* source = access.source()) {
        of(source->grid());
    }
    return spacing;
}

// Block counts come from the GeoTIFF side alone, while evictions, failures and resident bytes are
// summed over both. The two sides are read one after the other, so during lookups the sums need
// not belong to a single moment.
TileStore::Statistics TileStore::statistics() const
{
    Statistics counts = impl_->core.statistics();
#ifdef VARNQUERY_HAVE_TIFF
    if (impl_->tiff != nullptr) {
        const detail::TiffBlocks::Statistics blocks = impl_->tiff->statistics();
        counts.blocks_decoded = blocks.blocks_decoded;
        counts.resident_blocks = blocks.resident_blocks;
        counts.evictions += blocks.evictions;
        counts.failures += blocks.failures;
        counts.resident_bytes += blocks.resident_bytes;
    }
#endif
    return counts;
}

void TileStore::drop_tiles()
{
    impl_->core.drop_all();
#ifdef VARNQUERY_HAVE_TIFF
    if (impl_->tiff != nullptr) {
        impl_->tiff->drop_all();
    }
#endif
}

std::size_t TileStore::budget_bytes() const
{
    return impl_->budget;
}

TileKind TileStore::kind(std::size_t dataset) const
{
    // Unlike plain indexing, at() throws std::out_of_range for a dataset the store does not have.
    return impl_->kinds.at(dataset);
}

} // namespace varnquery
