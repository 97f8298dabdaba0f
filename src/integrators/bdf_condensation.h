// The BDF condensation integrator (integrator = 2): the box's condensation
// ODE system handed to the variable-order BDF method of the CVODE library,
// with its Jacobian and a block linear solver of its own.
#pragma once

#include <cstdint>
#include <memory>

#include "state/mod_phys.h"
#include "state/run_status.h"

namespace ufp {

// The shortest step the BDF integrator takes, in seconds.  Far shorter than
// the explicit and step-doubling schemes' 1e-9 s: at tight tolerances the
// last volatiles of the smallest bins, whose evaporation ends in a kink on
// time scales far below a nanosecond, need it.  The ranges of dtime and itau
// with integrator = 2 follow from it.
constexpr double bdf_min_step = 1e-14;

// Integrates the condensation of one box from `clock` (named `clock_name` in
// messages) to `t_end`, as implicit_condensation (condensation.h) does for the
// linearised backward Euler steps: the box left consistent, the clock at
// t_end, dtode at the last step, the accepted steps added to `steps`.  A
// failure of the solver is returned as a failed run_status naming the time,
// the box, and the bin and component whose error estimate was largest.
struct bdf_session;
// What the BDF steps of each box keep from one call to the next (CVODE's
// history and work space), for one run: a call that finds its box as the
// last call handed it back goes on with the same steps instead of starting
// again at order 1.  Point mod_phys::bdf_history at one for the run.
struct bdf_memory {
    bdf_memory();
    ~bdf_memory();
    bdf_memory(const bdf_memory&) = delete;
    bdf_memory& operator=(const bdf_memory&) = delete;
    std::unique_ptr<bdf_session> box[nbox + 1];
};

// Forgets every box's steps: the next call of each starts afresh at order 1
// (the rates it would go on with are no longer the system's).
void bdf_restart(bdf_memory& m);

run_status bdf_condensation(mod_phys& s, int box, double& clock, double t_end,
                            const char* clock_name, std::int64_t& steps);

}  // namespace ufp
