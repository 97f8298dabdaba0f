// Component split and gas-phase initial state.
//
// The particle mass of box 1 (and of the emission) is shared among the 18
// components by a normal density over the component index, centred on `mu`
// with width `signm`; component 1 takes a fixed share in each mode.  The gas
// phase of every box comes from built-in tables, and the saturation vapour
// pressures either from the property table (at 298 K, brought to the air
// temperature by Clausius-Clapeyron unless the established chain runs) or,
// via Clausius-Clapeyron, from the saturation concentrations at 300 K.
#include <array>
#include <cmath>

#include "init/init.h"
#include "state/constants/physical.h"

namespace ufp {

namespace {

// Built-in gas phase, ug m^-3 per component 1..18 (single precision values).
constexpr std::array<float, ncomp> gas_box1 = {
    0.f,     0.0004f, 0.0008f, 0.0008f, 0.0012f, 0.001f,  0.0013f, 0.001f,  0.0012f,
    0.0016f, 0.0023f, 0.004f,  0.0062f, 0.0083f, 0.0097f, 0.0094f, 0.0093f, 0.0064f};
constexpr std::array<float, ncomp> gas_box23 = {
    0.f,      0.00028f, 0.0005f,  0.00052f, 0.00079f, 0.00076f, 0.00084f, 0.00074f, 0.00078f,
    0.00088f, 0.00149f, 0.00164f, 0.00296f, 0.00313f, 0.00407f, 0.00361f, 0.00367f, 0.00247f};
constexpr std::array<float, ncomp> gas_box4 = {
    0.f,      0.00028f, 0.0005f,  0.00054f, 0.00079f, 0.00076f, 0.00084f, 0.00074f, 0.00078f,
    0.00088f, 0.00149f, 0.00164f, 0.00296f, 0.00313f, 0.00407f, 0.00361f, 0.00367f, 0.00247f};

constexpr double inv_t300 = 1.0 / t_ref;         // its reciprocal
constexpr double inv_t298 = 1.0 / t_ref_vapour;  // that of the table's vapour pressures
constexpr double frac1_mode1 = 0.01;             // share of component 1, first mode
constexpr double frac1_mode2 = 0.9;              // share of component 1, second mode

}  // namespace

void inimfavp(mod_phys& s) {
    // Gas phase of the four boxes and its initial copy.
    for (int c = 1; c <= ncomp; ++c) {
        s.pgas(1, c) = (s.ppgas != 0) ? static_cast<double>(gas_box1[c - 1]) : 0.0;
    }
    for (int c = 1; c <= ncomp; ++c) s.pgas(2, c) = static_cast<double>(gas_box23[c - 1]);
    for (int c = 1; c <= ncomp; ++c) s.pgas(3, c) = s.pgas(2, c);
    for (int c = 1; c <= ncomp; ++c) s.pgas(4, c) = static_cast<double>(gas_box4[c - 1]);
    for (int c = 1; c <= ncomp; ++c)
        for (int b = 1; b <= nbox; ++b) s.pgasinit(b, c) = s.pgas(b, c);

    for (int j = -1; j <= 17; ++j) s.rhopart(j) = rho_particle;

    s.nuclmode = 1;
    s.aitkenmode = 1;

    // Normal density over the component index 2..18, normalised to 1.
    std::array<double, ncomp + 1> g{}, n{}, f1{}, f2{};
    for (int c = 2; c <= ncomp; ++c) {
        const double s2 = s.signm * s.signm;
        const double dc = static_cast<double>(c) - s.mu;
        const double d2 = dc * dc;
        const double w = 1.0 / std::sqrt(two_pi * s2);
        g[c] = std::exp((-0.5 * d2) / s2) * w;
    }
    double gsum = 0.0;
    for (int c = 2; c <= ncomp; ++c) gsum = gsum + g[c];
    double tsum = 0.0;
    for (int c = 2; c <= ncomp; ++c) {
        n[c] = g[c] / gsum;
        tsum = tsum + n[c];
    }
    f1[1] = frac1_mode1;
    f2[1] = frac1_mode2;
    for (int c = 2; c <= ncomp; ++c) {
        f1[c] = (tsum - frac1_mode1) * n[c];
        f2[c] = (tsum - frac1_mode2) * n[c];
    }

    // Composition tables of the modes (the same in every bin).
    for (int q = 1; q <= nbin; ++q) {
        for (int c = 1; c <= ncomp; ++c) {
            if (s.massfrc != 0) {
                s.x1(c, q) = f1[c];
                s.x2(c, q) = f2[c];
            } else {
                s.x1(c, q) = static_cast<double>(s.mfm1(c));
                s.x2(c, q) = static_cast<double>(s.mfm2(c));
            }
            s.x1bkgr(c, q) = static_cast<double>(s.mfm1bkgr(c));
            s.x2bkgr(c, q) = static_cast<double>(s.mfm2bkgr(c));
            s.x1bkgr1(c, q) = static_cast<double>(s.mfm1bkgr1(c));
            s.x2bkgr1(c, q) = static_cast<double>(s.mfm2bkgr1(c));
        }
    }

    // Saturation vapour pressures, mixing ratios and partial pressures.
    saturation_vapour_pressures(s);
    gas_mixing_ratios(s);
}

void gas_mixing_ratios(mod_phys& s) {
    const double t0 = s.tempinit;
    for (int b = 1; b <= nbox; ++b) {
        for (int c = 1; c <= ncomp; ++c) {
            const double rmm = static_cast<double>(s.rmm(c));
            s.vmrtemp(b, c) = (((rgas * t0) * s.pgas(b, c)) * ug_to_kg) / (rmm * s.pamb);
            s.partpres(b, c) = s.pamb * s.vmrtemp(b, c);
        }
    }
}

void saturation_vapour_pressures(mod_phys& s) {
    const double t0 = s.tempinit;
    for (int c = 1; c <= ncomp; ++c) {
        const double rmm = static_cast<double>(s.rmm(c));
        if (s.composition != 0) {
            s.kelvin = 1;
            // Clausius-Clapeyron with the table's enthalpy of vaporisation
            // (J/mol): p(T) = p(298 K) exp((dH/R)(1/298 K - 1/T)).  At 298 K
            // the exponent is an exact 0 and the factor exactly 1.  The
            // established chain keeps the table's value at every temperature.
            const double p298 = static_cast<double>(s.vapresinit(c));
            if (s.legacy_chain == 1) {
                s.vapres(c) = p298;
            } else {
                const double dh = static_cast<double>(s.deltah(c));
                s.vapres(c) = std::exp((inv_t298 - 1.0 / t0) * (dh / rgas)) * p298;
            }
        } else {
            s.kelvin = 0;
            const double dh = static_cast<double>(s.deltah(c));
            const double c300 = static_cast<double>(s.concinit(c));
            s.conc2vp(c) = std::exp((inv_t300 - 1.0 / t0) * (dh / rgas)) * (c300 * (t_ref / t0));
            s.vapres(c) = ((rgas * t0) * s.conc2vp(c)) / rmm;
        }
    }
    if (s.solid != 0) s.vapres(1) = 0.0;
}

}  // namespace ufp
