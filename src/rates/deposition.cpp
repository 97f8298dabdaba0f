// Dry deposition of particles.
//
// Resistance model: an aerodynamic resistance ra from a logarithmic wind
// profile, a quasi-laminar sublayer resistance rb from Brownian diffusion
// (Schmidt number) and impaction (Stokes number), and gravitational settling
// vs, combined as  v = 1 / (ra + rb + ra·rb·vs) + vs.
#include <cmath>

#include "rates/rates.h"

namespace ufp {

namespace {
constexpr double m_air = 0.028880000114440918;       // molar mass of air, kg/mol
constexpr double rgas = 8.314000129699707;           // gas constant
constexpr double mu = 1.8000000636675395e-05;        // viscosity of air, Pa s
constexpr double kappa = 0.4000000059604645;         // von Kármán constant
constexpr double kappa2 = 0.16000000476837162;       // kappa squared
constexpr double two_mu = 3.600000127335079e-05;
constexpr double eight_ma = 0.23104000091552734;
constexpr double pi_r = 26.119202456242192;
constexpr double kboltz = 1.3805999852679488e-23;
constexpr double three_pi_mu = 0.00016964601401520335;
constexpr double grav = 9.806650161743164;           // m/s^2
constexpr double eighteen_mu = 0.0003240000114601571;
constexpr double two_thirds_neg = -0.6666666666666666;
}  // namespace

deposition_air deposition_air_of(const mod_phys& s) {
    deposition_air a;
    a.T = s.tempinit;
    // Air density and kinematic viscosity.
    const double rho_air = m_air * s.pamb / (rgas * a.T);
    a.nu = mu / rho_air;
    // Friction velocity and aerodynamic resistance of the log wind profile.
    a.ustar = s.ws * kappa / std::log(s.z10 / s.z00);
    a.ra = (std::log(s.z10 / s.z00) * std::log(s.z10 / s.z00)) / (kappa2 * s.ws);
    a.lambda = two_mu / (s.pamb * std::sqrt(eight_ma / (pi_r * a.T)));
    return a;
}

double deposition_velocity(const deposition_air& a, double d, double rho) {
    const double T = a.T;
    const double kn = (a.lambda + a.lambda) / d;
    // Slip correction.
    const double cc = (std::exp(-1.1 / kn) * 0.4 + 1.257) * kn + 1;
    // Brownian diffusion coefficient and settling velocity.
    const double D = kboltz * T * cc / (three_pi_mu * d);
    const double vs = d * d * rho * grav * cc / eighteen_mu;
    // Stokes and Schmidt numbers; impaction and diffusion through the
    // quasi-laminar sublayer.
    const double st = a.ustar * a.ustar * vs / (grav * a.nu);
    const double sc = a.nu / D;
    const double rb = (1 / a.ustar) / (std::pow(10.0, -3 / st) + std::pow(sc, two_thirds_neg));
    return 1 / ((rb + a.ra) + rb * a.ra * vs) + vs;
}

void vdeposit(mod_phys& s) {
    const deposition_air a = deposition_air_of(s);
    // dsf is the same in every box, so every box pass writes the same values.
    for (int b = 1; b <= nbox; ++b) {
        s.intlv = b;
        for (int j = 1; j <= nbin; ++j) {
            s.vdepos(j) = deposition_velocity(a, s.dsf(b, j), s.rhopart(j));
            s.vdepos_cm(j) = 100 * s.vdepos(j);
        }
    }
}

double deposition_term(int box, double v_cm) {
    if (box == 1) {
        // Two surface shares a + c = 1 and the scale s (about 3).
        const double r = 484.0 / 66.0;
        const double sc = 2200.0 / (100.0 * r);
        const double a = 22.0 / 66.0;
        const double c = 44.0 / 66.0;
        return (v_cm * a + v_cm * c) * sc;
    }
    // 2200 and 97800 are the sizes of boxes 1 and 2.
    if (box == 2) return v_cm * 0.47619047619047616 / 97800.0;
    return 0.0;
}

double deposition_loss_rate(int box, double dry) {
    if (box == 1) return dry / (-2200.0);
    if (box == 2) return -dry;
    return 0.0;
}

void ufpdeposition(mod_phys& s) {
    vdeposit(s);
    for (int b = 1; b <= nbox; ++b) {
        s.intlv = b;
        for (int j = 1; j <= nbin; ++j) s.dry(b, j) = 0.0;
        for (int j = 1; j <= nbin; ++j) s.dry(b, j) = deposition_term(b, s.vdepos_cm(j));
    }
}

}  // namespace ufp
