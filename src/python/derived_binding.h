// The reported quantities of a size distribution in ufpbox._core.
#pragma once

#include <pybind11/pybind11.h>

namespace ufp {

void add_derived_functions(pybind11::module_& m);

}  // namespace ufp
