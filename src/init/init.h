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

// Geometric (in particle volume) sectional grid, identical in every box.
void spacediscr(mod_phys& s);

// Lognormal initial populations of boxes 1, 2 and 4 (box 3 starts empty).
void ininumdistr(mod_phys& s);

// Emitted number `uemis` and component mass `hemis` per bin (box 1 only).
void ininufpemis(mod_phys& s);

}  // namespace ufp
