// Condensation and evaporation rates.
//
// Mass transfer onto a sphere in the transition regime (Fuchs-Sutugin,
// accommodation coefficient 1): the flux is proportional to the diameter, the
// vapour diffusivity and the difference between the gas partial pressure and
// the equilibrium pressure over the particle, Raoult's law over the volatile
// components times the Kelvin factor.  `hcond` is that flux divided by the
// particle mass, in 1/s.
//
// Only values that cannot change the result are hoisted out of the loops (the
// mean free path, the per-component diffusivity, per-bin terms); every
// expression keeps its operand order.
#include <cmath>

#include "rates/rates.h"

namespace ufp {

namespace {
constexpr double c9 = 9.999999717180685e-10;   // µg -> kg (single precision 1e-9)
constexpr double two_mu = 3.600000127335079e-05;  // twice the viscosity of air, Pa s
constexpr double eight_ma = 0.23104000091552734;  // eight times the molar mass of air
constexpr double pi_r = 26.119202456242192;       // π·R
constexpr double eight_r = 66.51200103759766;     // 8·R
constexpr double pi = 3.1415927410125732;
constexpr double two_pi = 6.2831854820251465;
constexpr double rgas = 8.314000129699707;
constexpr double a1 = 1.3333333333333333;  // 4/3
constexpr double a2 = 1.7103333333333333;  // 4/3 + 0.377
}  // namespace

void condevaprate(mod_phys& s) {
    const double T = s.tempinit;
    // Mean free path of air: depends on the air state only.
    const double lambda = two_mu / (s.pamb * std::sqrt(eight_ma / (pi_r * T)));
    const double rt = rgas * T;
    // Vapour diffusion coefficient of each component: mean molecular speed
    // times the mean free path of air, over 3.
    double diff[ncomp + 1];
    for (int k = 1; k <= ncomp; ++k) {
        const double M = s.rmm(k);
        diff[k] = std::sqrt(eight_r * T / (M * pi)) * lambda / 3;
    }
    const int k0 = s.solid != 0 ? 2 : 1;

    for (int b = 1; b <= 3; ++b) {
        s.intlv = b;
        s.rmmjt.fill(0.0);

        // Moles of the volatile components, then their mole fractions.
        for (int j = 1; j <= nbin; ++j) {
            for (int k = k0; k <= ncomp; ++k)
                s.rmmjt(b, j) = c9 * s.p(b, k, j) / static_cast<double>(s.rmm(k)) + s.rmmjt(b, j);
        }
        for (int j = 1; j <= nbin; ++j) {
            const double moles = s.rmmjt(b, j);
            for (int k = k0; k <= ncomp; ++k) {
                const double M = s.rmm(k);
                s.molefr(b, k, j) =
                    moles == 0.0 ? 0.0 : (c9 * s.ptot(b, j) * s.xfracce(b, k, j)) / (M * moles);
            }
            if (s.solid != 0) s.molefr(b, 1, j) = 0.0;
        }

        for (int j = 1; j <= nbin; ++j) {
            const double d = s.dsd(b, j);
            const double rho = s.rhopart(j);
            const double kn = (lambda + lambda) / d;
            // Fuchs-Sutugin transition correction.
            const double f = (1 + kn) / (a1 * kn * kn + (1 + a2 * kn));
            const double d2pi = d * two_pi;
            const double rtd = rt * d;
            // Particle mass (kg); the cube is taken as a power here.
            const double m = pi * std::pow(d, 3.0) * rho / 6;
            for (int k = 1; k <= ncomp; ++k) {
                const double M = s.rmm(k);
                const double G = M * d2pi * diff[k] / rt;
                const double v = M / rho;
                s.ckelv(b, k, j) = s.kelvin == 1
                                       ? std::exp(static_cast<double>(s.surftens(k)) * 4 * v / rtd)
                                       : 1.0;
                const double F =
                    G * f * (s.partpres(b, k) - s.ckelv(b, k, j) * s.molefr(b, k, j) * s.vapres(k));
                s.hcond(b, k, j) = m != 0.0 ? F / m : 0.0;
            }
        }
    }
}

}  // namespace ufp
