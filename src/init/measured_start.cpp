// A box that starts from a measured size distribution: the number of each
// bin is the instrument's, the particles sit at the bin's fixed diameter, and
// the composition of each bin is the one the built-in lognormal modes give
// it, so that signm, mu and the mode tables keep their meaning.
#include <cmath>
#include <limits>

#include "init/init.h"
#include "state/constants/physical.h"

namespace ufp {

namespace {

// ln of one mode's number density (up to a factor common to the modes) at
// diameter d: ln(n / (ln sigma d)) - (ln(d/dg))^2 / (2 ln^2 sigma).  Taken
// in logarithms so that the tails far from both modes still say which mode
// dominates.
double log_density(double n, double ls, double dg, double d) {
    if (!(n > 0) || !(ls > 0) || !(dg > 0)) return -std::numeric_limits<double>::infinity();
    const double l = std::log(d / dg) / ls;
    return std::log(n / (ls * d)) - 0.5 * (l * l);
}

struct modes_of_box {
    double n1, ls1, dg1, n2, ls2, dg2;
    const comp_bin_t *x1, *x2;
};

modes_of_box modes(const mod_phys& s, int box) {
    auto lsf = [](float sigma) { return static_cast<double>(std::log(sigma)); };
    switch (box) {
        case 1:
            return {s.nuclmode != 0 ? s.an0 : 0.0,
                    std::log(s.sigmag),
                    s.dp1,
                    s.aitkenmode != 0 ? s.an02 : 0.0,
                    std::log(s.sigmag2),
                    s.dp2,
                    &s.x1,
                    &s.x2};
        case 2:
            return {s.n1b,           lsf(s.sigmag1b), s.dpg1b,   s.n2b,
                    lsf(s.sigmag2b), s.dpg2b,         &s.x1bkgr, &s.x2bkgr};
        default:
            return {s.n1b1,           lsf(s.sigmag1b1), s.dpg1b1,   s.n2b1,
                    lsf(s.sigmag2b1), s.dpg2b1,         &s.x1bkgr1, &s.x2bkgr1};
    }
}

}  // namespace

void bin_composition(const mod_phys& s, int box, int bin, comp_t& x) {
    // Where the built-in start holds particles, its own amounts per particle.
    const double d = s.dsf(box, bin);
    const double m = pi_over_6 * (d * (d * d)) * s.rhopart(bin);
    if (s.ptot(box, bin) != 0.0) {
        for (int c = 1; c <= ncomp; ++c) x(c) = s.p(box, c, bin) / ((m * s.u(box, bin)) * kg_to_ug);
        return;
    }
    // Elsewhere the two modes' compositions mixed in the ratio of their
    // densities at the bin's diameter, as the built-in start mixes them.
    const modes_of_box md = modes(s, box);
    const double l1 = log_density(md.n1, md.ls1, md.dg1, d);
    const double l2 = log_density(md.n2, md.ls2, md.dg2, d);
    double w1 = 1.0, w2 = 0.0;
    if (std::isfinite(l2) && !std::isfinite(l1)) {
        w1 = 0.0;
        w2 = 1.0;
    } else if (std::isfinite(l1) && std::isfinite(l2)) {
        w1 = 1.0 / (1.0 + std::exp(l2 - l1));
        w2 = 1.0 - w1;
    }
    for (int c = 1; c <= ncomp; ++c) x(c) = w2 * (*md.x2)(c, bin) + w1 * (*md.x1)(c, bin);
}

void measured_start(mod_phys& s, int box, const double (&number_m3)[nbin + 1]) {
    comp_t x;
    for (int q = 1; q <= nbin; ++q) {
        bin_composition(s, box, q, x);
        const double n = number_m3[q];
        const double d = s.dsf(box, q);
        const double m = pi_over_6 * (d * (d * d)) * s.rhopart(q);
        s.u(box, q) = n > 0 ? n : 0.0;
        double sum = 0.0;
        for (int c = 1; c <= ncomp; ++c) {
            s.p(box, c, q) = n > 0 ? ((m * n) * x(c)) * kg_to_ug : 0.0;
            sum = sum + s.p(box, c, q);
        }
        s.ptot(box, q) = sum;
        s.pmsd(box, q) = n > 0 ? (ug_to_kg * sum) / n : 0.0;
        for (int c = 1; c <= ncomp; ++c) {
            const double f = sum != 0.0 ? s.p(box, c, q) / sum : 0.0;
            s.xfracce(box, c, q) = f;
            s.xfracinit(box, c, q) = f;
            s.xfracbkgr(box, c, q) = box == 1 ? 0.0 : f;
        }
        s.ufpbkgr(box, q) = s.u(box, q);
        s.initufp(box, q) = s.u(box, q);
    }
}

}  // namespace ufp
