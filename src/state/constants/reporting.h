// The diameters at which the reported particle counts are cut, and the
// width of the volatility classes the mass is reported in.
#pragma once

namespace ufp {

constexpr double nucleation_cut_nm = 10.0;      // "number below / above 10 nm"
constexpr double regulation_cut_nm = 23.0;      // the solid-particle count of vehicle regulation
constexpr double ultrafine_cut_nm = 100.0;      // ultrafine particles and PM0.1
constexpr double volatility_class_width = 1.0;  // decades of C*, classes centred on integers
// The classes every run reports, the same at every temperature (so that runs
// of a sweep over tempinit share them): log10 C* from -10 to 10; a component
// beyond them is counted in the end class on its side.
constexpr int volatility_class_lowest = -10;
constexpr int volatility_class_highest = 10;

}  // namespace ufp
