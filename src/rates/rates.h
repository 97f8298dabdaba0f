// Process rates: condensation/evaporation, Brownian coagulation, dry deposition.
#pragma once

#include "rates/simd_path.h"
#include "state/mod_phys.h"

namespace ufp {

// Condensation (+) / evaporation (-) rates `hcond` of boxes 1..3; leaves intlv = 3.
void condevaprate(mod_phys& s);

// The same on the given vector path (which the CPU must support), whatever
// the process uses: every path gives the same bits.
void condevaprate_on(mod_phys& s, simd_path path);

// Fuchs coagulation production and loss terms for boxes 1..4; leaves intlv = 4.
void coagulationrate(mod_phys& s);

// Dry deposition velocity per bin (resistance model); leaves intlv = 4.
void vdeposit(mod_phys& s);

// Calls vdeposit, then fills the deposition terms `dry` of boxes 1 and 2.
void ufpdeposition(mod_phys& s);

// The air's part of the deposition velocity (the same for every particle).
struct deposition_air {
    double T = 0, nu = 0, ustar = 0, ra = 0, lambda = 0;
};
deposition_air deposition_air_of(const mod_phys& s);

// Dry deposition velocity (m/s) of a particle of diameter d (m), density rho.
double deposition_velocity(const deposition_air& a, double d, double rho);

// The deposition term `dry` of a box from the velocity in cm/s (0 for boxes
// 3 and 4), and the first-order loss rate (1/s) of particle number it gives:
// box 1 loses dry/2200 per second (an effective height of about 7.3 m), box
// 2 the term itself (about 2,054 m).
double deposition_term(int box, double v_cm);
double deposition_loss_rate(int box, double dry);

}  // namespace ufp
