// Exchange of particles and gases within a box pair, and mixing of the
// background boxes back toward their initial state.
//
// Each routine works on the box in `intlv` and the bin (or, for the gas
// routines, the component) in `bin` and writes one rate; the solvers apply
// it.  The main-stage particle exchange and all gas rates are relative (per
// second, as a fraction of the box's own amount); the second-stage particle
// exchange and the particle mixing rates are absolute.  A relative rate of
// an empty bin or an absent component is not finite: the solvers then clip
// the updated amount to 0.
#include "exchange/exchange.h"

#include "state/constants/geometry.h"

namespace ufp {

namespace {
constexpr double ach_value = 0.05000000074505806;  // 0.05 (single precision)

// Mixing coefficient, capped from above only.
double capped(double f) { return f > 1.0 ? 1.0 : f; }
}  // namespace

double main_exchange_coefficient(mod_phys& s) {
    s.ach = ach_value;
    return s.vent > 0 ? s.ach / s.vent : 0.0;
}

double box2_exchange_coefficient(double r) { return ((box1_size / box2_size) * r) * box2_shape; }

double second_exchange_coefficient(const mod_phys& s) {
    return s.vent > 0 ? (exchange_scale / s.vent) / s.foot2 : 0.0;
}

double box2_mixing_coefficient(const mod_phys& s) {
    const double w = exchange_scale / s.vent;
    return capped(w / background_length);
}

double box4_mixing_coefficient(const mod_phys& s) {
    return capped((exchange_scale / s.vent) / s.foot2);
}

double gas_dilution_coefficient(const mod_phys& s) {
    const double w = exchange_scale / s.vent;
    return w / s.foot2;
}

void exchange_urb_ufpn(mod_phys& s) {
    const double r = main_exchange_coefficient(s);
    const int j = s.bin;
    if (s.intlv == 1) {
        const double e = (s.u(2, j) - s.u(1, j)) * r;
        s.lossff(1, j) = e / s.u(1, j);
    } else if (s.intlv == 2) {
        const double e = box2_exchange_coefficient(r) * (s.u(1, j) - s.u(2, j));
        s.lossff(2, j) = e / s.u(2, j);
    }
}

void exchange_urb_ufpn2(mod_phys& s) {
    const double r = second_exchange_coefficient(s);
    const int j = s.bin;
    if (s.intlv == 3) {
        s.lossff(3, j) = (s.u(4, j) - s.u(3, j)) * r;
    } else if (s.intlv == 4) {
        s.lossff(4, j) = r * (s.u(3, j) - s.u(4, j));
    }
}

void exchange_urb_gas(mod_phys& s) {
    const double r = main_exchange_coefficient(s);
    const int c = s.bin;
    if (s.intlv == 1) {
        s.lossffj(1, c) = ((s.pgas(2, c) - s.pgas(1, c)) * r) / s.pgas(1, c);
    } else if (s.intlv == 2) {
        s.lossffj(2, c) =
            (box2_exchange_coefficient(r) * (s.pgas(1, c) - s.pgas(2, c))) / s.pgas(2, c);
    }
}

void exchange_urb_gas2(mod_phys& s) {
    const double r = second_exchange_coefficient(s);
    const int c = s.bin;
    if (s.intlv == 3) {
        s.lossffj(3, c) = ((s.pgas(4, c) - s.pgas(3, c)) * r) / s.pgas(3, c);
    } else if (s.intlv == 4) {
        s.lossffj(4, c) = ((s.pgas(3, c) - s.pgas(4, c)) * r) / s.pgas(4, c);
    }
}

void mixing_urb_ufpn(mod_phys& s) {
    s.intlv = 2;
    for (int j = 1; j <= nbin; ++j) s.lostmix(2, j) = 0.0;
    const double f = box2_mixing_coefficient(s);
    const int j = s.bin;
    if (s.initufp(2, j) == s.u(2, j))
        s.lostmix(2, j) = 0.0;
    else
        s.lostmix(2, j) = (s.initufp(2, j) - s.u(2, j)) * f;
}

void mixing_urb_ufpn2(mod_phys& s) {
    s.intlv = 4;
    for (int j = 1; j <= nbin; ++j) s.lostmix(4, j) = 0.0;
    const double f = box4_mixing_coefficient(s);
    const int j = s.bin;
    if (s.initufp(4, j) == s.u(4, j))
        s.lostmix(4, j) = 0.0;
    else
        s.lostmix(4, j) = (s.initufp(4, j) - s.u(4, j)) * f;
}

void mixing_urb_gas(mod_phys& s) {
    s.intlv = 2;
    for (int c = 1; c <= ncomp; ++c) s.lostmixj(2, c) = 0.0;
    const double f = box2_mixing_coefficient(s);
    const int c = s.bin;
    // Component 1 is never mixed.
    if (s.pgasinit(2, c) == s.pgas(2, c) || !gas_mixed(c))
        s.lostmixj(2, c) = 0.0;
    else
        s.lostmixj(2, c) = ((s.pgasinit(2, c) - s.pgas(2, c)) * f) / s.pgas(2, c);
}

}  // namespace ufp
