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
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "rates/rates.h"
#include "solver/helpers.h"
#include "solver/internal.h"

namespace ufp {

namespace {

constexpr double c9 = 9.999999717180685e-10;  // µg -> kg (single precision 1e-9)
constexpr double rgas = 8.314000129699707;     // 8.314 (single precision)
constexpr double pi = 3.1415927410125732;

// Absolute tolerance of a component: this share of the box's total of it
// (gas plus particles).
constexpr double component_share = 1e-6;
// Step growth and shrink limits, and the safety factor of a new step.
constexpr double grow_max = 5.0, shrink_min = 0.1, safety = 0.9;
// First step of a box when no step was proposed yet.
constexpr double first_step = 1e-3;

// The amounts of one box the integrator works on: p[k][j] µg m-3 of
// component k (0-based) in bin j (0-based), g[k] in the gas.
struct amounts {
    double p[ncomp][nbin];
    double g[ncomp];
};

// The terms held over one step.
struct step_terms {
    double a[ncomp][nbin];     // gf·ptot/mass, per Pa per s
    double beta[ncomp][nbin];  // Raoult and Kelvin slope of the equilibrium pressure, Pa per µg m-3
};

// What does not change within one call for a box.
struct box_setup {
    int box = 0;
    int k0 = 0;  // first volatile component, 0-based
    condevap_air air;
    double alpha[ncomp];     // partial pressure per µg m-3 of gas
    double vap[ncomp];       // vapour pressure
    double u[nbin], rho[nbin];
    double core_moles[nbin]; // moles of the non-volatile core (0 without one)
    double core_mass[nbin];
    double atol[ncomp];      // absolute tolerance of each component
    double bin_atol[nbin];   // absolute tolerance of the masses in a bin
};

// Partial pressure of a gas amount, as the model forms it from the mixing
// ratio.
double partial_pressure(const mod_phys& s, int k, double g) {
    const double vmr = (rgas * s.tempinit * g * c9) / (static_cast<double>(s.rmm(k + 1)) * s.pamb);
    return s.pamb * vmr;
}

double bin_mass(const amounts& y, int j) {
    double t = 0.0;
    for (int k = 0; k < ncomp; ++k) t = y.p[k][j] + t;
    return t;
}

// Diameter of the particles of a bin from its mass and number.
double diameter(const mod_phys& s, double mass, double u, int j) {
    return std::pow((6.0 * mass) / (((1e9 * s.rhopart(j + 1)) * pi) * u), 0.3333333333333333);
}

double volatile_moles(const box_setup& b, const amounts& y, int j) {
    double n = 0.0;
    for (int k = b.k0; k < ncomp; ++k) n = c9 * y.p[k][j] / b.air.M[k] + n;
    return n;
}

// Sum over the volatile components of partial pressure over the equilibrium
// pressure of the pure component at the bin's Kelvin factor: above 1 the
// gas can condense on a bare core.
double saturation(const box_setup& b, const amounts& y, const condevap_bin& t) {
    double S = 0.0;
    for (int k = b.k0; k < ncomp; ++k) {
        const double eq = t.ckelv[k] * b.vap[k];
        if (eq > 0.0) S = b.alpha[k] * y.g[k] / eq + S;
    }
    return S;
}

// The terms of every bin at the amounts y; bare bins exchange nothing.
// The Raoult denominator is held at no less than `floor` times the core
// moles (icore in the steps, so that a released bare core has finite mole
// fractions; 0 for the exact rates).
void terms_at(const mod_phys& s, const box_setup& b, const amounts& y, const bool* bare,
              double floor, step_terms& t) {
    for (int j = 0; j < nbin; ++j) {
        const double m = bin_mass(y, j);
        if (bare[j] || !(b.u[j] > 0.0) || !(m > 0.0)) {
            for (int k = 0; k < ncomp; ++k) t.a[k][j] = t.beta[k][j] = 0.0;
            continue;
        }
        condevap_bin bt;
        condevap_bin_terms(b.air, s.kelvin, diameter(s, m, b.u[j], j), b.rho[j], bt);
        const double n = std::max(volatile_moles(b, y, j), floor * b.core_moles[j]);
        for (int k = 0; k < ncomp; ++k) {
            const bool exchanges = k >= b.k0 && bt.mass != 0.0;
            t.a[k][j] = exchanges ? bt.gf[k] / bt.mass * m : 0.0;
            t.beta[k][j] = exchanges && n > 0.0 ? bt.ckelv[k] * b.vap[k] * c9 / (b.air.M[k] * n)
                                                : 0.0;
        }
    }
}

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
    double ratio = 0.0;  // error over its tolerance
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

bool all_finite_nonnegative(const amounts& y, int& comp, int& bin) {
    for (int k = 0; k < ncomp; ++k) {
        for (int j = 0; j < nbin; ++j)
            if (!(y.p[k][j] >= 0.0) || !std::isfinite(y.p[k][j])) {
                comp = k + 1;
                bin = j + 1;
                return false;
            }
        if (!(y.g[k] >= 0.0) || !std::isfinite(y.g[k])) {
            comp = k + 1;
            bin = -1;
            return false;
        }
    }
    return true;
}

std::string where(int comp, int bin) {
    char buf[64];
    if (bin < 0)
        std::snprintf(buf, sizeof buf, "the gas of component %d", comp);
    else
        std::snprintf(buf, sizeof buf, "bin %d, component %d", bin, comp);
    return buf;
}

std::string failure(const char* clock, double t, int box, const std::string& what) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "implicit condensation failed at %s = %.17g s in box %d, ",
                  clock, t, box);
    return buf + what;
}

