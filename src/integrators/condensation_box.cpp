// One box of condensation for the implicit integrators (see
// condensation_box.h).
#include "integrators/condensation_box.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "integrators/condensation.h"
#include "state/bin_relations.h"

namespace ufp::condensation_box {

// Partial pressure of a gas amount, as the model forms it from the mixing
// ratio.
double partial_pressure(const mod_phys& s, int k, double g) {
    const double vmr =
        (rgas * s.tempinit * g * ug_to_kg) / (static_cast<double>(s.rmm(k + 1)) * s.pamb);
    return s.pamb * vmr;
}

// (Amounts are read as at least 0, so that an integrator whose iterates may
// dip below zero still gets real diameters and mole fractions.)
double bin_mass(const amounts& y, int j) {
    double t = 0.0;
    for (int k = 0; k < ncomp; ++k) t = std::max(y.p[k][j], 0.0) + t;
    return t;
}

// Diameter of the particles of a bin from its mass and number.
double diameter(const mod_phys& s, double mass, double u, int j) {
    return diameter_from_mass(s, j + 1, mass, u);
}

double volatile_moles(const box_setup& b, const amounts& y, int j) {
    double n = 0.0;
    for (int k = b.k0; k < ncomp; ++k) n = ug_to_kg * std::max(y.p[k][j], 0.0) / b.air.M[k] + n;
    return n;
}

namespace {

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

}  // namespace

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
            t.beta[k][j] =
                exchanges && n > 0.0 ? bt.ckelv[k] * b.vap[k] * ug_to_kg / (b.air.M[k] * n) : 0.0;
        }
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

namespace {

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
    b.u_entry = 0.0;
    for (int j = 0; j < nbin; ++j) b.u_entry += b.u[j];
    for (int k = 0; k < ncomp; ++k) {
        b.g_entry[k] = y.g[k];
        b.p_entry[k] = 0.0;
        for (int j = 0; j < nbin; ++j) b.p_entry[k] += y.p[k][j];
    }
}

// The cores and the absolute tolerances of the amounts a call starts from.
void set_scales(box_setup& b, const amounts& y) {
    for (int j = 0; j < nbin; ++j) {
        b.core_mass[j] = b.k0 > 0 ? y.p[0][j] : 0.0;
        b.core_moles[j] = b.k0 > 0 ? ug_to_kg * y.p[0][j] / b.air.M[0] : 0.0;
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

}  // namespace

run_status begin_call(mod_phys& s, int box, double clock, const char* clock_name, box_setup& b,
                      amounts& y) {
    load_box(s, box, b, y);
    int comp = 0, bin = 0;
    if (!finite_on_entry(b, y, comp, bin))
        return {run_status::failed,
                failure(clock_name, clock, box,
                        (comp == 0 ? "bin " + std::to_string(bin) + ": the number"
                                   : where(comp, bin) + ": the amount") +
                            " is not a number on entry")};
    admit(b, y, s.implicit_memo);
    set_scales(b, y);
    return {};
}

void flux_of(const box_setup& b, const step_terms& t, const amounts& y, amounts& dydt) {
    for (int k = 0; k < ncomp; ++k) {
        double dg = 0.0;
        const double pp = b.alpha[k] * std::max(y.g[k], 0.0);
        for (int j = 0; j < nbin; ++j) {
            const double f = t.a[k][j] * (pp - t.beta[k][j] * y.p[k][j]);
            dydt.p[k][j] = f;
            dg = dg - f;
        }
        dydt.g[k] = dg;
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

// The second stage's grid: particles of box 3 that shrink below its lower
// edge or grow past its upper edge leave their bin, their mass to the gas
// (as in the explicit sub-steps).
bool leave_grid(const mod_phys& s, box_setup& b, amounts& y, int* edge) {
    bool left = false;
    for (int j = 0; j < nbin; ++j) {
        const double m = bin_mass(y, j);
        if (!(b.u[j] > 0.0)) continue;
        const double d = m > 0.0 ? diameter(s, m, b.u[j], j) : 0.0;
        int slot = -1;
        if (s.dbf(3, 0) > d)
            slot = 0;
        else if (d > s.dbf(3, 16))
            slot = 16;
        if (slot < 0) continue;
        // The chain that keeps its particles keeps them on the grid, except
        // particles without a non-volatile core below its lower edge: they
        // evaporate completely.
        if (s.legacy_chain != 1 && (slot == 16 || b.core_moles[j] > 0.0)) continue;
        edge[j] = slot;
        for (int k = 0; k < ncomp; ++k) {
            if (k >= b.k0) y.g[k] = y.g[k] + y.p[k][j];
            y.p[k][j] = 0.0;
        }
        b.u[j] = 0.0;
        left = true;
    }
    return left;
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
        for (int other = 1; other <= 2; ++other)
            if (other != box) s.budget.gas(g_removed, other, 1) += s.pgas(other, 1);
        s.pgas(1, 1) = 0.0;
        s.pgas(2, 1) = 0.0;
    }
    update_vapour(s, box);
    // The budget: the particles' net uptake of each component, the gas the
    // entry clearing or a non-volatile core set to zero, the particles that
    // left (emptied bins, the second stage's grid edges).
    double u_now = 0.0;
    for (int j = 1; j <= nbin; ++j) u_now += s.u(box, j);
    s.budget.number(box == 3 && s.legacy_chain == 1 ? n_lost_past_grid : n_cleared, box) +=
        b.u_entry - u_now;
    for (int k = 1; k <= ncomp; ++k) {
        double p_now = 0.0;
        for (int j = 1; j <= nbin; ++j) p_now += s.p(box, k, j);
        const double uptake = p_now - b.p_entry[k - 1];
        s.budget.mass(m_condensed, box, k) += uptake;
        s.budget.gas(g_removed, box, k) += (b.g_entry[k - 1] - uptake) - s.pgas(box, k);
    }
}

}  // namespace ufp::condensation_box

namespace ufp {

void implicit_rates(const mod_phys& s, int box, double flux[ncomp][nbin]) {
    using namespace condensation_box;
    box_setup b;
    amounts y;
    load_box(s, box, b, y);
    set_scales(b, y);
    const bool none[nbin] = {};
    step_terms t;
    terms_at(s, b, y, none, 0.0, t);
    amounts dydt;
    flux_of(b, t, y, dydt);
    for (int k = 0; k < ncomp; ++k)
        for (int j = 0; j < nbin; ++j) flux[k][j] = dydt.p[k][j];
}

}  // namespace ufp
