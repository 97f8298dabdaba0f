// The derived quantities (derived/derived_quantities.h) of one box, for the
// Python package's test that its pure-Python port gives the same bits.
#include "python/derived_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "derived/derived_quantities.h"
#include "state/constants/reporting.h"

namespace py = pybind11;

namespace ufp {
namespace {

using darray = py::array_t<double, py::array::c_style | py::array::forcecast>;

void check_length(const darray& a, py::ssize_t n, const char* name) {
    if (a.ndim() != 1 || a.shape(0) != n)
        throw std::invalid_argument(std::string(name) + ": a 1-d array of " + std::to_string(n) +
                                    " values (one per bin) is needed");
}

// The number of bins, all four arrays checked against it.
std::size_t bins_of(const darray& number, const darray& diameter, const darray& lower,
                    const darray& upper) {
    const py::ssize_t n = number.ndim() == 1 ? number.shape(0) : -1;
    const std::pair<const darray*, const char*> arrays[] = {
        {&number, "number"}, {&diameter, "diameter"}, {&lower, "lower"}, {&upper, "upper"}};
    for (const auto& [a, name] : arrays) check_length(*a, n, name);
    return static_cast<std::size_t>(n);
}

py::dict size_dict(const darray& number, const darray& diameter, const darray& lower,
                   const darray& upper) {
    const std::size_t n = bins_of(number, diameter, lower, upper);
    const size_quantities q =
        size_quantities_of(number.data(), diameter.data(), lower.data(), upper.data(), n);
    py::dict d;
    d["total_number"] = q.total_number;
    d["number_below_10nm"] = q.below_10nm;
    d["number_above_10nm"] = q.above_10nm;
    d["number_above_23nm"] = q.above_23nm;
    d["number_10_100nm"] = q.from_10_to_100nm;
    d["number_above_100nm"] = q.above_100nm;
    d["mean_diameter"] = q.mean_diameter;
    d["geometric_mean_diameter"] = q.geometric_mean_diameter;
    d["geometric_width"] = q.geometric_width;
    d["surface_area"] = q.surface;
    d["volume"] = q.volume;
    return d;
}

py::dict mass_dict(const darray& number, const darray& diameter, const darray& lower,
                   const darray& upper, const darray& mass, const darray& gas,
                   const darray& cstar) {
    const std::size_t n = bins_of(number, diameter, lower, upper);
    const py::ssize_t nc = cstar.ndim() == 1 ? cstar.shape(0) : -1;
    check_length(cstar, nc, "saturation concentration");
    check_length(gas, nc, "gas");
    if (mass.ndim() != 2 || static_cast<std::size_t>(mass.shape(0)) != n || mass.shape(1) != nc)
        throw std::invalid_argument("mass: a (bin, component) array is needed");
    const volatility_classes v = volatility_classes_of(cstar.data(), static_cast<std::size_t>(nc));
    const mass_quantities q = mass_quantities_of(number.data(), diameter.data(), lower.data(),
                                                 upper.data(), n, mass.data(), gas.data(),
                                                 static_cast<std::size_t>(nc), v);
    py::dict d;
    d["pm01"] = q.pm01;
    d["particle_mass"] = q.particle_mass;
    d["gas_mass"] = q.gas_mass;
    d["nonvolatile_particle_mass"] = q.nonvolatile_mass;
    d["log10_cstar_class"] = v.centres;
    d["component_class"] = v.of;
    d["particle_mass_by_class"] = q.particle_by_class;
    d["gas_mass_by_class"] = q.gas_by_class;
    return d;
}

}  // namespace

void add_derived_functions(py::module_& m) {
    m.def("size_quantities", &size_dict, py::arg("number"), py::arg("diameter"), py::arg("lower"),
          py::arg("upper"),
          "The reported quantities of one box's bins (1-d arrays: number cm-3, diameter and\n"
          "edges nm; bins with no number or without finite edges hold nothing): the counts\n"
          "(cm-3) below 10 nm, above 10 and 23 nm, 10 to 100 nm and above 100 nm from the\n"
          "cumulative distribution spread evenly in log10 D between each bin's edges, the\n"
          "number-mean and geometric-mean diameter (nm), the geometric width, the surface\n"
          "(um2 cm-3) and the volume (um3 cm-3).");
    m.def("mass_quantities", &mass_dict, py::arg("number"), py::arg("diameter"), py::arg("lower"),
          py::arg("upper"), py::arg("mass"), py::arg("gas"), py::arg("saturation_concentration"),
          "The mass quantities of one box (mass (bin, component) and gas (component) in\n"
          "ug m-3, C* in ug m-3): PM0.1, particle and gas mass, the non-volatile particle\n"
          "mass and the particle and gas mass per volatility class (decades of C* centred on\n"
          "the integers, from the lowest class a component is in to the highest).");
    py::dict cuts;
    cuts["nucleation"] = nucleation_cut_nm;
    cuts["regulation"] = regulation_cut_nm;
    cuts["ultrafine"] = ultrafine_cut_nm;
    m.attr("reporting_cuts_nm") = cuts;
    m.attr("volatility_class_width") = volatility_class_width;
    m.attr("volatility_classes") =
        py::make_tuple(volatility_class_lowest, volatility_class_highest);
}

}  // namespace ufp
