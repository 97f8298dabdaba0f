// Initial particle populations: lognormal modes sampled at the fixed bin
// diameters, their mass shared among the components by the mode compositions.
#include <cmath>

#include "init/init.h"
#include "state/constants/physical.h"

namespace ufp {

namespace {

// Number of particles per m^3 that one lognormal mode puts into a bin of
// diameter d and width dr.  `ls` is ln(sigma), `n` the mode total per cm^3.
double sample_mode(double n, double ls, double dg, double d, double dr) {
    const double a = n / (ls * (d * sqrt_two_pi));
    const double l = std::log(d / dg);
    const double v = std::exp(((l / ls) * (l / ls)) * (-0.5)) * a;
    if (1.0 > v) return 0.0;  // number density below the floor
    return (per_cm3_to_per_m3 * v) * dr;
}

// Background modes carry single-precision parameters; ln(sigma) is taken in
// single precision.
double sample_mode_f(float n, float sigma, float dg, double d, double dr) {
    const double ls = static_cast<double>(std::log(sigma));
    return sample_mode(static_cast<double>(n), ls, static_cast<double>(dg), d, dr);
}

// The smallest kept particle masses (set from each box in turn; the last
// box's edges stand).
void set_mass_floors(mod_phys& s) {
    for (int b = 1; b <= nbox; ++b) {
        const double e = s.dbf(b, 1);
        s.tolp = (pi_over_6_e9 * (e * (e * e))) * s.rhopart(1);
        const double f = s.dbf(b, 0);
        s.tol = (pi_over_6 * (f * (f * f))) * s.rhopart(1);
    }
}

// The two modes of a box sampled in one bin: their numbers and their
// compositions.
struct bin_modes {
    double k1 = 0.0, k2 = 0.0;
    const comp_bin_t* x1 = nullptr;
    const comp_bin_t* x2 = nullptr;
};

// The two modes of a background box, of single-precision parameters.
void background_modes(float n1, float sigma1, float dg1, const comp_bin_t& x1, float n2,
                      float sigma2, float dg2, const comp_bin_t& x2, double d, double dr,
                      bin_modes& m) {
    m.k1 = sample_mode_f(n1, sigma1, dg1, d, dr);
    m.k2 = sample_mode_f(n2, sigma2, dg2, d, dr);
    m.x1 = &x1;
    m.x2 = &x2;
}

// The modes of box b in the bin of diameter d and width dr; false for box 3,
// which starts empty.
bool sample_box_modes(const mod_phys& s, int b, double d, double dr, bin_modes& m) {
    switch (b) {
        case 1:
            if (s.nuclmode != 0) m.k1 = sample_mode(s.an0, std::log(s.sigmag), s.dp1, d, dr);
            if (s.aitkenmode != 0) m.k2 = sample_mode(s.an02, std::log(s.sigmag2), s.dp2, d, dr);
            m.x1 = &s.x1;
            m.x2 = &s.x2;
            return true;
        case 2:
            background_modes(s.n1b, s.sigmag1b, s.dpg1b, s.x1bkgr, s.n2b, s.sigmag2b, s.dpg2b,
                             s.x2bkgr, d, dr, m);
            return true;
        case 4:
            background_modes(s.n1b1, s.sigmag1b1, s.dpg1b1, s.x1bkgr1, s.n2b1, s.sigmag2b1,
                             s.dpg2b1, s.x2bkgr1, d, dr, m);
            return true;
        default: return false;
    }
}

// Bin q of box b from its modes: number, component masses, total mass and
// mean particle mass.
void fill_bin(mod_phys& s, int b, int q) {
    const double d = s.dsf(b, q);
    const double dr = s.drbin(b, q);
    bin_modes modes;
    if (!sample_box_modes(s, b, d, dr, modes)) return;
    const double k1 = modes.k1, k2 = modes.k2;
    s.u(b, q) = k2 + k1;
    const double m = pi_over_6 * (d * (d * d)) * s.rhopart(q);
    for (int c = 1; c <= ncomp; ++c) {
        s.p(b, c, q) =
            ((m * k2) * (*modes.x2)(c, q)) * kg_to_ug + ((m * k1) * (*modes.x1)(c, q)) * kg_to_ug;
        s.ptot(b, q) = s.p(b, c, q) + s.ptot(b, q);
    }
    s.pmsd(b, q) = (ug_to_kg * s.ptot(b, q)) / s.u(b, q);
}

// Drop bins whose mean particle is lighter than the smallest kept mass (a NaN
// mean mass fails the test and leaves the bin alone), then total the bins'
// masses anew.
void drop_light_bins(mod_phys& s, int b) {
    for (int q = 1; q <= nbin; ++q) {
        if (s.tol > s.pmsd(b, q)) {
            s.ptot(b, q) = 0.0;
            s.u(b, q) = 0.0;
            for (int c = 1; c <= ncomp; ++c) s.p(b, c, q) = 0.0;
        }
    }
    for (int q = 1; q <= nbin; ++q) {
        double sum = 0.0;
        for (int c = 1; c <= ncomp; ++c) sum = sum + s.p(b, c, q);
        s.ptot(b, q) = sum;
    }
}

// The composition fractions of box b: current, initial and background.
void set_fractions(mod_phys& s, int b) {
    for (int c = 1; c <= ncomp; ++c) {
        for (int q = 1; q <= nbin; ++q) {
            if (s.ptot(b, q) == 0.0) {
                s.u(b, q) = 0.0;
                s.xfracce(b, c, q) = 0.0;
            } else {
                s.xfracce(b, c, q) = s.p(b, c, q) / s.ptot(b, q);
            }
        }
    }
    for (int c = 1; c <= ncomp; ++c) {
        for (int q = 1; q <= nbin; ++q) {
            if (s.ptot(b, q) == 0.0) {
                s.xfracinit(b, c, q) = 0.0;
                s.xfracce(b, c, q) = 0.0;
                s.xfracbkgr(b, c, q) = 0.0;
            } else {
                const double x = s.p(b, c, q) / s.ptot(b, q);
                s.xfracinit(b, c, q) = x;
                s.xfracbkgr(b, c, q) = (b == 1) ? 0.0 : x;
            }
        }
    }
}

}  // namespace

void ininumdistr(mod_phys& s) {
    set_mass_floors(s);
    for (int b = 1; b <= nbox; ++b)
        for (int q = 1; q <= nbin; ++q) s.ptot(b, q) = 0.0;
    for (int b = 1; b <= nbox; ++b)
        for (int q = 1; q <= nbin; ++q) fill_bin(s, b, q);
    for (int b = 1; b <= nbox; ++b) {
        drop_light_bins(s, b);
        set_fractions(s, b);
    }
    // The starting numbers, kept as the background and the initial state.
    for (int b = 1; b <= nbox; ++b) {
        for (int q = 1; q <= nbin; ++q) {
            s.ufpbkgr(b, q) = s.u(b, q);
            s.initufp(b, q) = s.u(b, q);
        }
    }
}

}  // namespace ufp
