// The C++ side of the varnquery Python package: a thin layer that converts
// and calls the library's TileStore. Every rule (tiles, nearest sample, no
// data) is the library's; nothing is computed here.

#include <varnquery/TileStore.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A TileStore whose warnings wait, collected, until Python takes them: the
// store reports from inside loops that run without the GIL.
class Store {
public:
    Store(const std::string& directory, std::size_t budget_bytes)
        : store_(directory, budget_bytes, [this](const std::string& lines) {
              const std::lock_guard<std::mutex> lock(mutex_);
              warnings_.push_back(lines);
          })
    {
    }

    double elevation(double latitude, double longitude)
    {
        double result = nan;
        {
            const py::gil_scoped_release unlocked;
            store_.get_elevations(&latitude, &longitude, &result, 1, nan);
        }
        return result;
    }

    py::array_t<double>
    elevations(const py::array_t<double, py::array::c_style | py::array::forcecast>& latitudes,
               const py::array_t<double, py::array::c_style | py::array::forcecast>& longitudes)
    {
        if (latitudes.ndim() != 1 || longitudes.ndim() != 1 ||
            latitudes.size() != longitudes.size()) {
            throw py::value_error("latitudes and longitudes must be 1-D arrays of one length");
        }
        py::array_t<double> result(latitudes.size());
        const double* lat = latitudes.data();
        const double* lon = longitudes.data();
        double* out = result.mutable_data();
        const auto count = static_cast<std::size_t>(latitudes.size());
        {
            const py::gil_scoped_release unlocked;
            store_.get_elevations(lat, lon, out, count, nan);
        }
        return result;
    }

    std::vector<std::string> take_warnings()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(warnings_, {});
    }

    py::dict statistics() const
    {
        const varnquery::TileStore::Statistics s = store_.statistics();
        py::dict result;
        result["loads"] = s.loads;
        result["evictions"] = s.evictions;
        result["failures"] = s.failures;
        result["resident_tiles"] = s.resident_tiles;
        result["resident_bytes"] = s.resident_bytes;
        return result;
    }

    std::size_t budget_bytes() const { return store_.budget_bytes(); }

private:
    std::mutex mutex_;
    std::vector<std::string> warnings_;
    varnquery::TileStore store_; // last: its handler uses the members above
};

} // namespace

PYBIND11_MODULE(_core, module)
{
    module.doc() = "C++ tile store behind varnquery.Reader; use varnquery.Reader instead.";
    module.attr("default_budget_bytes") = varnquery::TileStore::default_budget_bytes;
    py::class_<Store>(module, "Store")
        .def(py::init<const std::string&, std::size_t>(), py::arg("directory"),
             py::arg("budget_bytes"))
        .def("elevation", &Store::elevation, py::arg("latitude"), py::arg("longitude"))
        .def("elevations", &Store::elevations, py::arg("latitudes"), py::arg("longitudes"))
        .def("take_warnings", &Store::take_warnings)
        .def("statistics", &Store::statistics)
        .def_property_readonly("budget_bytes", &Store::budget_bytes);
}
