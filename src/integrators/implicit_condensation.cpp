// The implicit condensation integrator (integrator = 1).
//
// The same equations as the explicit sub-steps: the mass of component k in
// bin j changes at hcond(k, j)·ptot(j), the gas of the box loses what the
// particles gain.  Each box is integrated on its own (the boxes do not meet
// in condensation), with steps chosen by an error estimate instead of the
// fastest rate.
//
// One step is a linearised backward Euler step.  Over the step the
// diameter terms of each bin (transfer coefficient, Kelvin factor, particle
// mass) and the total volatile moles n(j) of each bin, the denominator of
// Raoult's mole fractions, are held at their values at the start of the
// step.  The flux is then linear in the bin masses and in the gas:
//
//     dp(k, j)/dt = a(k, j)·(alpha(k)·g(k) − beta(k, j)·p(k, j)),
//     dg(k)/dt    = −Σj dp(k, j)/dt,
//
// with a = gf·ptot/mass, alpha·g the partial pressure and
// beta = ckelv·vapres·c9/(M·n).  Backward Euler of this system couples the
// bins of a component only through its gas, so it is solved exactly in
// O(bins) per component: with q = dt·a and r = 1/(1 + q·beta),
//
//     g' = (g + Σj p·q·beta·r) / (1 + alpha·Σj q·r),   p' = (p + q·alpha·g')·r.
//
// Every term is non-negative, so masses and gas stay non-negative, and the
// component's gas plus particle mass is kept to rounding.
//
// Error control by step doubling: one step of dt and two of dt/2 (the second
// with the terms renewed at the midpoint).  Their difference estimates the
// error of the two half steps; the accepted result is the Richardson
// extrapolation 2·half − full (second order), per component, or the two half
// steps where the extrapolation would make a mass negative.
//
// Bare cores.  A bin whose volatile moles fall below icore times the moles
// of its non-volatile core, while the gas could not condense on it (the sum
// over components of partial pressure / (Kelvin factor · vapour pressure) is
// at most 1), is a bare core: it exchanges nothing with the gas and hands its
// remaining volatiles back on the time scale itau.  It is released as soon as
// that sum exceeds 1.  Without this the mole fractions of a bin that has lost
// its volatiles are 0/0 and the step control would creep after them.
//
// The box's amounts, the rate terms, the bare-core test and the way a call
// takes the box from the model state and books it back are in
// condensation_box.h.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "integrators/bdf_condensation.h"
#include "integrators/condensation.h"
#include "integrators/condensation_box.h"

