// The explicit sub-steps of a stage: the rates, the sub-step they allow,
// the clock's watch, the update.
#include "solver/substeps.h"

#include "integrators/condensation.h"
#include "rates/rates.h"
#include "solver/progress_guard.h"

namespace ufp {

run_status explicit_substeps(mod_phys& s, double& clock, double target, std::int32_t cond,
                             std::int64_t& count, const char* clock_name, void (*update)(mod_phys&),
                             double* length) {
    progress_guard guard(clock_name);
    while (clock < target) {
        if (stop_requested(s)) return {run_status::interrupted, {}};
        condevaprate(s);
        const double h = largest_rate(s);
        const bool rate_limited = cond == 1;
        double dt = rate_limited ? (s.dsr * s.cflcoe) / h : s.dtime;
        if (clock + dt > target) dt = target - clock;
        if (length != nullptr) *length = dt;
        const double before = clock;
        clock = clock + dt;
        for (int j = 1; j <= nbin; ++j) s.dtode(j) = dt;
        ++count;
        if (!guard.check(s, before, clock, dt, rate_limited, cond != 0))
            return {run_status::failed, guard.message()};
        if (cond != 0) update(s);
    }
    return {};
}

}  // namespace ufp
