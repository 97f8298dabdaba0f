// The explicit condensation sub-step: the update of boxes 1 and 2 side by
// side in vector lanes and of box 3 over one sub-step, the gas's mixing
// ratios and partial pressures, and the largest rate that limits the
// sub-step.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "integrators/condensation.h"
#include "numerics/box_lanes.h"
#include "numerics/exact_powers.h"
#include "numerics/simd_path.h"
#include "rates/rates.h"
#include "state/bin_relations.h"
#include "state/constants/physical.h"

namespace ufp {

namespace {

constexpr double hmin = 0.10000000149011612;  // floor of the largest rate (0.1 single precision)

// update_vapour of boxes 1 and 2, their components side by side.
template <int W>
[[gnu::always_inline]] inline void vapour_lanes(mod_phys& s) {
    using V = lanes<W>;
    using C = lane_groups<W, ncomp>;
    constexpr std::ptrdiff_t comps = 4;
    for (int g = 0; g < C::count; ++g) {
        const int c = C::first(g), n = C::real(g);
        V den;
        for (int i = 0; i < W / 2; ++i)
            den[2 * i] = den[2 * i + 1] =
                static_cast<double>(s.rmm(c + (i < n ? i : n - 1))) * s.pamb;
        const V vmr =
            (rgas * s.tempinit * load_pieces<W>(&s.pgas(1, c), comps, n) * ug_to_kg) / den;
        store_pieces<W>(&s.vmrtemp(1, c), comps, n, vmr);
        store_pieces<W>(&s.partpres(1, c), comps, n, s.pamb * vmr);
    }
    if (s.solid != 0) {
        for (int box = 1; box <= 2; ++box) {
            s.pgas(box, 1) = 0.0;
            s.vmrtemp(box, 1) = 0.0;
            s.partpres(box, 1) = 0.0;
        }
        s.vapres(1) = 0.0;
    }
}

// The lanes of one update: every group of bins of boxes 1 and 2, from the
// masses at the start to the diameters at the end.
template <int W>
struct lane_update {
    using V = lanes<W>;
    using G = bin_groups<W>;
    static constexpr int ng = G::count;
    static constexpr std::ptrdiff_t bins = 4 * ncomp, box_bins = 4;
    V m0[ncomp][ng];  // masses at the start of the update
    V h[ncomp][ng];   // rates
    V k1[ncomp][ng];
    V xu[ncomp][ng];  // masses before the thresholds, for the budget
    V x[ncomp][ng];   // masses at the end
    V S[ng], tot0[ng], tot[ng], dt[ng];
    V vol[ng], diam[ng], ptot[ng];
    lane_bits<W> empty[ng], massless[ng];
};

// Two-stage update of all component masses of a bin: the second increment
// uses the predicted total mass of the bin.
template <int W>
[[gnu::always_inline]] inline void update_masses(const mod_phys& s, lane_update<W>& w) {
    using V = lanes<W>;
    using L = lane_update<W>;
    using G = typename L::G;
    for (int g = 0; g < L::ng; ++g) {
        w.S[g] = V{};
        w.tot[g] = V{};
        w.tot0[g] = load_pieces<W>(&s.ptot(1, G::first(g)), L::box_bins, G::real(g));
        w.dt[g] = load_per_piece<W>(&s.dtode(G::first(g)), G::real(g));
    }
    for (int c = 1; c <= ncomp; ++c)
        for (int g = 0; g < L::ng; ++g) {
            w.m0[c - 1][g] = load_pieces<W>(&s.p(1, c, G::first(g)), L::bins, G::real(g));
            w.h[c - 1][g] = load_pieces<W>(&s.hcond(1, c, G::first(g)), L::bins, G::real(g));
            w.k1[c - 1][g] = (w.tot0[g] * w.h[c - 1][g]) * w.dt[g];
            w.S[g] = (w.m0[c - 1][g] + w.S[g]) + w.k1[c - 1][g];
        }
    for (int c = 1; c <= ncomp; ++c)
        for (int g = 0; g < L::ng; ++g) {
            const V k2 = (w.h[c - 1][g] * w.S[g]) * w.dt[g];
            V xc = (k2 + w.k1[c - 1][g]) / 2 + w.m0[c - 1][g];
            w.xu[c - 1][g] = xc;
            // NaN, negative or below the mass threshold: cleared
            xc = zero_unless<W>(xc >= 0.0, xc);
            xc = zero_where<W>(xc < s.tolp, xc);
            w.x[c - 1][g] = xc;
            w.tot[g] = xc + w.tot[g];
        }
}

// New diameters from mass and number, the cube root taken as the power
// 0.3333333333333333; a bin without particles gets its fixed diameter and
// loses its mass, and a bin without mass loses its number (booked as
// cleared).  The diameters are stored last (store_diameters): the
// independent work in between overlaps the long chains of the powers.
template <int W>
[[gnu::always_inline]] inline void update_numbers_and_diameters(mod_phys& s, lane_update<W>& w) {
    using V = lanes<W>;
    using L = lane_update<W>;
    using G = typename L::G;
    boxes2 uncleared{};  // number of the bins that lost their mass
    for (int g = 0; g < L::ng; ++g) {
        const int j = G::first(g);
        const V u = load_pieces<W>(&s.u(1, j), L::box_bins, G::real(g));
        const V rho = load_per_piece<W>(&s.rhopart(j), G::real(g));
        w.empty[g] = u == 0.0;
        w.vol[g] = w.empty[g] ? V{} + 1.0 : 6 * w.tot[g] / (((kg_to_ug * rho) * pi_single) * u);
        w.ptot[g] = w.empty[g] ? V{} : w.tot[g];
        w.massless[g] = w.ptot[g] == 0.0;
        uncleared = uncleared + sum_real_pieces<W>(w.massless[g] ? u : V{}, G::real(g));
        store_pieces<W>(&s.u(1, j), L::box_bins, G::real(g), w.massless[g] ? V{} : u);
        store_pieces<W>(&s.ptot(1, j), L::box_bins, G::real(g), w.ptot[g]);
    }
    pow_third_lanes<W>(w.vol, w.diam, L::ng, 2 * G::real(L::ng - 1));
    s.budget.number(n_cleared, 1) += uncleared[0];
    s.budget.number(n_cleared, 2) += uncleared[1];
}

// Masses and mass fractions, two components at a time.
template <int W>
[[gnu::always_inline]] inline void store_masses(mod_phys& s, lane_update<W>& w) {
    using V = lanes<W>;
    using L = lane_update<W>;
    using G = typename L::G;
    static_assert(ncomp % 2 == 0);
    for (int c = 1; c <= ncomp; c += 2)
        for (int g = 0; g < L::ng; ++g) {
            const int j = G::first(g);
            V xf[2];
            for (int i = c - 1; i <= c; ++i) {
                w.x[i][g] = w.empty[g] ? V{} : w.x[i][g];
                xf[i - c + 1] = w.massless[g] ? V{} : w.x[i][g] / w.ptot[g];
            }
            store_comp_pair<W, 0>(&s.p(1, c, j), L::bins, G::real(g), w.x[c - 1][g], w.x[c][g]);
            store_comp_pair<W, 0>(&s.xfracce(1, c, j), L::bins, G::real(g), xf[0], xf[1]);
        }
}

// Whatever the particles gained came from the gas phase; clipped or emptied
// mass goes back to it, bin after bin.  The net transfer is what the gas
// lost; the update before the clip and what the clip gave back are
// diagnostics beside it.
template <int W>
[[gnu::always_inline]] inline void update_gas(mod_phys& s, const lane_update<W>& w) {
    using V = lanes<W>;
    using L = lane_update<W>;
    using G = typename L::G;
    for (int c = 1; c <= ncomp; ++c) {
        boxes2 gas = load_boxes2(&s.pgas(1, c));
        const boxes2 gas0 = gas;
        V full{};  // clipped mass of the groups whose lanes are all real bins
        boxes2 cleared{};
        for (int g = 0; g < L::ng; ++g) {
            // (A NaN before the threshold counts as nothing cleared.)
            V cl = w.xu[c - 1][g] - w.x[c - 1][g];
            cl = zero_unless<W>(cl == cl, cl);
            if (G::real(g) == W / 2)
                full = full + cl;
            else
                cleared = cleared + sum_real_pieces<W>(cl, G::real(g));
            const V gain = w.x[c - 1][g] - w.m0[c - 1][g];
            gas = gas - piece<0, W>(gain);
            if constexpr (W >= 4) {
                if (G::real(g) > 1) gas = gas - piece<1, W>(gain);
            }
            if constexpr (W == 8) {
                if (G::real(g) > 2) gas = gas - piece<2, W>(gain);
                if (G::real(g) > 3) gas = gas - piece<3, W>(gain);
            }
        }
        store_boxes2(&s.pgas(1, c), gas);
        cleared = cleared + sum_real_pieces<W>(full, W / 2);
        for (int b = 0; b < 2; ++b) {
            const double net = gas0[b] - gas[b];
            s.budget.mass(m_condensed, b + 1, c) += net;
            s.budget.clip(k_update_before_clip, b + 1, c) += net + cleared[b];
            s.budget.clip(k_given_back_by_clip, b + 1, c) -= cleared[b];
        }
    }
}

template <int W>
[[gnu::always_inline]] inline void store_diameters(mod_phys& s, const lane_update<W>& w) {
    using V = lanes<W>;
    using L = lane_update<W>;
    using G = typename L::G;
    for (int g = 0; g < L::ng; ++g) {
        const int j = G::first(g);
        const V dsf = load_pieces<W>(&s.dsf(1, j), L::box_bins, G::real(g));
        store_pieces<W>(&s.dsd(1, j), L::box_bins, G::real(g), w.empty[g] ? dsf : w.diam[g]);
    }
}

// One condensation update of boxes 1 and 2 over the sub-step in dtode.
//
// The boxes do not interact here, and the bins are independent except for
// the gas balance, which books the bins in ascending order for every
// component.  So boxes 1 and 2 of several bins go side by side in vector
// lanes (see box_lanes.h), and each stage runs over all groups of bins
// before the next: the sums over the components of one bin form a chain of
// dependent additions, and the chains of all groups overlap.  Every value
// sees the same operations in the same order as in a bin-by-bin update.
template <int W>
[[gnu::always_inline]] inline void condense_lanes(mod_phys& s) {
    s.intlv = 2;
    lane_update<W> w;
    update_masses<W>(s, w);
    update_numbers_and_diameters<W>(s, w);
    store_masses<W>(s, w);
    update_gas<W>(s, w);
    if (s.solid != 0) {
        // Component 1 is a non-volatile core: whatever gas of it the
        // thresholds gave back is removed.
        for (int b = 1; b <= 2; ++b) {
            s.budget.gas(g_removed, b, 1) += s.pgas(b, 1);
            s.pgas(b, 1) = 0.0;
        }
    }
    vapour_lanes<W>(s);
    store_diameters<W>(s, w);
}

struct condense_kernel {
    template <int W>
    [[gnu::always_inline]] static void run(mod_phys& s) {
        condense_lanes<W>(s);
    }
};

// Running maxima per lane in nine accumulators, so the comparisons do not
// wait on each other; the maximum does not depend on the order.  A NaN never
// compares greater: it is skipped.
template <int W>
[[gnu::always_inline]] inline double largest_rate_lanes(const mod_phys& s) {
    using V = lanes<W>;
    constexpr int acc = 9;
    static_assert(box_comp_bin_t::size % (acc * W) == 0);
    V h[acc] = {};
    const double* v = s.hcond.v.data();
    for (std::size_t i = 0; i < box_comp_bin_t::size; i += acc * W)
        for (int k = 0; k < acc; ++k) {
            V a;
            std::memcpy(&a, v + i + W * k, sizeof a);
            a = std::bit_cast<V>(std::bit_cast<lane_bits<W>>(a) & 0x7fffffffffffffffll);  // |x|
            h[k] = a > h[k] ? a : h[k];
        }
    // The accumulators, then the lanes, in halves (as short chains).
    for (int k = 1; k < acc; ++k) h[0] = h[k] > h[0] ? h[k] : h[0];
    lanes<2> m2;
    if constexpr (W == 8) {
        const lanes<4> a = __builtin_shufflevector(h[0], h[0], 0, 1, 2, 3);
        const lanes<4> b = __builtin_shufflevector(h[0], h[0], 4, 5, 6, 7);
        const lanes<4> m4 = b > a ? b : a;
        const lanes<2> c = __builtin_shufflevector(m4, m4, 0, 1);
        const lanes<2> d = __builtin_shufflevector(m4, m4, 2, 3);
        m2 = d > c ? d : c;
    } else if constexpr (W == 4) {
        const lanes<2> c = __builtin_shufflevector(h[0], h[0], 0, 1);
        const lanes<2> d = __builtin_shufflevector(h[0], h[0], 2, 3);
        m2 = d > c ? d : c;
    } else {
        m2 = h[0];
    }
    const double m = m2[1] > m2[0] ? m2[1] : m2[0];
    return m < hmin ? hmin : m;
}

struct largest_rate_kernel {
    template <int W>
    [[gnu::always_inline]] static double run(const mod_phys& s) {
        return largest_rate_lanes<W>(s);
    }
};

// Empties a bin of box 3 and gives it the diameter `d`.
void empty_bin3(mod_phys& s, int j, double d) {
    s.dsd(3, j) = d;
    s.u(3, j) = 0.0;
    s.ptot(3, j) = 0.0;
    for (int c = 1; c <= ncomp; ++c) s.p(3, c, j) = 0.0;
}

}  // namespace

void condense_main(mod_phys& s) {
    routine_of<condense_kernel, void (*)(mod_phys&)>(active_simd_path())(s);
}

// Condensation update of box 3 over the sub-step in dtode.  Particles that
// shrink below the grid or grow past its upper edge leave the model.
void condense_box3(mod_phys& s) {
    s.intlv = 3;
    double p0[ncomp + 1][nbin + 1];
    for (int j = 1; j <= nbin; ++j)
        for (int c = 1; c <= ncomp; ++c) p0[c][j] = s.p(3, c, j);

    for (int j = 1; j <= nbin; ++j) {
        double a[ncomp + 1];
        double S = 0.0;
        for (int c = 1; c <= ncomp; ++c) {
            a[c] = (s.ptot(3, j) * s.hcond(3, c, j)) * s.dtode(j);
            S = (s.p(3, c, j) + S) + a[c];
        }
        for (int c = 1; c <= ncomp; ++c) {
            const double b = (s.hcond(3, c, j) * S) * s.dtode(j);
            s.p(3, c, j) = (b + a[c]) / 2.0 + s.p(3, c, j);
        }
    }
    double pu[ncomp + 1][nbin + 1];  // masses before the thresholds, for the budget
    for (int j = 1; j <= nbin; ++j)
        for (int c = 1; c <= ncomp; ++c) pu[c][j] = s.p(3, c, j);
    for (int j = 1; j <= nbin; ++j)
        for (int c = 1; c <= ncomp; ++c) clip_negative(s.p(3, c, j));
    for (int j = 1; j <= nbin; ++j) s.ptot(3, j) = sum_components(s, 3, j);

    for (int j = 1; j <= nbin; ++j) {
        if (s.u(3, j) == 0.0) {
            s.dsd(3, j) = s.dsf(3, j);
            s.ptot(3, j) = 0.0;
            for (int c = 1; c <= ncomp; ++c) s.p(3, c, j) = 0.0;
        } else {
            s.dsd(3, j) = diameter_from_mass(s, j, s.ptot(3, j), s.u(3, j));
        }
    }
    // The established chain empties the bins whose particles left the grid
    // (their mass goes back to the gas); otherwise they stay where they are.
    if (s.legacy_chain == 1)
        for (int j = 1; j <= nbin; ++j) {
            const double u = s.u(3, j);
            if (s.dbf(3, 0) > s.dsd(3, j)) empty_bin3(s, j, s.dsf(3, 0));
            if (s.dsd(3, j) > s.dbf(3, 16)) empty_bin3(s, j, s.dsf(3, 16));
            s.budget.number(n_lost_past_grid, 3) += u - s.u(3, j);
        }
    for (int j = 1; j <= nbin; ++j) s.ptot(3, j) = sum_components(s, 3, j);
    for (int j = 1; j <= nbin; ++j) {
        if (s.ptot(3, j) == 0.0) s.budget.number(n_cleared, 3) += s.u(3, j);
        composition_from_mass(s, 3, j);
    }

    for (int c = 1; c <= ncomp; ++c) {
        const double g0 = s.pgas(3, c);
        double cleared = 0.0;
        for (int j = 1; j <= nbin; ++j) {
            s.pgas(3, c) = s.pgas(3, c) - (s.p(3, c, j) - p0[c][j]);
            if (pu[c][j] == pu[c][j]) cleared += pu[c][j] - s.p(3, c, j);
        }
        const double net = g0 - s.pgas(3, c);
        s.budget.mass(m_condensed, 3, c) += net;
        s.budget.clip(k_update_before_clip, 3, c) += net + cleared;
        s.budget.clip(k_given_back_by_clip, 3, c) -= cleared;
    }
    if (s.solid != 0) {
        for (int b = 1; b <= 3; ++b) s.budget.gas(g_removed, b, 1) += s.pgas(b, 1);
        s.pgas(1, 1) = 0.0;
        s.pgas(2, 1) = 0.0;
    }
    update_vapour(s, 3);
}

void update_vapour(mod_phys& s, int box) {
    for (int c = 1; c <= ncomp; ++c) {
        if (s.solid != 0 && c == 1) {
            s.pgas(box, 1) = 0.0;
            s.vmrtemp(box, 1) = 0.0;
            s.partpres(box, 1) = 0.0;
            s.vapres(1) = 0.0;
        } else {
            s.vmrtemp(box, c) = (rgas * s.tempinit * s.pgas(box, c) * ug_to_kg) /
                                (static_cast<double>(s.rmm(c)) * s.pamb);
            s.partpres(box, c) = s.pamb * s.vmrtemp(box, c);
        }
    }
}

double largest_rate(const mod_phys& s) {
    return routine_of<largest_rate_kernel, double (*)(const mod_phys&)>(active_simd_path())(s);
}

rate_site largest_rate_site(const mod_phys& s) {
    rate_site w;
    for (std::size_t i = 0; i < s.hcond.v.size(); ++i) {
        const double a = std::fabs(s.hcond.v[i]);
        if (a > w.rate) {
            w.rate = a;
            w.box = static_cast<int>(i % 4) + 1;
            w.comp = static_cast<int>((i / 4) % ncomp) + 1;
            w.bin = static_cast<int>(i / (4 * ncomp)) - 1;
        }
    }
    return w;
}

}  // namespace ufp
