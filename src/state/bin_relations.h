// Relations between a bin's number, masses, diameter and composition, and
// the clip of amounts that went negative: shared by the integrators, the
// process chains and the time loop.
#pragma once

#include <cmath>

#include "state/constants/physical.h"
#include "state/mod_phys.h"

namespace ufp {

// Diameter (m) of the particles of bin j from their total mass (µg m-3) and
// number (m-3), the cube root taken as the power 0.3333333333333333.
inline double diameter_from_mass(const mod_phys& s, int j, double mass, double u) {
    return std::pow((6.0 * mass) / (((kg_to_ug * s.rhopart(j)) * pi_single) * u),
                    0.3333333333333333);
}

// Mass (µg per m³) of n particles per m³ at the fixed diameter of a bin.
inline double fixed_mass(const mod_phys& s, int box, int bin, double n) {
    const double d = s.dsf(box, bin);
    return (((pi_over_6 * (d * (d * d))) * s.rhopart(bin)) * n) * kg_to_ug;
}

// A number, mass or gas amount that went NaN or negative is reset to zero.
inline bool clip_negative(double& x) {
    if (std::isnan(x) || x < 0.0) {
        x = 0.0;
        return true;
    }
    return false;
}

// Sum of the component masses of a bin, in component order.
inline double sum_components(const mod_phys& s, int box, int bin) {
    double t = 0.0;
    for (int c = 1; c <= ncomp; ++c) t = s.p(box, c, bin) + t;
    return t;
}

// Mass fractions of a bin from its masses; an empty bin loses its number.
inline void composition_from_mass(mod_phys& s, int box, int bin) {
    const double tot = s.ptot(box, bin);
    if (tot == 0.0) {
        s.u(box, bin) = 0.0;
        for (int c = 1; c <= ncomp; ++c) s.xfracce(box, c, bin) = 0.0;
        return;
    }
    for (int c = 1; c <= ncomp; ++c) {
        const double x = s.p(box, c, bin);
        // A zero mass over a positive total is that zero: no division needed.
        s.xfracce(box, c, bin) = (x == 0.0 && tot > 0.0) ? x : x / tot;
    }
}

// The current composition and number become the previous state of a bin.
inline void refresh_previous_state(mod_phys& s, int box, int j) {
    for (int c = 1; c <= ncomp; ++c) {
        s.xfracbkgr(box, c, j) = s.xfracce(box, c, j);
        s.xfrac(box, c, j) = s.xfracce(box, c, j);
    }
    s.ufpbkgr(box, j) = s.u(box, j);
}

}  // namespace ufp
