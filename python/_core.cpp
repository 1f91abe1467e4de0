// The C++ side of the varnquery Python package: a thin layer that converts
// and calls the library's TileStore and geoid grids. Every rule (tiles,
// samples, interpolation, no data, heights) is the library's; nothing is
// computed here.

#include <varnquery/GeoidGrid.h>

#include <varnquery/Dataset.h>
#include <varnquery/TileStore.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

varnquery::Interpolation interpolation_of(const std::string& name)
{
    varnquery::Interpolation interpolation = varnquery::Interpolation::nearest;
    if (varnquery::interpolation_named(name, interpolation)) {
        return interpolation;
    }
    throw py::value_error("interpolation must be 'nearest', 'bilinear' or 'cubic', not '" + name +
                          "'");
}

varnquery::Heights heights_of(const std::string& name)
{
    varnquery::Heights heights = varnquery::Heights::geoid;
    if (varnquery::heights_named(name, heights)) {
        return heights;
    }
    throw py::value_error("heights must be 'geoid' or 'ellipsoid', not '" + name + "'");
}

const char* kind_name(varnquery::TileProblem::Kind kind)
{
    switch (kind) {
    case varnquery::TileProblem::Kind::missing:
        break;
    case varnquery::TileProblem::Kind::unreadable:
        return "unreadable";
    case varnquery::TileProblem::Kind::not_a_file:
        return "not_a_file";
    case varnquery::TileProblem::Kind::wrong_size:
        return "wrong_size";
    case varnquery::TileProblem::Kind::read_failed:
        return "read_failed";
    case varnquery::TileProblem::Kind::unavailable:
        return "unavailable";
    case varnquery::TileProblem::Kind::invalid:
        return "invalid";
    }
    return "missing";
}

// The problems a call met, for Python: (tile, path as bytes, kind, size).
py::list problems_of(const std::vector<varnquery::MetProblem>& met)
{
    py::list problems;
    for (const varnquery::MetProblem& m : met) {
        problems.append(py::make_tuple(m.problem.tile, py::bytes(m.problem.path),
                                       kind_name(m.problem.kind), m.problem.size,
                                       m.problem.reason));
    }
    return problems;
}

class Store {
public:
    // The directory and the geoid grid file (empty: the dataset's default)
    // as the file system's bytes (os.fsencode). A grid named is opened now;
    // the default one is that of the tiles' datum.
    Store(const py::bytes& directory, std::size_t budget_bytes, const py::bytes& geoid)
        : store_(std::string(directory), settings(budget_bytes)),
          geoid_(varnquery::datum_of(store_.kind()), std::string(geoid))
    {
    }

    // (elevation or NaN, problems met)
    py::tuple elevation(double latitude, double longitude, const std::string& interpolation,
                        const std::string& heights)
    {
        double result = nan;
        std::vector<varnquery::MetProblem> met;
        varnquery::LookupOptions options = options_for(interpolation, met);
        const varnquery::Heights kind = heights_of(heights);
        {
            const py::gil_scoped_release unlocked;
            varnquery::get_heights(store_, geoid_, kind, &latitude, &longitude, &result, 1,
                                   options);
        }
        return py::make_tuple(result, problems_of(met));
    }

    // Looks up one contiguous stretch of points into `out` (all float64, of
    // one length) without the GIL; returns the problems met, each with the
    // index of its first point in the stretch.
    py::list fill(const py::array_t<double, py::array::c_style>& latitudes,
                  const py::array_t<double, py::array::c_style>& longitudes,
                  py::array_t<double, py::array::c_style>& out, const std::string& interpolation,
                  const std::string& heights)
    {
        if (latitudes.ndim() != 1 || longitudes.ndim() != 1 || out.ndim() != 1 ||
            latitudes.size() != longitudes.size() || out.size() != latitudes.size()) {
            throw py::value_error("latitudes, longitudes and out must be 1-D and of one length");
        }
        std::vector<varnquery::MetProblem> met;
        varnquery::LookupOptions options = options_for(interpolation, met);
        const double* lat = latitudes.data();
        const double* lon = longitudes.data();
        double* result = out.mutable_data();
        const auto count = static_cast<std::size_t>(latitudes.size());
        const varnquery::Heights kind = heights_of(heights);
        {
            const py::gil_scoped_release unlocked;
            varnquery::get_heights(store_, geoid_, kind, lat, lon, result, count, options);
        }
        py::list problems;
        for (const varnquery::MetProblem& m : met) {
            problems.append(py::make_tuple(m.point, m.problem.tile, py::bytes(m.problem.path),
                                           kind_name(m.problem.kind), m.problem.size,
                                           m.problem.reason));
        }
        return problems;
    }

