// The quantities users report from a size distribution, worked out once for
// every consumer (the NetCDF file, the Python package, sweeps, fits and
// sensitivity analyses).
//
// Input: any set of bins, each with its number, its representative diameter
// and its edges (for the moving bins of a run, the current edges of
// output/current_edges.h).  A bin is occupied when its number is > 0 and its
// edges are finite; the others hold nothing.
//
// Counts above or below a diameter x come from the cumulative number
// distribution with each bin's number spread evenly in log10 D between its
// edges: a bin adds N (log10 x - log10 lo) / (log10 hi - log10 lo) of its
// number below x when lo < x < hi, all of it when hi <= x.  A bin without a
// positive width (neighbours of one diameter) counts whole, by its diameter.
// This is the rule of the comparison's rebinning, so a count below x equals
// the rebinned number of the instrument bins below x.
//
// The mass below 100 nm (PM0.1) follows the same rule: a bin's particles
// share one composition, so its mass goes with its number.
//
// Diameters in nm, numbers in cm-3, masses in ug m-3.
#pragma once

#include <cstddef>
#include <vector>

#include "output/snapshot.h"

namespace ufp {

struct size_quantities {
    double total_number = 0;             // cm-3
    double below_10nm = 0;               // cm-3
    double above_10nm = 0;               // cm-3
    double above_23nm = 0;               // cm-3
    double from_10_to_100nm = 0;         // cm-3
    double above_100nm = 0;              // cm-3
    double mean_diameter = 0;            // nm, number-weighted arithmetic mean
    double geometric_mean_diameter = 0;  // nm, exp of the number-weighted mean of ln D
    double geometric_width = 0;          // 1, exp of the number-weighted std of ln D
    double surface = 0;                  // um2 cm-3, sum N pi D^2
    double volume = 0;                   // um3 cm-3, sum N pi/6 D^3
};

struct mass_quantities {
    double pm01 = 0;              // ug m-3, particle mass below 100 nm
    double particle_mass = 0;     // ug m-3, all particles
    double gas_mass = 0;          // ug m-3, all components' gas
    double nonvolatile_mass = 0;  // ug m-3, particle mass of the components with C* = 0
    // Per volatility class (volatility_classes): particle and gas mass.
    std::vector<double> particle_by_class, gas_by_class;
};

// Number of particles below diameter `cut` (nm) by the rule above.
double number_below(const double* number, const double* diameter, const double* lower,
                    const double* upper, std::size_t nbins, double cut);

// Share (0..1) of a bin's number below `cut`.
double share_below(double diameter, double lower, double upper, double cut);

size_quantities size_quantities_of(const double* number, const double* diameter,
                                   const double* lower, const double* upper, std::size_t nbins);

// The volatility classes of components of saturation concentration `cstar`
// (ug m-3): decades of C* centred on the integers, class k holding the
// components with k - 1/2 <= log10 C* < k + 1/2, for k from
// volatility_class_lowest to volatility_class_highest (state/constants/
// reporting.h; a component beyond them is counted in the end class on its
// side).  `centres` lists the classes' log10 C*; `of` gives each component's
// index into `centres`, or -1 for a component of no vapour pressure (C* = 0,
// the non-volatile one).
struct volatility_classes {
    std::vector<double> centres;  // log10 C*, ug m-3
    std::vector<int> of;          // per component
};
volatility_classes volatility_classes_of(const double* cstar, std::size_t ncomps);

// `mass` is [bin][component], `gas` [component] of the same box.
mass_quantities mass_quantities_of(const double* number, const double* diameter,
                                   const double* lower, const double* upper, std::size_t nbins,
                                   const double* mass, const double* gas, std::size_t ncomps,
                                   const volatility_classes& classes);

// Both families for every box of one output call of a run, on the bins'
// current edges (current_edges, the fixed grid's bin widths for a lone
// occupied bin) and the run's C* at its temperature.  The gas of a box is
// the gas of the same box number.
struct box_quantities {
    int box = 0;
    size_quantities size;
    mass_quantities mass;
};
std::vector<box_quantities> stage_quantities(const stage_snapshot& v, const grid_snapshot& g);

}  // namespace ufp
