// The second stage's outer step: box 3 (the state of box 2 handed over) and
// box 4 (the second background box), advanced with their own clock `tcond`:
// condensation sub-steps of box 3, the fixed-grid redistribution, the
// once-per-step chain, the output cadence.
#include "chains/chains.h"
#include "integrators/condensation.h"
#include "solver/solver.h"
#include "solver/substeps.h"
#include "state/constants/cadence.h"

namespace ufp {

run_status solveufpdynamics2(mod_phys& s, output_units& out) {
    const double t_start = s.tcond;
    if (s.integrator != 0 && s.cond2 != 0) {
        run_status st = implicit_condensation(s, 3, s.tcond, s.twant2, "tcond", s.substeps_second);
        if (st.kind != run_status::running) return st;
    }
    if (run_status st = explicit_substeps(s, s.tcond, s.twant2, s.cond2, s.substeps_second, "tcond",
                                          condense_box3);
        st.kind != run_status::running)
        return st;

    // Output when the clock sits on one of the marks.
    auto output = [&]() -> run_status {
        if (s.output_interval > 0) {
            if (interval_record_due(s) && !outputufp2(s, out))
                return {run_status::failed, out.error()};
            return {};
        }
        for (int t = second_first_mark; t <= second_last_mark; t += mark_step)
            if (s.tcond == static_cast<double>(t)) {
                if (!outputufp2(s, out)) return {run_status::failed, out.error()};
                break;
            }
        return {};
    };
    // The once-per-step processes act over a step of dtime: in the built-in
    // chain only in a call that advanced the stage's clock (not in the first
    // call, which starts at its target); the established chain runs them in
    // every call.
    if (s.legacy_chain != 1 && !(s.tcond > t_start)) return output();

    if (s.cond2 != 0 && s.lag2 != 1 && s.legacy_chain != 1) {
        findbin_conserving(s, 3, 3);
    } else if (s.cond2 != 0 && s.lag2 != 1) {
        findbin2(s);
        for (int j = 1; j <= nbin; ++j) {
            s.dsd(3, j) = s.dsf(3, j);
            if (s.ptot(3, j) == 0.0) {
                s.u(3, j) = 0.0;
                for (int c = 1; c <= ncomp; ++c) {
                    s.xfracce(3, c, j) = 0.0;
                    s.p(3, c, j) = 0.0;
                }
            } else {
                for (int c = 1; c <= ncomp; ++c) s.xfracce(3, c, j) = s.p(3, c, j) / s.ptot(3, j);
            }
        }
    }
    if (s.legacy_chain == 1)
        process_chain2(s);
    else
        sound_process_chain2(s);
    return output();
}

}  // namespace ufp
