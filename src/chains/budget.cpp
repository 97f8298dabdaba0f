#include "chains/budget.h"

#include <cmath>
#include <cstdio>

#include "state/constants/physical.h"

namespace ufp {

namespace {

// Sign of each term in its balance (initial and final stand apart).
constexpr int mass_sign[n_mass_terms] = {0, +1, -1, +1, -1, +1, -1, +1, -1, +1, 0};
constexpr int gas_sign[n_gas_terms] = {0, +1, -1, +1, -1, +1, -1, 0};
constexpr int number_sign[n_number_terms] = {0, +1, -1, +1, -1, +1, -1, +1, +1, -1, -1, 0};

// The scale of a balance's residual: the magnitudes of its terms, and of
// what the explicit update and its clip moved back and forth.  The clip's
// two halves are not terms, but their round-off is in the masses.
double clip_turnover(const run_budget& b, int box, int c) {
    double t = 0.0;
    for (int k = 0; k < n_clip_terms; ++k) t += std::fabs(b.clip(k, box, c));
    return t;
}
double mass_scale(const run_budget& b, int box, int c) {
    double t = clip_turnover(b, box, c);
    for (int k = 0; k < n_mass_terms; ++k) t += std::fabs(b.mass(k, box, c));
    return t;
}
double gas_scale(const run_budget& b, int box, int c) {
    double t = std::fabs(b.mass(m_condensed, box, c)) + clip_turnover(b, box, c);
    for (int k = 0; k < n_gas_terms; ++k) t += std::fabs(b.gas(k, box, c));
    return t;
}
double relative(double r, double scale) { return scale > 0 ? std::fabs(r) / scale : 0.0; }

}  // namespace

void book_particles(mod_phys& s, int box, mass_term m, number_term n, double sign) {
    for (int c = 1; c <= ncomp; ++c) {
        double t = 0.0;
        for (int j = 1; j <= nbin; ++j) t += s.p(box, c, j);
        s.budget.mass(m, box, c) += sign * t;
    }
    double t = 0.0;
    for (int j = 1; j <= nbin; ++j) t += s.u(box, j);
    s.budget.number(n, box) += sign * t;
}

void book_state(mod_phys& s, int box, mass_term m, gas_term g, number_term n, double sign) {
    book_particles(s, box, m, n, sign);
    for (int c = 1; c <= ncomp; ++c) s.budget.gas(g, box, c) += sign * s.pgas(box, c);
}

bin_masses masses_of(const mod_phys& s, int box, int j) {
    bin_masses m;
    for (int c = 1; c <= ncomp; ++c) m.p[c] = s.p(box, c, j);
    return m;
}

bins_snapshot::bins_snapshot(const mod_phys& s, int first, int last) {
    for (int box = first; box <= last; ++box)
        for (int j = 1; j <= nbin; ++j) {
            u[box][j] = s.u(box, j);
            m[box][j] = masses_of(s, box, j);
        }
}

bin_masses bins_snapshot::unit(int box, int j) const {
    bin_masses x;
    if (u[box][j] > 0)
        for (int c = 1; c <= ncomp; ++c) x.p[c] = m[box][j].p[c] / u[box][j];
    return x;
}

void book_transfer(mod_phys& s, int box, int j, double u0, const bin_masses& m0,
                   const bin_masses& unit, mass_term in, mass_term out, number_term nin,
                   number_term nout) {
    const double du = s.u(box, j) - u0;
    if (du > 0) {
        s.budget.number(nin, box) += du;
        for (int c = 1; c <= ncomp; ++c) s.budget.mass(in, box, c) += du * unit.p[c];
    } else if (du < 0 && u0 > 0) {
        s.budget.number(nout, box) -= du;
        const double share = -du / u0;
        for (int c = 1; c <= ncomp; ++c) s.budget.mass(out, box, c) += m0.p[c] * share;
    }
}

double mass_residual(const run_budget& b, int box, int c) {
    double t = b.mass(m_initial, box, c);
    for (int k = 0; k < n_mass_terms; ++k) t += mass_sign[k] * b.mass(k, box, c);
    return b.mass(m_final, box, c) - t;
}

double gas_residual(const run_budget& b, int box, int c) {
    double t = b.gas(g_initial, box, c) - b.mass(m_condensed, box, c);
    for (int k = 0; k < n_gas_terms; ++k) t += gas_sign[k] * b.gas(k, box, c);
    return b.gas(g_final, box, c) - t;
}

double number_residual(const run_budget& b, int box) {
    double t = b.number(n_initial, box);
    for (int k = 0; k < n_number_terms; ++k) t += number_sign[k] * b.number(k, box);
    return b.number(n_final, box) - t;
}

box_closure closure_of(const run_budget& b, int box) {
    box_closure r;
    for (int c = 1; c <= ncomp; ++c) {
        const double pm = mass_residual(b, box, c), g = gas_residual(b, box, c);
        r.particle += pm;
        r.gas += g;
        r.particle_rel = std::fmax(r.particle_rel, relative(pm, mass_scale(b, box, c)));
        r.gas_rel = std::fmax(r.gas_rel, relative(g, gas_scale(b, box, c)));
    }
    r.number = number_residual(b, box);
    double scale = 0.0;
    for (int k = 0; k < n_number_terms; ++k) scale += std::fabs(b.number(k, box));
    r.number_rel = relative(r.number, scale);
    return r;
}

std::string budget_line(const run_budget& b, int box) {
    auto total = [&](int term) {
        double t = 0.0;
        for (int c = 1; c <= ncomp; ++c) t += b.mass(term, box, c);
        return t;
    };
    const box_closure r = closure_of(b, box);
    // Box 3 of the second stage starts as box 2's air: say how much it took.
    char handed[80] = "";
    if (box == 3) std::snprintf(handed, sizeof handed, "handed over %.4g, ", total(m_handed_over));
    char buf[700];
    std::snprintf(buf, sizeof buf,
                  "budget of box %d: particle mass %.6g -> %.6g ug m-3 (%semitted %.4g, deposited "
                  "%.4g, exchanged in %.4g out %.4g, background in %.4g out %.4g, past the grid "
                  "%.4g, condensed %.4g), residual %.3g (relative %.2g); number "
                  "%.6g -> %.6g cm-3, residual relative %.2g",
                  box, total(m_initial), total(m_final), handed, total(m_emitted),
                  total(m_deposited), total(m_exchanged_in), total(m_exchanged_out),
                  total(m_background_in), total(m_background_out), total(m_lost_past_grid),
                  total(m_condensed), r.particle, r.particle_rel,
                  b.number(n_initial, box) * per_m3_to_per_cm3,
                  b.number(n_final, box) * per_m3_to_per_cm3, r.number_rel);
    return buf;
}

}  // namespace ufp
