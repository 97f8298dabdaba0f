// The second stage: box 3 (the state of box 2 handed over) and box 4 (the
// second background box), advanced with their own clock `tcond`.
#include <cmath>

#include "exchange/exchange.h"
#include "rates/rates.h"
#include "chains/budget.h"
#include "state/bin_relations.h"
#include "integrators/condensation.h"
#include "solver/internal.h"
#include "solver/progress_guard.h"
#include "chains/particle_moves.h"
#include "solver/solver.h"
#include "state/constants/cadence.h"
#include "state/constants/geometry.h"
#include "state/constants/physical.h"

namespace ufp {

namespace {

void fractions_from_ptot(mod_phys& s, int box, int j) {
    for (int c = 1; c <= ncomp; ++c)
        s.xfracce(box, c, j) = s.ptot(box, j) == 0.0 ? 0.0 : s.p(box, c, j) / s.ptot(box, j);
}

// One explicit step of an absolute number rate.
void add_number(mod_phys& s, int box, int j, double rate) {
    const double dn = s.dtime * rate;
    s.u(box, j) = dn + s.u(box, j);
    if (clip_negative(s.u(box, j))) s.ptot(box, j) = 0.0;
    s.utemp(box, j) = dn;
    s.ptot(box, j) = fixed_mass(s, box, j, s.u(box, j));
}

// Mass carried by `moved` particles of the fractions of box `from`, bin j.
double moved_mass(const mod_phys& s, int from, int c, int j, double moved) {
    const double d = s.dsf(4, j);
    return std::fabs((d * (d * d)) * ((s.xfracce(from, c, j) * moved) * pi_over_6) * s.rhopart(j) *
                     kg_to_ug);
}

void particle_exchange(mod_phys& s) {
    const bins_snapshot before(s, 3, 4);  // to book what the block moved
    for (int box = 3; box <= 4; ++box)
        for (int j = 1; j <= nbin; ++j) {
            s.intlv = box;
            s.bin = j;
            exchange_urb_ufpn2(s);
            add_number(s, box, j, s.lossff(box, j));
        }
    for (int box = 3; box <= 4; ++box)
        for (int j = 1; j <= nbin; ++j) {
            s.intlv = box;
            s.bin = j;
            if (box == 4) {
                for (int c = 1; c <= ncomp; ++c) {
                    if (s.utemp(4, j) < 0.0)
                        s.p(4, c, j) = moved_mass(s, 3, c, j, s.utemp(3, j)) + s.p(4, c, j);
                    else if (s.utemp(4, j) > 0.0)
                        s.p(3, c, j) = moved_mass(s, 4, c, j, s.utemp(4, j)) + s.p(3, c, j);
                }
            }
            fractions_from_ptot(s, box, j);
            refresh_previous_state(s, box, j);
        }
    for (int box = 3; box <= 4; ++box)
        for (int j = 1; j <= nbin; ++j)
            book_transfer(s, box, j, before.u[box][j], before.m[box][j], before.unit(7 - box, j),
                          m_exchanged_in, m_exchanged_out, n_exchanged_in, n_exchanged_out);
}

void particle_mixing(mod_phys& s) {
    const bins_snapshot before(s, 3, 4);  // to book what the block moved
    for (int j = 1; j <= nbin; ++j) {
        s.bin = j;
        mixing_urb_ufpn2(s);
        add_number(s, 4, j, s.lostmix(4, j));
    }
    for (int j = 1; j <= nbin; ++j) fractions_from_ptot(s, 4, j);
    for (int j = 1; j <= nbin; ++j) {
        s.bin = j;
        refresh_previous_state(s, 4, j);
        s.ptot(4, j) = fixed_mass(s, 4, j, s.u(4, j));
        for (int c = 1; c <= ncomp; ++c) s.p(4, c, j) = s.ptot(4, j) * s.xfrac(4, c, j);
    }
    for (int j = 1; j <= nbin; ++j)
        book_transfer(s, 4, j, before.u[4][j], before.m[4][j], reservoir_unit_masses(s, 4, j),
                      m_background_in, m_background_out, n_background_in, n_background_out);
}

// Box 3's gas relaxes toward box 4's at the ventilation velocity.
void gas_dilution(mod_phys& s) {
    const double w = exchange_scale / s.vent;
    for (int c = 1; c <= ncomp; ++c) {
        s.intlv = 3;
        const double g = s.dtime * ((w / s.foot2) * (s.pgas(4, c) - s.pgas(3, c)));
        const double g0 = s.pgas(3, c);
        s.pgas(3, c) = g + s.pgas(3, c);
        clip_negative(s.pgas(3, c));
        book_gas_change(s, 3, c, s.pgas(3, c) - g0, g_exchanged_in, g_exchanged_out);
    }
}

void gas_exchange(mod_phys& s) {
    for (int box = 3; box <= 4; ++box)
        for (int c = 1; c <= ncomp; ++c) {
            s.intlv = box;
            s.bin = c;
            exchange_urb_gas2(s);
            const double g = (s.pgas(box, c) * s.lossffj(box, c)) * s.dtime;
            const double g0 = s.pgas(box, c);
            s.pgas(box, c) = g + s.pgas(box, c);
            clip_negative(s.pgas(box, c));
            book_gas_change(s, box, c, s.pgas(box, c) - g0, g_exchanged_in, g_exchanged_out);
        }
    reset_box4_gas(s);
}

}  // namespace

void reset_box4_gas(mod_phys& s) {
    for (int c = 1; c <= ncomp; ++c) {
        book_gas_change(s, 4, c, s.pgasinit(4, c) - s.pgas(4, c), g_background_in,
                        g_background_out);
        s.pgas(4, c) = s.pgasinit(4, c);
    }
}

run_status solveufpdynamics2(mod_phys& s, output_units& out) {
    progress_guard guard("tcond");
    const double t_start = s.tcond;
    if (s.integrator != 0 && s.cond2 != 0) {
        run_status st = implicit_condensation(s, 3, s.tcond, s.twant2, "tcond", s.substeps_second);
        if (st.kind != run_status::running) return st;
    }
    while (s.tcond < s.twant2) {
        if (stop_requested(s)) return {run_status::interrupted, {}};
        condevaprate(s);
        const double h = largest_rate(s);
        const bool rate_limited = s.cond2 == 1;
        double dt = rate_limited ? (s.dsr * s.cflcoe) / h : s.dtime;
        if (s.tcond + dt > s.twant2) dt = s.twant2 - s.tcond;
        for (int j = 1; j <= nbin; ++j) s.dtode(j) = dt;
        const double before = s.tcond;
        s.tcond = s.tcond + dt;
        ++s.substeps_second;
        if (!guard.check(s, before, s.tcond, dt, rate_limited, s.cond2 != 0))
            return {run_status::failed, guard.message()};
        if (s.cond2 != 0) condense_box3(s);
    }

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
    if (s.legacy_chain == 1) {
        if (s.exchange2 == s.urban) particle_exchange(s);
        if (s.mix2 == s.urban) particle_mixing(s);
        if (s.gasdil2 == s.urban) gas_dilution(s);
        if (s.gasexch2 == s.urban) gas_exchange(s);
    } else {
        if (s.exchange2 == s.urban) sound_exchange2(s);
        if (s.mix2 == s.urban) sound_mixing2(s);
        if (s.gasdil2 == s.urban) sound_gas_dilution2(s);
        if (s.gasexch2 == s.urban) sound_gas_exchange2(s);
    }
    return output();
}

}  // namespace ufp
