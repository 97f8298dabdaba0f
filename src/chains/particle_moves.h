// Moving particles with their mass: the pieces of the process chain that
// keeps mass per particle (legacy_chain = 0).
#pragma once

#include "chains/budget.h"
#include "state/mod_phys.h"

namespace ufp {

// Takes `lost` of the particles of bin j (capped at what the bin holds):
// the number and every component mass shrink by the same factor, so mass
// per particle and composition stay; the mass that left is booked to `mt`,
// the number to `nt`.  Returns the number taken.
double remove_particles(mod_phys& s, int box, int j, double lost, mass_term mt, number_term nt);

// Mass per particle of the background reservoir a box is mixed toward: its
// initial particles, at the fixed diameter with the initial composition.
bin_masses reservoir_unit_masses(const mod_phys& s, int box, int j);

// Total, composition and current diameter of bin j from its masses and
// number: a bin without mass loses its particles (booked as cleared), a bin
// without particles gets its fixed diameter.
void refresh_bin(mod_phys& s, int box, int j);

}  // namespace ufp