// The box's amounts from the state, and the terms that hold over the call.
void load_box(const mod_phys& s, int box, box_setup& b, amounts& y) {
    b.box = box;
    b.k0 = s.solid != 0 ? 1 : 0;
    b.air = condevap_air_terms(s);
    for (int k = 0; k < ncomp; ++k) {
        b.alpha[k] = partial_pressure(s, k, 1.0);
        b.vap[k] = s.vapres(k + 1);
        y.g[k] = s.pgas(box, k + 1);
        for (int j = 0; j < nbin; ++j) y.p[k][j] = s.p(box, k + 1, j + 1);
    }
    for (int j = 0; j < nbin; ++j) {
        b.u[j] = s.u(box, j + 1);
        b.rho[j] = s.rhopart(j + 1);
    }
}

// The cores and the absolute tolerances of the amounts a call starts from.
void set_scales(box_setup& b, const amounts& y) {
    for (int j = 0; j < nbin; ++j) {
        b.core_mass[j] = b.k0 > 0 ? y.p[0][j] : 0.0;
        b.core_moles[j] = b.k0 > 0 ? c9 * y.p[0][j] / b.air.M[0] : 0.0;
        b.bin_atol[j] = b.k0 > 0 ? b.core_mass[j] : bin_mass(y, j);
    }
    for (int k = 0; k < ncomp; ++k) {
        double tot = y.g[k];
        for (int j = 0; j < nbin; ++j) tot = y.p[k][j] + tot;
        b.atol[k] = component_share * tot;
    }
}

// Where a call finds a number that is not a number.
bool finite_on_entry(const box_setup& b, const amounts& y, int& comp, int& bin) {
    for (int j = 0; j < nbin; ++j)
        if (std::isnan(b.u[j])) {
            comp = 0;
            bin = j + 1;
            return false;
        }
    for (int k = 0; k < ncomp; ++k) {
        for (int j = 0; j < nbin; ++j)
            if (std::isnan(y.p[k][j])) {
                comp = k + 1;
                bin = j + 1;
                return false;
            }
        if (std::isnan(y.g[k])) {
            comp = k + 1;
            bin = -1;
            return false;
        }
    }
    return true;
}

// What the call takes over from the rest of the model's step, made fit for
// the integrator as the explicit sub-steps would make it: a negative number
// (the redistribution onto the fixed bins extrapolates below the grid)
// empties its bin; a bin without particles holds no mass, which returns to
// the gas; a negative particle mass is cleared against the gas (as the
// explicit update books it); and a negative gas amount (which the explicit
// scheme may leave) is cleared.  Each clearing is counted.
void admit(box_setup& b, amounts& y, implicit_memo_t& memo) {
    for (int j = 0; j < nbin; ++j) {
        if (b.u[j] < 0.0) {
            b.u[j] = 0.0;
            ++memo.entry_clears;
        }
        for (int k = 0; k < ncomp; ++k) {
            const double x = y.p[k][j];
            if (b.u[j] == 0.0 || x < 0.0) {
                if (x < 0.0) ++memo.entry_clears;
                y.p[k][j] = 0.0;
                if (k >= b.k0) y.g[k] = y.g[k] + x;
            }
        }
    }
    for (int k = 0; k < ncomp; ++k)
        if (y.g[k] < 0.0) {
            y.g[k] = 0.0;
            ++memo.entry_clears;
        }
}

