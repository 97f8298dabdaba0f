// Initial state: component split and gas phase, size-bin grid, initial size
// distributions, emitted size distribution.
#pragma once

#include "state/mod_phys.h"

namespace ufp {

// Gaussian split of particle mass over the components, gas phase of the four
// boxes, particle density, saturation vapour pressures, mixing ratios.
void inimfavp(mod_phys& s);

// The saturation vapour pressures (and, without the composition model, the
// saturation concentrations) at the air temperature tempinit.
void saturation_vapour_pressures(mod_phys& s);

// The gas amounts pgas as mixing ratios and partial pressures in the air of
// tempinit and pamb.
void gas_mixing_ratios(mod_phys& s);

// Geometric (in particle volume) sectional grid, identical in every box.
void spacediscr(mod_phys& s);

// Lognormal initial populations of boxes 1, 2 and 4 (box 3 starts empty).
void ininumdistr(mod_phys& s);

// The mass of each component per particle, as a share `x` of the mass of a
// particle of the bin's fixed diameter, that the built-in start gives bin
// `bin` of box `box` (1, 2 or 4), after ininumdistr: that start's own where
// it holds particles, else the two modes' compositions mixed in the ratio of
// their number densities at the bin's diameter.  The mode tables are taken
// as given: shares that sum to 0.999 give 0.999 of the particle's mass, as
// in the built-in start.
void bin_composition(const mod_phys& s, int box, int bin, comp_t& x);

// Box `box` (1, 2 or 4) starts with `number_m3[q]` particles per m^3 in bin
// q = 1..15 (index 0 unused), at the bins' fixed diameters, each bin with
// the composition bin_composition gives it; after ininumdistr.
void measured_start(mod_phys& s, int box, const double (&number_m3)[nbin + 1]);

// Emitted number `uemis` and component mass `hemis` per bin (box 1 only).
void ininufpemis(mod_phys& s);

}  // namespace ufp
