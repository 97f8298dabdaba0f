// One box of condensation as an implicit integrator sees it (integrator =
// 1, and any further one): its amounts, the rate terms of its bins, its bare
// cores, and how a call takes the box from the model state and puts it back.  Bins and
// components are 0-based here (bin j + 1, component k + 1 of the model).
#pragma once

#include <string>

#include "rates/rates.h"
#include "state/constants/physical.h"
#include "state/mod_phys.h"
#include "state/run_status.h"

namespace ufp::condensation_box {

// Absolute tolerance of a component: this share of the box's total of it
// (gas plus particles).
constexpr double component_share = 1e-6;

// The amounts of one box the integrator works on: p[k][j] µg m-3 of
// component k (0-based) in bin j (0-based), g[k] in the gas.
struct amounts {
    double p[ncomp][nbin];
    double g[ncomp];
};

// The terms held over one step.
struct step_terms {
    double a[ncomp][nbin];     // gf·ptot/mass, per Pa per s
    double beta[ncomp][nbin];  // Raoult and Kelvin slope of the equilibrium pressure, Pa per µg m-3
};

// What does not change within one call for a box.
struct box_setup {
    int box = 0;
    int k0 = 0;  // first volatile component, 0-based
    condevap_air air;
    double alpha[ncomp];  // partial pressure per µg m-3 of gas
    double vap[ncomp];    // vapour pressure
    double u[nbin], rho[nbin];
    double core_moles[nbin];  // moles of the non-volatile core (0 without one)
    double core_mass[nbin];
    double atol[ncomp];     // absolute tolerance of each component
    double bin_atol[nbin];  // absolute tolerance of the masses in a bin
    // The box as the call found it, for the run's budget.
    double p_entry[ncomp], g_entry[ncomp], u_entry;
};

// Partial pressure of a gas amount of component k, as the model forms it
// from the mixing ratio.
double partial_pressure(const mod_phys& s, int k, double g);
double bin_mass(const amounts& y, int j);
// Diameter of the particles of bin j from its mass and number.
double diameter(const mod_phys& s, double mass, double u, int j);
double volatile_moles(const box_setup& b, const amounts& y, int j);

// The terms of every bin at the amounts y; bare bins exchange nothing.
// The Raoult denominator is held at no less than `floor` times the core
// moles (icore in the steps, so that a released bare core has finite mole
// fractions; 0 for the exact rates).  Masses are read as at least 0.
void terms_at(const mod_phys& s, const box_setup& b, const amounts& y, const bool* bare,
              double floor, step_terms& t);

// The flux dp/dt of the terms t at the amounts y, and the gas's (Raoult's
// term linear in the component's own mass even where it is negative, so
// that a slightly negative iterate is pulled back).
void flux_of(const box_setup& b, const step_terms& t, const amounts& y, amounts& dydt);

// Whether every amount is finite and not negative; else where it is not.
bool all_finite_nonnegative(const amounts& y, int& comp, int& bin);
// "bin J, component K", or "the gas of component K" for bin -1 (1-based).
std::string where(int comp, int bin);
// The message of a failed call: "implicit condensation failed at CLOCK = T
// s in box B, " and what.
std::string failure(const char* clock, double t, int box, const std::string& what);

// The start of a call: the box's amounts and terms from the state, a value
// that is not a number refused, what the rest of the model's step handed
// over made fit (see admit), the tolerances' scales set.
run_status begin_call(mod_phys& s, int box, double clock, const char* clock_name, box_setup& b,
                      amounts& y);

// Which bins are bare cores at the start of a step; counts the events.
void update_bare(const mod_phys& s, const box_setup& b, const amounts& y, bool* bare,
                 implicit_memo_t& memo);

// Box 3: particles that shrink below the grid or grow past it leave their
// bin, their mass going to the gas; edge[j] becomes the slot (0 or 16) whose
// fixed diameter the bin takes.  Returns whether a bin left.
bool leave_grid(const mod_phys& s, box_setup& b, amounts& y, int* edge);

// The end of a call: the amounts back into the state, with the diameters,
// compositions and gas quantities that follow from them.  This is the one
// place where the particle<->gas exchange of a call is booked into the
// model state.
void store_box(mod_phys& s, const box_setup& b, const amounts& y, const int* edge);

}  // namespace ufp::condensation_box