// Which bins are bare cores at the start of a step (see the top of the
// file); counts the events.
void update_bare(const mod_phys& s, const box_setup& b, const amounts& y, bool* bare,
                 implicit_memo_t& memo) {
    if (b.k0 == 0) return;  // no core, no bare cores
    for (int j = 0; j < nbin; ++j) {
        const double m = bin_mass(y, j);
        if (!(b.u[j] > 0.0) || !(m > 0.0) || !(b.core_moles[j] > 0.0)) {
            bare[j] = false;
            continue;
        }
        const bool depleted = volatile_moles(b, y, j) < s.icore * b.core_moles[j];
        if (!bare[j] && !depleted) continue;
        condevap_bin bt;
        condevap_bin_terms(b.air, s.kelvin, diameter(s, m, b.u[j], j), b.rho[j], bt);
        const bool supersaturated = saturation(b, y, bt) > 1.0;
        if (bare[j] && supersaturated) {
            bare[j] = false;
            ++memo.releases;
        } else if (!bare[j] && depleted && !supersaturated) {
            bare[j] = true;
            ++memo.bare_events;
        }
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

// The second stage's grid: particles of box 3 that shrink below its lower
// edge or grow past its upper edge leave their bin, their mass to the gas
// (as in the explicit sub-steps).  Returns the slot whose fixed diameter the
// bin takes (0 or 16), or -1 when it stays.
void leave_grid(const mod_phys& s, box_setup& b, amounts& y, int* edge) {
    for (int j = 0; j < nbin; ++j) {
        const double m = bin_mass(y, j);
        if (!(b.u[j] > 0.0)) continue;
        const double d = m > 0.0 ? diameter(s, m, b.u[j], j) : 0.0;
        int slot = -1;
        if (s.dbf(3, 0) > d) slot = 0;
        else if (d > s.dbf(3, 16)) slot = 16;
        if (slot < 0) continue;
        edge[j] = slot;
        for (int k = 0; k < ncomp; ++k) {
            y.g[k] = y.g[k] + y.p[k][j];
            y.p[k][j] = 0.0;
        }
        b.u[j] = 0.0;
    }
}

// The amounts back into the state, with the diameters, compositions and gas
// quantities that follow from them.  This is the one place where the
// particle<->gas exchange of a call is booked into the model state.
void store_box(mod_phys& s, const box_setup& b, const amounts& y, const int* edge) {
    const int box = b.box;
    for (int j = 1; j <= nbin; ++j) {
        s.u(box, j) = b.u[j - 1];
        for (int k = 1; k <= ncomp; ++k) s.p(box, k, j) = y.p[k - 1][j - 1];
        s.ptot(box, j) = sum_components(s, box, j);
        if (s.u(box, j) == 0.0)
            s.dsd(box, j) = edge[j - 1] >= 0 ? s.dsf(box, edge[j - 1]) : s.dsf(box, j);
        else
            s.dsd(box, j) = diameter(s, s.ptot(box, j), s.u(box, j), j - 1);
        composition_from_mass(s, box, j);
    }
    for (int k = 1; k <= ncomp; ++k) s.pgas(box, k) = y.g[k - 1];
    if (s.solid != 0) {
        s.pgas(1, 1) = 0.0;
        s.pgas(2, 1) = 0.0;
    }
    update_vapour(s, box);
}

}  // namespace

void implicit_rates(const mod_phys& s, int box, double flux[ncomp][nbin]) {
    box_setup b;
    amounts y;
    load_box(s, box, b, y);
    set_scales(b, y);
    const bool none[nbin] = {};
    step_terms t;
    terms_at(s, b, y, none, 0.0, t);
    for (int k = 0; k < ncomp; ++k)
        for (int j = 0; j < nbin; ++j)
            flux[k][j] = t.a[k][j] * (b.alpha[k] * y.g[k] - t.beta[k][j] * y.p[k][j]);
}

run_status implicit_condensation(mod_phys& s, int box, double& clock, double t_end,
                                 const char* clock_name, std::int64_t& steps) {
    if (!(clock < t_end)) return {};
    // The box's own time; the clock moves to t_end with the state at the end.
    double now = clock;
    box_setup b;
    amounts y;
    load_box(s, box, b, y);
    int comp = 0, bin = 0;
    if (!finite_on_entry(b, y, comp, bin))
        return {run_status::failed,
                failure(clock_name, now, box,
                        (comp == 0 ? "bin " + std::to_string(bin) + ": the number"
                                   : where(comp, bin) + ": the amount") +
                            " is not a number on entry")};
    implicit_memo_t& memo = s.implicit_memo;
    admit(b, y, memo);
    set_scales(b, y);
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
            const double factor =
                std::isfinite(e.ratio) ? std::max(shrink_min, safety / std::sqrt(e.ratio))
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
        const double grow =
            e.ratio > 0.0 ? std::min(grow_max, safety / std::sqrt(e.ratio)) : grow_max;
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
