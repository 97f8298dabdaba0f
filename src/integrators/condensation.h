// The condensation integrators: the explicit sub-step of boxes 1 and 2 and
// of box 3, the implicit integrators (integrator 1, and 2 through
// bdf_condensation.h), and the pieces they share: the gas's partial
// pressures and the largest rate.
#pragma once

#include <cstdint>

#include "state/mod_phys.h"
#include "state/run_status.h"

namespace ufp {

// A sub-step shorter than this makes practically no progress.
constexpr double min_substep = 1e-9;

// One explicit condensation update of boxes 1 and 2 over the sub-step in
// dtode (both boxes' bins side by side in vector lanes, the bits of a
// bin-by-bin update), then their gas, partial pressures and diameters.
void condense_main(mod_phys& s);

// The same update of box 3.  Particles that shrink below the grid or grow
// past its upper edge leave the model in the established chain.
void condense_box3(mod_phys& s);

// Where the largest condensation rate sits.
struct rate_site {
    int box = 0, comp = 0, bin = 0;
    double rate = 0.0;
};

// Largest |hcond| over the whole array, NaN skipped, floored at 0.1 (single
// precision): the rate that limits the condensation sub-step.
double largest_rate(const mod_phys& s);

// Where the largest |hcond| sits, and its value (not floored).
rate_site largest_rate_site(const mod_phys& s);

// The implicit condensation integrator (integrator = 1; 2 hands the call to
// bdf_condensation, bdf_condensation.h) for one box, from
// `clock` (named `clock_name` in messages) to `t_end`: leaves the box's
// masses, numbers, diameters, compositions and gas consistent, the clock at
// t_end and dtode at its last step, and adds its accepted steps to `steps`.
// A failure names the time, the box and the bin.
run_status implicit_condensation(mod_phys& s, int box, double& clock, double t_end,
                                 const char* clock_name, std::int64_t& steps);

// The condensation flux dp/dt (µg m-3 s-1) of every component and bin of a
// box as the implicit integrator sees it at the state: hcond·ptot of the
// rate routine, with the diameters worked out from mass and number and the
// partial pressures from the gas.  flux[k][j] is component k + 1, bin j + 1.
void implicit_rates(const mod_phys& s, int box, double flux[ncomp][nbin]);

// Mixing ratio and partial pressure of every component of a box from its gas.
void update_vapour(mod_phys& s, int box);

}  // namespace ufp
