// Brownian coagulation coefficients of one box (Fuchs interpolation formula).
// Exposed so that the coefficient table can be examined on its own; the
// model itself only calls coagulationrate.
#pragma once

#include "state/farray.h"
#include "state/mod_phys.h"

namespace ufp {

// What the Fuchs coefficient needs of one particle: its diameter (m),
// diffusion coefficient (m2/s), mean thermal speed (m/s) and Fuchs distance (m).
struct coag_particle {
    double d, D, c, g;
};
coag_particle coag_particle_of(const mod_phys& s, double d, double rho);

// Coagulation coefficient (m3/s) of two particles, symmetric bit for bit.
double fuchs_coefficient(const coag_particle& a, const coag_particle& b);

// K(a, b) in m^3/s for bins a, b = 1..15.  A fixed-size value type: no heap.
using coag_kernel_t = farray2<double, 1, nbin, 1, nbin>;

// The coefficient table of box `box` from its current `dsd`, `rhopart`,
// `tempinit` and `pamb`.  Reads the state only.
coag_kernel_t coagulation_kernel(const mod_phys& s, int box);

}  // namespace ufp
