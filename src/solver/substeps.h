// The explicit sub-steps of a stage over one outer step.
#pragma once

#include <cstdint>

#include "state/mod_phys.h"
#include "state/run_status.h"

namespace ufp {

// Advances `clock` (named `clock_name` in messages) to `target` in explicit
// sub-steps: with `cond` = 1 each as long as the largest condensation rate
// allows (dsr·cflcoe over it), otherwise the whole outer step; the last one
// cut at the target.  Every sub-step is counted in `count`, its length put
// in dtode (and in `*length` when given), the clock watched by a
// progress_guard; with `cond` on, `update` advances the stage's particles
// over it.  Ends early when a stop is requested or the clock cannot go on.
run_status explicit_substeps(mod_phys& s, double& clock, double target, std::int32_t cond,
                             std::int64_t& count, const char* clock_name, void (*update)(mod_phys&),
                             double* length = nullptr);

}  // namespace ufp
