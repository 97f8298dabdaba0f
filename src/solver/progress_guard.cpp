// The watch over a stage's clock.
#include "solver/progress_guard.h"

#include <cmath>
#include <cstdio>

#include "integrators/condensation.h"

namespace ufp {

bool progress_guard::check(const mod_phys& s, double before, double after, double dt,
                           bool rate_limited, bool updates) {
    char buf[400];
    if (!std::isfinite(after)) {
        std::snprintf(buf, sizeof buf,
                      "the clock %s became %g after a sub-step of %.17g s from %.17g s; the run "
                      "cannot go on",
                      clock_, after, dt, before);
        message_ = buf;
        return false;
    }
    const bool advanced = after > before;
    if (!advanced && !updates) {
        // Nothing changes from one sub-step to the next: it would repeat forever.
        std::snprintf(buf, sizeof buf,
                      "the clock does not advance: %s = %.17g s plus the sub-step %.17g s gives "
                      "%s again (the sub-step is below the resolution of the clock), so the "
                      "run can never reach its end",
                      clock_, before, dt, clock_);
        message_ = buf;
        return false;
    }
    const bool stalled = !advanced || (rate_limited && !(dt >= min_substep));
    stalled_ = stalled ? stalled_ + 1 : 0;
    if (stalled_ < stall_limit) return true;
    const rate_site w = largest_rate_site(s);
    std::snprintf(buf, sizeof buf,
                  "sub-step collapsed at %s = %.17g s: %ld sub-steps in a row below %.0e s or "
                  "without moving the clock (the last %.6g s); largest condensation rate %.6g "
                  "1/s in box %d, component %d, bin %d",
                  clock_, after, stalled_, min_substep, dt, w.rate, w.box, w.comp, w.bin);
    message_ = buf;
    return false;
}

}  // namespace ufp
