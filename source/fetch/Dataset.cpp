/*
 * Turns a dataset and a cell into names: the URL a tile is fetched from, the path it is saved
 * under and the paths where it may already be. Most are cut from tile_basename, whose first three
 * characters are the latitude and the rest the longitude. URL templates go through one table of
 * placeholders, which url_template_error checks against and tile_url fills in from, so a template
 * must pass the first before it reaches the second.
 */
#include "Dataset.h"

#include "TileFormat.h"

namespace varnquery::fetch {
namespace {

// Copernicus_DSM_COG_10_N45_00_E007_00_DEM: _10_ for GLO-30's one
// arc-second, _30_ for GLO-90's three. To be the GeoTIFF reader's own name
// function once both are in the library.
std::string copernicus_name(Dataset dataset, detail::Cell cell)
{
    const std::string basename = detail::tile_basename(cell);
    // For N45E007 the pieces are N45 and E007, so glo90 gives
    // Copernicus_DSM_COG_30_N45_00_E007_00_DEM.
    return std::string("Copernicus_DSM_COG_") + (dataset == Dataset::glo30 ? "10" : "30") + "_" +
           basename.substr(0, 3) + "_00_" + basename.substr(3) + "_00_DEM";
}

struct Placeholder {
    std::string_view name;
    std::string (*value)(detail::Cell);
};

// The lambdas capture nothing, so they convert to the plain function pointer in Placeholder. A row
// added here is accepted by url_template_error and filled in by tile_url at once.
const Placeholder placeholders[] = {
    {"name", [](detail::Cell cell) { return detail::tile_basename(cell); }},
    {"lat", [](detail::Cell cell) { return detail::tile_basename(cell).substr(0, 3); }},
    {"lon", [](detail::Cell cell) { return detail::tile_basename(cell).substr(3); }},
    {"lat_int", [](detail::Cell cell) { return std::to_string(cell.lat); }},
    {"lon_int", [](detail::Cell cell) { return std::to_string(cell.lon); }},
};

const Placeholder* placeholder_named(std::string_view name)
{
    for (const Placeholder& placeholder : placeholders) {
        if (placeholder.name == name) {
            return &placeholder;
        }
    }
    return nullptr;
}

} // namespace

bool dataset_named(std::string_view name, Dataset& dataset)
{
    for (const Dataset candidate : {Dataset::srtm1, Dataset::glo30, Dataset::glo90}) {
        if (dataset_name(candidate) == name) {
            dataset = candidate;
            return true;
        }
    }
    return false;
}

std::string_view dataset_name(Dataset dataset)
{
    switch (dataset) {
    case Dataset::glo30:
        return "glo30";
    case Dataset::glo90:
        return "glo90";
    case Dataset::srtm1:
        break;
    }
    return "srtm1";
}

TileKind tile_kind(Dataset dataset)
{
    return dataset == Dataset::srtm1 ? TileKind::hgt_gzip : TileKind::geotiff;
}

std::string default_url_template(Dataset dataset)
{
    switch (dataset) {
    case Dataset::glo30:
        // The 10 here and the 30 below repeat what copernicus_name writes; saved_path does not
        // read them from the URL, so the two places must be changed together.
        return "https://copernicus-dem-30m.s3.amazonaws.com/"
               "Copernicus_DSM_COG_10_{lat}_00_{lon}_00_DEM/"
               "Copernicus_DSM_COG_10_{lat}_00_{lon}_00_DEM.tif";
    case Dataset::glo90:
        return "https://copernicus-dem-90m.s3.amazonaws.com/"
               "Copernicus_DSM_COG_30_{lat}_00_{lon}_00_DEM/"
               "Copernicus_DSM_COG_30_{lat}_00_{lon}_00_DEM.tif";
    case Dataset::srtm1:
        break;
    }
    return "https://s3.amazonaws.com/elevation-tiles-prod/skadi/{lat}/{name}.hgt.gz";
}

std::string url_template_error(std::string_view url_template)
{
    if (url_template.rfind("http://", 0) != 0 && url_template.rfind("https://", 0) != 0) {
        return "it must start with http:// or https://";
    }
    // Each search resumes after the last '}' found. A '}' with no '{' before it is plain text,
    // while "{}" gives an empty name, which no placeholder has, and is refused.
    for (std::size_t at = 0; (at = url_template.find('{', at)) != std::string_view::npos;) {
        const std::size_t end = url_template.find('}', at);
        if (end == std::string_view::npos) {
            return "a '{' has no '}'";
        }
        const std::string_view name = url_template.substr(at + 1, end - at - 1);
        if (placeholder_named(name) == nullptr) {
            return "{" + std::string(name) + "} is not a placeholder";
        }
        at = end + 1;
    }
    return {};
}

std::string tile_url(std::string_view url_template, detail::Cell cell)
{
    std::string url;
    std::size_t at = 0;
    for (std::size_t open; (open = url_template.find('{', at)) != std::string_view::npos;) {
        const std::size_t end = url_template.find('}', open);
        url += url_template.substr(at, open - at);
        // Neither the '}' nor the lookup is tested here: both rest on url_template_error having
        // returned an empty string for this template. With "a/{lat}.gz" and N45E007 the loop adds
        // "a/" and "N45", and the append after it adds ".gz".
        url += placeholder_named(url_template.substr(open + 1, end - open - 1))->value(cell);
        at = end + 1;
    }
    url += url_template.substr(at);
    return url;
}

std::string saved_path(Dataset dataset, detail::Cell cell)
{
    if (dataset == Dataset::srtm1) {
        const std::string basename = detail::tile_basename(cell);
        return basename.substr(0, 3) + "/" + basename + ".hgt.gz";
    }
    const std::string name = copernicus_name(dataset, cell);
    return name + "/" + name + ".tif";
}

std::vector<std::string> reader_paths(Dataset dataset, const std::string& directory,
                                      detail::Cell cell)
{
    std::vector<std::string> paths;
    if (dataset == Dataset::srtm1) {
        for (const detail::TileCandidate& candidate :
             detail::tile_candidates(directory, detail::tile_basename(cell))) {
            paths.push_back(candidate.path);
        }
        return paths;
    }
    const std::string name = copernicus_name(dataset, cell);
    // The tile may lie directly in the directory or in its own folder. The second path is built
    // from saved_path, so what an earlier run saved is found again.
    paths.push_back(detail::join_path(directory, name + ".tif"));
    paths.push_back(detail::join_path(directory, saved_path(dataset, cell)));
    return paths;
}

} // namespace varnquery::fetch
