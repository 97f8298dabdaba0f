// Where the particles made by coagulation go: a volume-conserving sectional
// scheme on the bins' current particle sizes, semi-implicit in time.
#pragma once

#include "rates/coagulation_kernel.h"
#include "state/mod_phys.h"

namespace ufp {

// One box's bins as coagulation sees them.  `unit_mass` is the mass of one
// particle of each bin (µg; any positive value, in any order of the bins),
// `number` the particles per m³, `mass` the component masses (µg m-3).
struct coag_bins {
    double unit_mass[nbin + 1] = {};
    double number[nbin + 1] = {};
    double mass[ncomp + 1][nbin + 1] = {};
};

// Advances `b` over dt with the coefficients K (m³ s-1): the particle made
// by a pair of bins l, m has the mass of both, unit_mass(l) + unit_mass(m),
// and is shared between the two bins whose unit masses bracket it so that
// both its number (one particle) and its mass are kept; one heavier than
// the heaviest bin stays, with all its mass, in the heaviest bin.  Each
// component's masses are solved bin by bin in ascending unit mass with the
// production of the lighter bins already at the new time (semi-implicit),
// so every mass stays non-negative for any dt and the sum of each
// component over the bins is kept to round-off.  On return `number` is the
// new mass of each bin over its unit mass: the bins keep their particle size.
void coagulate(const coag_kernel_t& K, double dt, coag_bins& b);

}  // namespace ufp