namespace ufp {

using namespace condensation_box;

namespace {

// Step growth and shrink limits, and the safety factor of a new step.
constexpr double grow_max = 5.0, shrink_min = 0.1, safety = 0.9;
// First step of a box when no step was proposed yet.
constexpr double first_step = 1e-3;

// One linearised backward Euler step of length dt from y0 with the terms t.
void euler_step(const box_setup& b, const step_terms& t, const amounts& y0, double dt,
                amounts& y1) {
    for (int k = 0; k < ncomp; ++k) {
        if (k < b.k0) {
            for (int j = 0; j < nbin; ++j) y1.p[k][j] = y0.p[k][j];
            y1.g[k] = y0.g[k];
            continue;
        }
        double r[nbin], q[nbin];
        double num = y0.g[k], den = 1.0;
        for (int j = 0; j < nbin; ++j) {
            q[j] = dt * t.a[k][j];
            const double qb = q[j] * t.beta[k][j];
            // A slope too steep to represent: the bin is at equilibrium at once.
            double qbr;
            if (qb < 1e300) {
                r[j] = 1.0 / (1.0 + qb);
                qbr = qb * r[j];
            } else {
                r[j] = 0.0;
                qbr = 1.0;
            }
            num = y0.p[k][j] * qbr + num;
            den = b.alpha[k] * (q[j] * r[j]) + den;
        }
        const double g = num / den;
        y1.g[k] = g;
        for (int j = 0; j < nbin; ++j) y1.p[k][j] = (y0.p[k][j] + q[j] * b.alpha[k] * g) * r[j];
    }
}

// Where the error estimate is largest.
struct error_site {
    double ratio = 0.0;      // error over its tolerance
    int comp = 0, bin = -1;  // bin -1: the gas
};

error_site error_of(const box_setup& b, const mod_phys& s, const amounts& half,
                    const amounts& full) {
    error_site e;
    for (int k = b.k0; k < ncomp; ++k) {
        for (int j = 0; j < nbin; ++j) {
            const double w = s.itol * (std::fabs(half.p[k][j]) + b.bin_atol[j] + b.atol[k]);
            const double r = std::fabs(half.p[k][j] - full.p[k][j]) / w;
            if (!(r <= e.ratio)) e = {r, k + 1, j + 1};
        }
        const double w = s.itol * (std::fabs(half.g[k]) + b.atol[k]);
        const double r = std::fabs(half.g[k] - full.g[k]) / w;
        if (!(r <= e.ratio)) e = {r, k + 1, -1};
    }
    return e;
}

// The Richardson extrapolation of a component where it keeps every amount
// non-negative, else the two half steps.
void extrapolate(const box_setup& b, const amounts& half, const amounts& full, amounts& y) {
    for (int k = 0; k < ncomp; ++k) {
        bool ok = true;
        double xp[nbin];
        for (int j = 0; j < nbin; ++j) {
            xp[j] = 2.0 * half.p[k][j] - full.p[k][j];
            ok = ok && xp[j] >= 0.0;
        }
        const double xg = 2.0 * half.g[k] - full.g[k];
        ok = ok && xg >= 0.0 && k >= b.k0;
        for (int j = 0; j < nbin; ++j) y.p[k][j] = ok ? xp[j] : half.p[k][j];
        y.g[k] = ok ? xg : half.g[k];
    }
}

// A bare core keeps exp(-dt/itau) of its volatiles; the rest goes back to
// the gas.
void hand_back(const mod_phys& s, const box_setup& b, const bool* bare, double dt, amounts& y) {
    const double keep = std::exp(-dt / s.itau);
    for (int j = 0; j < nbin; ++j) {
        if (!bare[j]) continue;
        for (int k = b.k0; k < ncomp; ++k) {
            const double kept = y.p[k][j] * keep;
            y.g[k] = (y.p[k][j] - kept) + y.g[k];
            y.p[k][j] = kept;
        }
    }
}

}  // namespace

run_status implicit_condensation(mod_phys& s, int box, double& clock, double t_end,
                                 const char* clock_name, std::int64_t& steps) {
    if (s.integrator == 2) return bdf_condensation(s, box, clock, t_end, clock_name, steps);
    if (!(clock < t_end)) return {};
    // The box's own time; the clock moves to t_end with the state at the end.
    double now = clock;
    box_setup b;
    amounts y;
    if (run_status st = begin_call(s, box, now, clock_name, b, y); st.kind != run_status::running)
        return st;
    implicit_memo_t& memo = s.implicit_memo;
    int comp = 0, bin = 0;
    bool* bare = memo.bare[box] + 1;
    int edge[nbin];
    std::fill(edge, edge + nbin, -1);

    double dt = memo.next_dt[box] > 0.0 ? memo.next_dt[box] : first_step;
    double dt_last = 0.0;
    step_terms t0, t1;
    amounts full, mid, half;
    while (now < t_end) {
        if (stop_requested(s)) return {run_status::interrupted, {}};
        update_bare(s, b, y, bare, memo);
        terms_at(s, b, y, bare, s.icore, t0);
        const double left = t_end - now;
        const bool last = dt >= left;
        double h = last ? left : dt;
        error_site e;
        for (;;) {
            euler_step(b, t0, y, h, full);
            euler_step(b, t0, y, h / 2, mid);
            terms_at(s, b, mid, bare, s.icore, t1);
            euler_step(b, t1, mid, h / 2, half);
            e = error_of(b, s, half, full);
            if (e.ratio <= 1.0) break;
            ++memo.rejected;
            const double factor = std::isfinite(e.ratio)
                                      ? std::max(shrink_min, safety / std::sqrt(e.ratio))
                                      : shrink_min;
            h = h * factor;
            if (!(h >= min_substep)) {
                char buf[240];
                std::snprintf(buf, sizeof buf,
                              ": the step fell below %.0e s; the error estimate is %.3g times "
                              "its tolerance (itol = %g)",
                              min_substep, e.ratio, s.itol);
                return {run_status::failed,
                        failure(clock_name, now, box, where(e.comp, e.bin) + buf)};
            }
        }
        extrapolate(b, half, full, y);
        if (!all_finite_nonnegative(y, comp, bin))
            return {run_status::failed,
                    failure(clock_name, now, box,
                            where(comp, bin) + ": a step made the amount negative or not a "
                                               "number")};
        hand_back(s, b, bare, h, y);
        if (box == 3) leave_grid(s, b, y, edge);
        const bool reached = h == left;
        const double before = now;
        now = reached ? t_end : now + h;
        if (!(now > before))
            return {run_status::failed,
                    failure(clock_name, before, box,
                            "the clock does not advance: the step " + std::to_string(h) +
                                " s is below its resolution")};
        ++steps;
        dt_last = h;
        const double grow = e.ratio > 0.0 ? std::min(grow_max, safety / std::sqrt(e.ratio))
                                          : grow_max;
        // A step cut to the end of the call does not limit the next one.
        dt = reached && h < dt ? std::max(dt, h * grow) : h * grow;
    }
    clock = t_end;
    memo.next_dt[box] = dt;
    for (int j = 1; j <= nbin; ++j) s.dtode(j) = dt_last;
    store_box(s, b, y, edge);
    return {};
}

}  // namespace ufp
