// Condensation and evaporation rates.
//
// Mass transfer onto a sphere in the transition regime (Fuchs-Sutugin,
// accommodation coefficient 1): the flux is proportional to the diameter, the
// vapour diffusivity and the difference between the gas partial pressure and
// the equilibrium pressure over the particle, Raoult's law over the volatile
// components times the Kelvin factor.  `hcond` is that flux divided by the
// particle mass, in 1/s.
//
// This routine runs in every sub-step, so it avoids work that cannot change a
// result: values that depend only on the air state or on a component are
// formed once per call, and the diameter-dependent terms of a bin are reused
// from the previous call while its diameter is bit for bit the same (the
// empty box 3 and emptied bins).  Boxes 1..3 are worked out side by side in
// vector lanes, and the Kelvin exponentials of all renewed bins go through
// exp_many together.  Every expression keeps its operand order.
#include <cmath>
#include <cstring>

#include "rates/exp_many.h"
#include "rates/exact_powers.h"
#include "rates/rates.h"
#include "state/box_lanes.h"

namespace ufp {

namespace {
constexpr double c9 = 9.999999717180685e-10;      // µg -> kg (single precision 1e-9)
constexpr double two_mu = 3.600000127335079e-05;  // twice the viscosity of air, Pa s
constexpr double eight_ma = 0.23104000091552734;  // eight times the molar mass of air
constexpr double pi_r = 26.119202456242192;       // π·R
constexpr double eight_r = 66.51200103759766;     // 8·R
constexpr double pi = 3.1415927410125732;
constexpr double two_pi = 6.2831854820251465;
constexpr double rgas = 8.314000129699707;
constexpr double a1 = 1.3333333333333333;  // 4/3
constexpr double a2 = 1.7103333333333333;  // 4/3 + 0.377

// Per-call values of the components.
struct component_terms {
    double M[ncomp + 1];     // molar mass
    double diff[ncomp + 1];  // vapour diffusion coefficient
    double sig4[ncomp + 1];  // four times the surface tension
};

// The memo holds only while the air state, the switch and the tables that
// enter the diameter terms are those it was made with.
bool memo_inputs_unchanged(mod_phys& s) {
    condevap_memo_t& m = s.condevap_memo;
    const bool same = m.tempinit == s.tempinit && m.pamb == s.pamb && m.kelvin == s.kelvin &&
                      std::memcmp(m.rmm, s.rmm.v.data(), sizeof m.rmm) == 0 &&
                      std::memcmp(m.surftens, s.surftens.v.data(), sizeof m.surftens) == 0;
    if (!same) {
        m.tempinit = s.tempinit;
        m.pamb = s.pamb;
        m.kelvin = s.kelvin;
        std::memcpy(m.rmm, s.rmm.v.data(), sizeof m.rmm);
        std::memcpy(m.surftens, s.surftens.v.data(), sizeof m.surftens);
        std::memset(m.valid, 0, sizeof m.valid);
        std::memset(m.kelvin_num_valid, 0, sizeof m.kelvin_num_valid);
    }
    return same;
}

// Four times the surface tension times the molar volume M/rho of every
// component, for the particle density of bin j.
const double* kelvin_numerator(condevap_memo_t& memo, const component_terms& ct, int j,
                               double rho) {
    const int jb = j - 1;
    if (!(memo.kelvin_num_valid[jb] &&
          std::memcmp(&memo.kelvin_num_rho[jb], &rho, sizeof rho) == 0)) {
        for (int k = 0; k < ncomp; ++k) {
            const double v = ct.M[k + 1] / rho;  // molar volume
            memo.kelvin_num[jb][k] = ct.sig4[k + 1] * v;
        }
        memo.kelvin_num_rho[jb] = rho;
        memo.kelvin_num_valid[jb] = true;
    }
    return memo.kelvin_num[jb];
}

// The bins (box b, bin j) whose diameter changed since the memo was made.
struct renewal {
    int b, j;
};

// Diameter terms of the listed bins: particle mass, G·f and Kelvin factor of
// every component, into the memo (slot b of its rows).  Each stage runs over
// all listed bins, so that their exponentials go through exp_many together.
__attribute__((target_clones("avx2", "default")))
void renew_diameter_terms(const mod_phys& s, condevap_memo_t& memo, const component_terms& ct,
                          double lambda, double rt, const renewal* list, int n) {
    if (n == 0) return;
    double arg[3 * nbin][ncomp];
    for (int i = 0; i < n; ++i) {
        const int b = list[i].b, j = list[i].j, jb = j - 1;
        const double d = s.dsd(b + 1, j);
        const double rho = s.rhopart(j);
        const double* kelvin_num = kelvin_numerator(memo, ct, j, rho);
        const double kn = (lambda + lambda) / d;
        const double f = (1 + kn) / (a1 * kn * kn + (1 + a2 * kn));
        const double d2pi = d * two_pi;
        const double rtd = rt * d;
        double g[ncomp];
        for (int k = 0; k < ncomp; ++k) {
            const double M = ct.M[k + 1];
            const double G = M * d2pi * ct.diff[k + 1] / rt;
            g[k] = G * f;
            arg[i][k] = kelvin_num[k] / rtd;
        }
        for (int k = 0; k < ncomp; ++k) memo.gf[jb][k][b] = g[k];
        // The particle mass takes the cube as a power here.
        memo.mass[jb][b] = pi * pow_cube(d) * rho / 6;
        memo.d[b][jb] = d;
        memo.rho[b][jb] = rho;
        memo.valid[b][jb] = true;
    }
    double e[3 * nbin][ncomp];
    // (The first n rows of arg are all set above; GCC cannot see that.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    if (s.kelvin == 1) exp_many(arg[0], e[0], n * ncomp);
#pragma GCC diagnostic pop
    for (int i = 0; i < n; ++i) {
        const int b = list[i].b, jb = list[i].j - 1;
        for (int k = 0; k < ncomp; ++k)
            memo.ckelv[jb][k][b] = s.kelvin != 1 || arg[i][k] == 0.0 ? 1.0 : e[i][k];
    }
}

}  // namespace

// Boxes 1..3 are worked out side by side (see box_lanes.h); the fourth lane
// carries box 4 along and is never stored.
__attribute__((target_clones("avx2", "default")))
void condevaprate(mod_phys& s) {
    const double T = s.tempinit;
    // Mean free path of air: depends on the air state only.
    const double lambda = two_mu / (s.pamb * std::sqrt(eight_ma / (pi_r * T)));
    const double rt = rgas * T;
    component_terms ct;
    for (int k = 1; k <= ncomp; ++k) {
        const double M = s.rmm(k);
        ct.M[k] = M;
        // mean molecular speed times the mean free path of air, over 3
        ct.diff[k] = std::sqrt(eight_r * T / (M * pi)) * lambda / 3;
        ct.sig4[k] = static_cast<double>(s.surftens(k)) * 4;
    }
    const int k0 = s.solid != 0 ? 2 : 1;
    condevap_memo_t& memo = s.condevap_memo;
    memo_inputs_unchanged(s);
    const boxes4 zero = {0.0, 0.0, 0.0, 0.0};

    // Moles of the volatile components of each bin, summed in component
    // order (the bins' sums are independent chains, run side by side).
    boxes4 moles[nbin + 1];
    for (int j = 1; j <= nbin; ++j) moles[j] = zero;
    for (int k = k0; k <= ncomp; ++k)
        for (int j = 1; j <= nbin; ++j)
            moles[j] = c9 * load_boxes4(&s.p(1, k, j)) / ct.M[k] + moles[j];

    // The diameter terms are reused where a bin's diameter (and density)
    // are bit for bit those the memo was made with.
    renewal list[3 * nbin];
    int n_renew = 0;
    for (int j = 1; j <= nbin; ++j)
        for (int b = 0; b < 3; ++b) {
            const double d = s.dsd(b + 1, j);
            const double rho = s.rhopart(j);
            const int jb = j - 1;
            if (!(memo.valid[b][jb] && std::memcmp(&memo.d[b][jb], &d, sizeof d) == 0 &&
                  std::memcmp(&memo.rho[b][jb], &rho, sizeof rho) == 0))
                list[n_renew++] = {b, j};
        }
    renew_diameter_terms(s, memo, ct, lambda, rt, list, n_renew);

    s.rmmjt.fill(0.0);
    for (int j = 1; j <= nbin; ++j) {
        const int jb = j - 1;

        // Only box 3's moles survive the call: the array is cleared for
        // every box in turn.
        const boxes4 n = moles[j];
        s.rmmjt(3, j) = n[2];

        // Mole fractions among the volatile components; none without moles.
        const auto no_moles = n == 0.0;
        const boxes4 tot = load_boxes4(&s.ptot(1, j));
        for (int k = k0; k <= ncomp; ++k) {
            const boxes4 num = c9 * tot * load_boxes4(&s.xfracce(1, k, j));
            const boxes4 den = ct.M[k] * n;
            store_boxes3(&s.molefr(1, k, j), no_moles ? zero : num / den);
        }
        if (s.solid != 0) store_boxes3(&s.molefr(1, 1, j), zero);

        // Flux over particle mass; a massless particle gets no rate.
        const boxes4 m = load_boxes4(memo.mass[jb]);
        const auto massless = m == 0.0;
        for (int k = 1; k <= ncomp; ++k) {
            const boxes4 ck = load_boxes4(memo.ckelv[jb][k - 1]);
            const boxes4 mf = load_boxes4(&s.molefr(1, k, j));
            const boxes4 F = load_boxes4(memo.gf[jb][k - 1]) *
                             (load_boxes4(&s.partpres(1, k)) - ck * mf * s.vapres(k));
            store_boxes3(&s.ckelv(1, k, j), ck);
            store_boxes3(&s.hcond(1, k, j), massless ? zero : F / m);
        }
    }
    s.intlv = 3;
}

}  // namespace ufp
