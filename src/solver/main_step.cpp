// The main stage's outer step: condensation sub-steps of boxes 1 and 2 (the
// explicit ones here, or the implicit integrators over the whole step), the
// fixed-grid redistribution, the once-per-step chain of the other processes,
// the output cadence and the time limit.
#include <cmath>
#include <cstdint>

#include "chains/chains.h"
#include "integrators/condensation.h"
#include "solver/solver.h"
#include "solver/substeps.h"
#include "state/bin_relations.h"
#include "state/constants/cadence.h"

namespace ufp {

namespace {

// Condensation of boxes 1 and 2 up to twant by the implicit integrator.
run_status condense_implicit(mod_phys& s) {
    if (!(s.timeufp < s.twant)) return {};
    for (int box = 1; box <= 2; ++box) {
        double clock = s.timeufp;
        run_status st = implicit_condensation(s, box, clock, s.twant, "timeufp", s.substeps_main);
        if (st.kind != run_status::running) return st;
    }
    s.dts = s.dtode(1);
    s.timeufp = s.twant;
    return {};
}

}  // namespace

std::int64_t output_every(double interval, double dtime) {
    const double k = interval / dtime;
    if (!(k >= 1 - 1e-9) || !(k < 0x1p53)) return 0;
    const double whole = std::nearbyint(k);
    return std::fabs(k - whole) <= 1e-9 * whole ? static_cast<std::int64_t>(whole) : 0;
}

bool interval_record_due(const mod_phys& s) {
    const std::int64_t every = output_every(s.output_interval, s.dtime);
    return every > 0 && s.outer_step % every == 0;
}

run_status solveufpdynamics(mod_phys& s, output_units& out) {
    if (s.integrator != 0 && s.condensation != 0) {
        run_status st = condense_implicit(s);
        if (st.kind != run_status::running) return st;
    }
    if (run_status st = explicit_substeps(s, s.timeufp, s.twant, s.condensation, s.substeps_main,
                                          "timeufp", condense_main, &s.dts);
        st.kind != run_status::running)
        return st;

    // Fixed-grid mode: put the grown particles back onto the fixed bins.
    if (s.condensation != 0 && s.lagrangian != 1) {
        if (s.legacy_chain == 1) {
            findbin(s);
            for (int box = 1; box <= 2; ++box)
                for (int j = 1; j <= nbin; ++j) s.ptot(box, j) = sum_components(s, box, j);
            for (int box = 1; box <= 2; ++box)
                for (int j = 1; j <= nbin; ++j) {
                    if (s.ptot(box, j) == 0.0) s.budget.number(n_cleared, box) += s.u(box, j);
                    composition_from_mass(s, box, j);
                }
        } else {
            findbin_conserving(s, 1, 2);
        }
    }

    if (s.legacy_chain == 1)
        process_chain(s);
    else
        sound_process_chain(s);

    // With an output interval, a record every output_every outer steps (the
    // built-in chain, which has no time limit).  Otherwise the marks 60, 80,
    // ..., 3600 s, hit exactly; the established chain ends at 3601 s.
    if (s.output_interval > 0) {
        if (interval_record_due(s) && !outputufp(s, out)) return {run_status::failed, out.error()};
        return {};
    }
    if (s.legacy_chain == 1 && s.timeufp >= main_time_limit) return {run_status::time_limit, {}};
    for (int t = main_first_mark; t <= main_last_mark; t += mark_step) {
        if (s.timeufp == static_cast<double>(t)) {
            if (!outputufp(s, out)) return {run_status::failed, out.error()};
            break;
        }
    }
    return {};
}

}  // namespace ufp
