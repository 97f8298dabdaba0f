// Pieces of the solvers shared between their source files.
#pragma once

#include <string>

#include "solver/solver.h"
#include "state/mod_phys.h"

namespace ufp {

// A sub-step shorter than this makes practically no progress.
constexpr double min_substep = 1e-9;

// Sub-steps in a row that may make no progress before the run is stopped.
// Real runs pass through short spikes of tiny sub-steps (a few dozen, some
// too short to move the clock at all) and recover; a stage whose rates have
// run away stays there.  At a few microseconds a sub-step this many take
// well under a second.
constexpr long stall_limit = 100000;

// Watches the clock of a stage over the sub-steps of one solver call.
class progress_guard {
public:
    explicit progress_guard(const char* clock) : clock_(clock) {}

    // After a sub-step that took the clock from `before` to `after`, with
    // length `dt`: `rate_limited` when dt came from the condensation rates,
    // `updates` when the sub-step changes the particles.  True while the
    // stage makes progress; otherwise message() says why it cannot.
    bool check(const mod_phys& s, double before, double after, double dt, bool rate_limited,
               bool updates);
    const std::string& message() const { return message_; }

private:
    const char* clock_;
    std::string message_;
    long stalled_ = 0;  // sub-steps in a row without progress
};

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

// Emission, exchange, mixing, gas exchange, deposition and coagulation of
// boxes 1 and 2, once per main step: the established chain, which rebuilds
// the masses at the fixed bin diameters after each process ...
void process_chain(mod_phys& s);
// ... and the chain whose particles keep their mass (legacy_chain = 0).
void sound_process_chain(mod_phys& s);
// What both chains do first: the working fractions from the compositions
// and the bins' totals from their masses.
void prepare_chain(mod_phys& s);

// Gas exchange between boxes 1 and 2 and gas mixing of box 2 of the
// established chain (relative rates in the two-stage update).
void gas_exchange_main(mod_phys& s);

// The second stage's particle exchange of boxes 3 and 4, mixing of box 4,
// dilution of box 3's gas and gas exchange of boxes 3 and 4 as exchange of
// air (legacy_chain = 0).
void sound_exchange2(mod_phys& s);
void sound_mixing2(mod_phys& s);
void sound_gas_dilution2(mod_phys& s);
void sound_gas_exchange2(mod_phys& s);

// Box 4's gas is a reservoir: it returns to its initial amounts after the
// gas exchange (booked as background in or out).
void reset_box4_gas(mod_phys& s);

// Books a change dg of the gas of component c in a box: a gain to `in`, a
// loss to `out`.
inline void book_gas_change(mod_phys& s, int box, int c, double dg, gas_term in, gas_term out) {
    if (dg > 0) s.budget.gas(in, box, c) += dg;
    if (dg < 0) s.budget.gas(out, box, c) -= dg;
}

}  // namespace ufp