    py::tuple statistics() const
    {
        const varnquery::TileStore::Statistics s = store_.statistics();
        return py::make_tuple(s.loads, s.evictions, s.failures, s.sample_reads, s.resident_tiles,
                              s.resident_bytes, s.blocks_decoded, s.resident_blocks);
    }

    std::size_t budget_bytes() const { return store_.budget_bytes(); }

private:
    static varnquery::TileStore::Settings settings(std::size_t budget_bytes)
    {
        varnquery::TileStore::Settings settings;
        settings.budget_bytes = budget_bytes;
        // Problems reach Python through each call, not through the handler.
        settings.on_warning = [](const varnquery::TileProblem&) {};
        return settings;
    }
    static varnquery::LookupOptions options_for(const std::string& interpolation,
                                                std::vector<varnquery::MetProblem>& met)
    {
        varnquery::LookupOptions options;
        options.missing = nan;
        options.interpolation = interpolation_of(interpolation);
        options.problems = &met;
        return options;
    }

    varnquery::TileStore store_;
    varnquery::DatasetGeoid geoid_;
};

// The library's tile key of each point (-1: none), for grouping points by tile.
py::array_t<std::int64_t> tile_keys(const py::array_t<double, py::array::c_style>& latitudes,
                                    const py::array_t<double, py::array::c_style>& longitudes)
{
    if (latitudes.ndim() != 1 || longitudes.ndim() != 1 || latitudes.size() != longitudes.size()) {
        throw py::value_error("latitudes and longitudes must be 1-D and of one length");
    }
    py::array_t<std::int64_t> keys(latitudes.size());
    const double* lat = latitudes.data();
    const double* lon = longitudes.data();
    std::int64_t* out = keys.mutable_data();
    const auto count = static_cast<std::size_t>(latitudes.size());
    {
        const py::gil_scoped_release unlocked;
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = varnquery::tile_key(lat[i], lon[i]);
        }
    }
    return keys;
}

// The library's description of the dataset in the directory, as far as the
// Python side needs it: (kind: "hgt", "copernicus_glo30", "copernicus_glo90"
// or "geotiff"; how many cells have a tile file). Throws DatasetError.
py::tuple describe_dataset(const py::bytes& directory)
{
    const std::string name(directory);
    varnquery::DatasetDescription description;
    {
        const py::gil_scoped_release unlocked;
        description = varnquery::describe_dataset(name);
    }
    return py::make_tuple(varnquery::kind_id(description.kind), description.tile_count);
}

} // namespace

PYBIND11_MODULE(_core, module)
{
    module.doc() = "C++ tile store behind varnquery.Reader; use varnquery.Reader instead.";
    module.attr("default_budget_bytes") = varnquery::TileStore::default_budget_bytes;
    module.attr("version") = VARNQUERY_VERSION;
    py::register_exception<varnquery::GeoidError>(module, "GeoidError", PyExc_OSError);
    py::register_exception<varnquery::DatasetError>(module, "DatasetError", PyExc_ValueError);
    py::class_<Store>(module, "Store")
        .def(py::init<const py::bytes&, std::size_t, const py::bytes&>(), py::arg("directory"),
             py::arg("budget_bytes"), py::arg("geoid"))
        .def("elevation", &Store::elevation, py::arg("latitude"), py::arg("longitude"),
             py::arg("interpolation"), py::arg("heights"))
        .def("fill", &Store::fill, py::arg("latitudes"), py::arg("longitudes"), py::arg("out"),
             py::arg("interpolation"), py::arg("heights"))
        .def("statistics", &Store::statistics)
        .def_property_readonly("budget_bytes", &Store::budget_bytes);
    module.def("tile_keys", &tile_keys, py::arg("latitudes"), py::arg("longitudes"));
    module.def("describe_dataset", &describe_dataset, py::arg("directory"));
}
