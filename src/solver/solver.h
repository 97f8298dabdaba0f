// The time loop: the outer step of each stage, the fixed-grid
// redistribution, the hand-over of box 2 to box 3.
#pragma once

#include <cstdint>

#include "output/output.h"
#include "state/mod_phys.h"
#include "state/run_status.h"

namespace ufp {

// The outer steps between two records for an output interval of `interval`
// s with outer steps of `dtime` s: interval/dtime when it is a whole number
// (to 1e-9 of a step) of at least 1 and below 2^53, else 0.
std::int64_t output_every(double interval, double dtime);

// Whether the outer step that ends now (s.outer_step) writes a record under
// an output interval (s.output_interval > 0): every output_every steps,
// counted from t = 0.
bool interval_record_due(const mod_phys& s);

// Advances boxes 1 and 2 from timeufp to twant: condensation sub-steps, the
// process chain, output cadence and time limit.
run_status solveufpdynamics(mod_phys& s, output_units& out);

// Advances boxes 3 and 4 from tcond to twant2.
run_status solveufpdynamics2(mod_phys& s, output_units& out);

// Split the particles of each bin onto the two fixed diameters that bracket
// their current one, keeping number and volume (boxes 1, 2 / box 3).
void findbin(mod_phys& s);
void findbin2(mod_phys& s);

// The same split moving the bins' actual masses, keeping everything on the
// grid (particles past its ends stay in bin 1 or 15), for boxes first..last;
// the bins' totals, compositions and diameters are renewed.
void findbin_conserving(mod_phys& s, int first_box, int last_box);

// Hand-over of box 2 to box 3: number, total mass, gas phase, component masses
// and composition of bins 1..15 (in the built-in chain also the diameters and
// the gas's partial pressures, booked as handed over).  Box 4 and the other
// arrays of box 3 are left alone.
void handover_box3(mod_phys& s);

}  // namespace ufp
