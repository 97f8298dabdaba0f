// Booking of the run's budget (state/budget.h) and its balances.
#pragma once

#include <string>

#include "state/mod_phys.h"

namespace ufp {

// The particle mass, gas and number of a box as they are now, added `sign`
// times to the given terms (the initial or the final state, or a hand-over).
void book_state(mod_phys& s, int box, mass_term m, gas_term g, number_term n, double sign = 1.0);
// The same for the particles alone, added `sign` times (+1 or -1).
void book_particles(mod_phys& s, int box, mass_term m, number_term n, double sign = 1.0);

// Particle mass of every component in bin j (µg m-3), as a snapshot.
struct bin_masses {
    double p[ncomp + 1] = {};
};
bin_masses masses_of(const mod_phys& s, int box, int j);

// Numbers and masses of the bins of boxes first..last before a process, to
// book what it moved.
struct bins_snapshot {
    double u[nbox + 1][nbin + 1] = {};
    bin_masses m[nbox + 1][nbin + 1];
    bins_snapshot(const mod_phys& s, int first, int last);
    // Mass per particle of each component of bin j as it was (0 if empty).
    bin_masses unit(int box, int j) const;
};

// The change of a box's particles from `u0`, `m0` to the bin as it is now,
// booked as a transfer: a gain carries `unit` (µg per particle of each
// component) from the giver, a loss the bin's own mass per particle.
void book_transfer(mod_phys& s, int box, int j, double u0, const bin_masses& m0,
                   const bin_masses& unit, mass_term in, mass_term out, number_term nin,
                   number_term nout);

// The residual of each balance (what the booked terms leave unexplained),
// and that residual relative to the sum of the magnitudes of the terms.
double mass_residual(const run_budget& b, int box, int c);
double gas_residual(const run_budget& b, int box, int c);
double number_residual(const run_budget& b, int box);
struct box_closure {
    double particle = 0, gas = 0, number = 0;              // residual, summed over components
    double particle_rel = 0, gas_rel = 0, number_rel = 0;  // largest relative residual
};
box_closure closure_of(const run_budget& b, int box);

// One line of the budget of a box, as the end of a run reports it.
std::string budget_line(const run_budget& b, int box);

}  // namespace ufp
