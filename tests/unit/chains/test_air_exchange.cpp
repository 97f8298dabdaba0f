// Exchange of air between well-mixed boxes (legacy_chain = 0) against the
// analytic solution of the linear box system: each box receives its
// partner's (or its reservoir's) particles and gas at their concentrations
// and gives its own, dX_a/dt = k_a·(X_b − X_a), so the number of every size
// and every component's mass follows the matrix exponential of that system.
// The chain takes one forward-Euler step per outer step; it must match that
// step's own solution to round-off and the exact one to the step's
// first-order error.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "model_fixture.h"
#include "chains/air_exchange.h"
#include "state/bin_relations.h"
#include "integrators/condensation.h"
#include "chains/chains.h"
#include "chains/particle_moves.h"

using namespace ufp;
using ufp::test::initial_state;

namespace {

// The coefficients of the exchange of air, worked out from the model's
// constants (ach 0.05 and vent 14.7 in single precision, the box sizes 2200
// and 97800, the share 11/21 of box 1's air that reaches box 2, the mixing
// length 10000 m and foot2 = 1000 m).
constexpr double vent = 14.699999809265137;
constexpr double r12 = 0.05000000074505806 / vent;
constexpr double a12 = (2200.0 / 97800.0) * (11.0 / 21.0);
constexpr double f2 = (22.0 / vent) / 10000.0;
constexpr double r34 = (22.0 / vent) / 1000.0;

// ---- small dense matrices: the linear system and its exponential ----

template <std::size_t N>
using mat = std::array<std::array<double, N>, N>;

template <std::size_t N>
mat<N> identity() {
    mat<N> m{};
    for (std::size_t i = 0; i < N; ++i) m[i][i] = 1.0;
    return m;
}

template <std::size_t N>
mat<N> product(const mat<N>& a, const mat<N>& b) {
    mat<N> m{};
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t k = 0; k < N; ++k)
            for (std::size_t j = 0; j < N; ++j) m[i][j] += a[i][k] * b[k][j];
    return m;
}

template <std::size_t N>
mat<N> scaled(const mat<N>& a, double f) {
    mat<N> m = a;
    for (auto& row : m)
        for (double& x : row) x *= f;
    return m;
}

template <std::size_t N>
mat<N> sum(const mat<N>& a, const mat<N>& b) {
    mat<N> m = a;
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j) m[i][j] += b[i][j];
    return m;
}

// exp(A) by scaling and squaring with a Taylor series (Moler & Van Loan,
// SIAM Review 45, 3-49, 2003): converged to round-off for these small
// matrices.
template <std::size_t N>
mat<N> expm(mat<N> a) {
    double norm = 0;
    for (const auto& row : a) {
        double t = 0;
        for (double x : row) t += std::fabs(x);
        norm = std::fmax(norm, t);
    }
    int squarings = 0;
    while (norm > 0.5) {
        norm /= 2;
        ++squarings;
    }
    a = scaled(a, std::ldexp(1.0, -squarings));
    mat<N> term = identity<N>(), e = identity<N>();
    for (int k = 1; k <= 24; ++k) {
        term = scaled(product(term, a), 1.0 / k);
        e = sum(e, term);
    }
    for (int i = 0; i < squarings; ++i) e = product(e, e);
    return e;
}

// The system of the blocks of one outer step, each block one matrix A_b:
// its exact solution over T, exp(T·Σ A_b), and the chain's, the product of
// the forward-Euler steps (I + dt·A_b) of the blocks in order, n = T/dt times.
template <std::size_t N>
struct system_solutions {
    mat<N> exact, stepped;
};
template <std::size_t N>
system_solutions<N> solve(const std::vector<mat<N>>& blocks, double T, double dt) {
    mat<N> total{}, step = identity<N>();
    for (const mat<N>& A : blocks) {
        total = sum(total, A);
        step = product(sum(identity<N>(), scaled(A, dt)), step);
    }
    mat<N> stepped = identity<N>();
    const int n = static_cast<int>(std::lround(T / dt));
    for (int i = 0; i < n; ++i) stepped = product(step, stepped);
    return {expm(scaled(total, T)), stepped};
}

template <std::size_t N>
std::array<double, N> times(const mat<N>& m, const std::array<double, N>& x) {
    std::array<double, N> y{};
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j) y[i] += m[i][j] * x[j];
    return y;
}

// ---- particles: two sides of an exchange, sorted by particle size ----

// The particle size of grid bin k (mass of one particle at its fixed diameter).
double grid_size(const mod_phys& s, int k) { return fixed_mass(s, 1, k, 1.0); }

// Composition of bin j of a side: every component present, a different
// mix in every bin and on every side, fractions summing to 1.
double fraction(int side, int c, int j) {
    double t = 0, x = 0;
    for (int q = 1; q <= ncomp; ++q) {
        const double w = 1.0 + ((q * 7 + j * 3 + side * 5) % 11);
        t += w;
        if (q == c) x = w;
    }
    return x / t;
}

// Totals of each size class k (particles of grid size k) of a box: number
// (index 0) and each component's mass; every bin with particles must hold
// particles of one of the grid sizes.
using classes = std::array<std::array<double, ncomp + 1>, nbin + 1>;
classes by_size(const mod_phys& s, int box) {
    classes x{};
    for (int j = 1; j <= nbin; ++j) {
        if (!(s.u(box, j) > 0)) continue;
        const double v = s.ptot(box, j) / s.u(box, j);
        int k = 0;
        for (int q = 1; q <= nbin; ++q)
            if (std::fabs(v / grid_size(s, q) - 1.0) < 1e-9) k = q;
        EXPECT_NE(k, 0) << "box " << box << " bin " << j << " holds particles of mass " << v
                        << ", none of the sizes that came in";
        x[k][0] += s.u(box, j);
        for (int c = 1; c <= ncomp; ++c) x[k][c] += s.p(box, c, j);
    }
    return x;
}

enum class partner { box, reservoir };

struct exchange_case {
    const char* name;
    int a, b;            // the boxes (b == a: box a and its reservoir)
    partner with;        // what box a exchanges its air with
    int shift_a;         // box a's bin j holds particles of grid size j + shift_a
    int shift_b;         // the same for the partner (the reservoir: 0)
    bool equal_numbers;  // both sides the same number in bins of the same index
    int fixed_grid;      // lagrangian (boxes 1, 2) or lag2 (3, 4) other than 1
    double ka, kb;       // coefficients: box a toward b, b toward a (reservoir: 0)
};

// Sets the particles of box a and of its partner (a box or the reservoir
// of box a) as the case says.
void set_sides(mod_phys& s, const exchange_case& k) {
    for (int side = 0; side < 2; ++side) {
        const int shift = side == 0 ? k.shift_a : k.shift_b;
        const int box = side == 0 ? k.a : k.b;
        for (int j = 1; j <= nbin; ++j) {
            const int size = j + shift;
            // Only sizes that both sides hold: nothing falls off either grid.
            const bool held = size <= nbin && size > (side == 0 ? k.shift_b : k.shift_a);
            const double n = !held             ? 0.0
                             : k.equal_numbers ? 2e9 * (1.0 + 0.2 * j)
                             : side == 0       ? 3e9 * (1.0 + 0.3 * j)
                                               : 1e9 * (2.0 + std::sin(1.0 * j));
            if (side == 1 && k.with == partner::reservoir) {
                s.initufp(box, j) = n;
                for (int c = 1; c <= ncomp; ++c) s.xfracinit(box, c, j) = fraction(side, c, j);
                continue;
            }
            s.u(box, j) = n;
            const double v = held ? grid_size(s, size) : 0.0;
            for (int c = 1; c <= ncomp; ++c) s.p(box, c, j) = n * v * fraction(side, c, j);
            refresh_bin(s, box, j);
        }
    }
}

// One outer step of the case's process.
void step(mod_phys& s, const exchange_case& k) {
    if (k.a <= 2)
        sound_process_chain(s);
    else if (k.with == partner::box)
        sound_exchange2(s);
    else
        sound_mixing2(s);
}

std::unique_ptr<mod_phys> state_for(const exchange_case& k, double dt) {
    auto s = initial_state();
    s->condensation = 0;
    s->dtime = dt;
    s->lagrangian = k.fixed_grid ? 0 : 1;
    s->lag2 = k.fixed_grid ? 0 : 1;
    if (k.a == 1) s->ufp = 1;
    if (k.a == 2) s->advecufp = 1;
    set_sides(*s, k);
    return s;
}

struct run_errors {
    double vs_exact = 0, vs_steps = 0;
};

// Runs the case over T with step dt and compares every size class (number
// and component masses, both sides) with the linear system's solutions.
run_errors run_case(const exchange_case& k, double T, double dt) {
    auto s = state_for(k, dt);
    const bool pair = k.with == partner::box;
    // The reservoir as box a sees it: its particles at the grid sizes.
    mod_phys res = *s;
    if (!pair)
        for (int j = 1; j <= nbin; ++j) {
            res.u(k.b, j) = s->initufp(k.b, j);
            for (int c = 1; c <= ncomp; ++c)
                res.p(k.b, c, j) =
                    s->initufp(k.b, j) * (grid_size(*s, j) * s->xfracinit(k.b, c, j));
            refresh_bin(res, k.b, j);
        }
    const classes a0 = by_size(*s, k.a), b0 = by_size(pair ? *s : res, k.b);
    const mat<2> A{{{-k.ka, k.ka}, {pair ? k.kb : 0.0, pair ? -k.kb : 0.0}}};
    const system_solutions<2> sol = solve<2>({A}, T, dt);

    const int n = static_cast<int>(std::lround(T / dt));
    for (int i = 0; i < n; ++i) step(*s, k);

    const classes a1 = by_size(*s, k.a), b1 = pair ? by_size(*s, k.b) : b0;
    run_errors e;
    for (int q = 1; q <= nbin; ++q)
        for (int c = 0; c <= ncomp; ++c) {
            const std::array<double, 2> x0{a0[q][c], b0[q][c]};
            const double scale = std::fabs(x0[0]) + std::fabs(x0[1]);
            if (!(scale > 0)) continue;
            const auto exact = times(sol.exact, x0), stepped = times(sol.stepped, x0);
            const double got[2] = {a1[q][c], b1[q][c]};
            for (int side = 0; side < (pair ? 2 : 1); ++side) {
                e.vs_exact = std::fmax(e.vs_exact, std::fabs(got[side] - exact[side]) / scale);
                e.vs_steps = std::fmax(e.vs_steps, std::fabs(got[side] - stepped[side]) / scale);
            }
        }
    return e;
}

const exchange_case particle_cases[] = {
    {"boxes 1-2, same sizes, equal numbers", 1, 2, partner::box, 0, 0, true, 0, r12, a12* r12},
    {"boxes 1-2, same sizes", 1, 2, partner::box, 0, 0, false, 0, r12, a12* r12},
    {"boxes 1-2, box 2 one bin larger", 1, 2, partner::box, 0, 1, false, 0, r12, a12* r12},
    {"boxes 1-2, box 2 one bin larger, equal numbers", 1, 2, partner::box, 0, 1, true, 0, r12,
     a12* r12},
    {"boxes 1-2, fixed grid", 1, 2, partner::box, 0, 0, false, 1, r12, a12* r12},
    {"box 2 and its reservoir", 2, 2, partner::reservoir, 0, 0, false, 0, f2, 0},
    {"box 2 one bin larger than its reservoir", 2, 2, partner::reservoir, 1, 0, false, 0, f2, 0},
    {"box 2 and its reservoir, fixed grid", 2, 2, partner::reservoir, 0, 0, false, 1, f2, 0},
    {"boxes 3-4, box 4 one bin larger", 3, 4, partner::box, 0, 1, false, 0, r34, r34},
    {"boxes 3-4, fixed grid", 3, 4, partner::box, 0, 0, true, 1, r34, r34},
    {"box 4 one bin larger than its reservoir", 4, 4, partner::reservoir, 1, 0, false, 0, r34, 0},
    {"box 4 and its reservoir, fixed grid", 4, 4, partner::reservoir, 0, 0, false, 1, r34, 0},
};

}  // namespace

// Every size class of both boxes follows the forward-Euler step of the
// linear system to round-off, and the exact solution to its first-order
// error, which halves with the step; no particle of a size that did not
// come in appears (the arrivals are placed by their size, not by bin index).
TEST(AirExchange, EverySizeAndComponentFollowsTheLinearSystem) {
    const double T = 1200.0;
    for (const exchange_case& k : particle_cases) {
        SCOPED_TRACE(k.name);
        const run_errors e1 = run_case(k, T, 1.0), e2 = run_case(k, T, 2.0);
        EXPECT_LT(e1.vs_steps, 1e-12);
        EXPECT_LT(e2.vs_steps, 1e-12);
        EXPECT_LT(e1.vs_exact, 1e-2);
        EXPECT_GT(e1.vs_exact, 1e3 * e1.vs_steps) << "the first-order error is measured";
        EXPECT_NEAR(e1.vs_exact / e2.vs_exact, 0.5, 0.02);
    }
}

// What the pair exchanges is conserved: the box-size weighted total
// a·X1 + X2 (X3 + X4) of the number and of every component's mass, to
// round-off, and the budget books each box's gross flows so that, in
// absolute amounts, what box 1 gives box 2 is what box 2 receives from box
// 1 and the other 10/21 of box 1's flows is background.
TEST(AirExchange, PairKeepsItsWeightedTotalsAndBooksTheGrossFlows) {
    for (const exchange_case& k : particle_cases) {
        if (k.with != partner::box) continue;
        SCOPED_TRACE(k.name);
        auto s = state_for(k, 1.0);
        const double wa = k.a == 1 ? a12 : 1.0;  // the weight of box a
        auto weighted = [&](int c) {
            double t = 0;
            for (int j = 1; j <= nbin; ++j)
                t += c == 0 ? wa * s->u(k.a, j) + s->u(k.b, j)
                            : wa * s->p(k.a, c, j) + s->p(k.b, c, j);
            return t;
        };
        double w0[ncomp + 1];
        for (int c = 0; c <= ncomp; ++c) w0[c] = weighted(c);
        for (int i = 0; i < 600; ++i) step(*s, k);
        for (int c = 0; c <= ncomp; ++c) EXPECT_NEAR(weighted(c), w0[c], 1e-12 * w0[c]) << c;

        const run_budget& b = s->budget;
        const double size_a = k.a == 1 ? 2200.0 : 1.0, size_b = k.a == 1 ? 97800.0 : 1.0;
        const double share = k.a == 1 ? 11.0 / 21.0 : 1.0;
        auto pairs = [&](double a_out, double a_in, double a_bg_out, double a_bg_in, double b_out,
                         double b_in) {
            EXPECT_GT(a_out, 0);
            EXPECT_GT(a_in, 0);
            EXPECT_NEAR(size_a * a_out, size_b * b_in, 1e-13 * size_a * a_out);
            EXPECT_NEAR(size_a * a_in, size_b * b_out, 1e-13 * size_a * a_in);
            EXPECT_NEAR(a_bg_out, a_out * (1 - share) / share, 1e-13 * a_out);
            EXPECT_NEAR(a_bg_in, a_in * (1 - share) / share, 1e-13 * a_in);
        };
        pairs(b.number(n_exchanged_out, k.a), b.number(n_exchanged_in, k.a),
              b.number(n_background_out, k.a), b.number(n_background_in, k.a),
              b.number(n_exchanged_out, k.b), b.number(n_exchanged_in, k.b));
        for (int c = 1; c <= ncomp; ++c)
            pairs(b.mass(m_exchanged_out, k.a, c), b.mass(m_exchanged_in, k.a, c),
                  b.mass(m_background_out, k.a, c), b.mass(m_background_in, k.a, c),
                  b.mass(m_exchanged_out, k.b, c), b.mass(m_exchanged_in, k.b, c));
    }
}

// An arriving particle is shared between the two bins whose sizes bracket
// it so that its number and every component's mass arrive, each bin
// receiving particles of its own size; one outside the grid goes whole to
// the end bin; the bins are taken in the order of their sizes, not of their
// index; an empty bin offers its fixed diameter; on the fixed grid the
// fixed diameters count, not the particles a bin holds.
TEST(AirExchange, ArrivalsArePlacedByTheirOwnSize) {
    auto s = initial_state();
    const int box = 1;
    // Box 1's bins: bin 6 holds particles of bin 9's size, bin 9 of bin 6's
    // (bins out of order, as moving bins can be); bin 12 is empty.
    for (int j = 1; j <= nbin; ++j) {
        const int size = j == 6 ? 9 : j == 9 ? 6 : j;
        s->u(box, j) = j == 12 ? 0.0 : 1e9;
        for (int c = 1; c <= ncomp; ++c)
            s->p(box, c, j) = s->u(box, j) * grid_size(*s, size) / ncomp;
        refresh_bin(*s, box, j);
    }
    // The particle size `k` bins up the grid (the grid is geometric in
    // particle volume); a whole k is that bin's size itself.
    auto v = [&](double k) {
        if (k == std::floor(k) && k >= 1 && k <= nbin) return grid_size(*s, static_cast<int>(k));
        return grid_size(*s, 1) * std::pow(grid_size(*s, 2) / grid_size(*s, 1), k - 1);
    };
    struct placement_case {
        const char* name;
        double size;  // in grid bins (fractional: between two bins)
        bool fixed;
        int lo, up;  // the receiving bins (up = 0: all to lo)
    };
    const placement_case cases[] = {
        {"between bins 3 and 4", 3.4, false, 3, 4},
        {"on bin 7's size", 7.0, false, 7, 0},
        {"between bins 5 and 6's sizes: bins 5 and 9", 5.5, false, 5, 9},
        {"between bins 8 and 9's sizes: bins 8 and 6", 8.5, false, 8, 6},
        {"around the empty bin 12", 11.7, false, 11, 12},
        {"below the grid", 0.2, false, 1, 0},
        {"past the grid", 16.3, false, 15, 0},
        {"fixed grid, between bins 5 and 6", 5.5, true, 5, 6},
        {"fixed grid, between bins 8 and 9", 8.5, true, 8, 9},
    };
    for (const placement_case& k : cases) {
        SCOPED_TRACE(k.name);
        const size_order sizes = placement_sizes(*s, box, k.fixed);
        box_particles from, into;
        const double V = v(k.size), n = 3e8;
        from.u[4] = n;
        for (int c = 1; c <= ncomp; ++c) from.p[c][4] = n * V * fraction(0, c, 4);
        place_particles(sizes, from, 0.25, into);
        double total_n = 0, total_m[ncomp + 1] = {};
        for (int j = 1; j <= nbin; ++j) {
            total_n += into.u[j];
            for (int c = 1; c <= ncomp; ++c) total_m[c] += into.p[c][j];
            if (j != k.lo && j != k.up) {
                EXPECT_LE(into.u[j], 1e-14 * n) << j;  // round-off of a size on a bin's
            }
        }
        EXPECT_NEAR(total_n, 0.25 * n, 1e-14 * n);
        for (int c = 1; c <= ncomp; ++c)
            EXPECT_NEAR(total_m[c], 0.25 * from.p[c][4], 1e-14 * from.p[c][4]) << c;
        if (k.up == 0) {
            EXPECT_NEAR(into.u[k.lo], 0.25 * n, 1e-14 * n);
            continue;
        }
        // Each bin receives particles of its own size, of the composition
        // that arrived.
        for (int j : {k.lo, k.up}) {
            ASSERT_GT(into.u[j], 0) << j;
            double m = 0;
            for (int c = 1; c <= ncomp; ++c) m += into.p[c][j];
            for (int c = 1; c <= ncomp; ++c)
                EXPECT_NEAR(into.p[c][j] / m, fraction(0, c, 4), 1e-13)
                    << "bin " << j << " c " << c;
            const double want = k.fixed ? grid_size(*s, j) : sizes.size[j];
            EXPECT_NEAR(m / into.u[j], want, 1e-12 * want) << j;
        }
    }
}

// The first case: with exchange alone for an hour (r·t = 12
// e-foldings) box 1's bin 1, where box 1 holds more particles than box 2
// throughout, takes box 2's composition, as exchange of air gives.
TEST(AirExchange, BoxOneTakesBoxTwosCompositionInAnHour) {
    auto s = initial_state();
    s->condensation = 0;
    s->ufp = 1;
    ASSERT_GT(s->u(1, 1), s->u(2, 1));
    double apart = 0;
    for (int c = 1; c <= ncomp; ++c)
        apart = std::fmax(apart, std::fabs(s->xfracce(1, c, 1) - s->xfracce(2, c, 1)));
    ASSERT_GT(apart, 0.01);
    // The exact mixture of the two initial bins after an hour.
    const mat<2> A{{{-r12, r12}, {a12 * r12, -a12 * r12}}};
    const mat<2> E = expm(scaled(A, 3600.0));
    std::array<double, ncomp + 1> want{};
    double want_total = 0;
    for (int c = 1; c <= ncomp; ++c) {
        want[c] = times(E, {s->p(1, c, 1), s->p(2, c, 1)})[0];
        want_total += want[c];
    }
    const double want_u = times(E, {s->u(1, 1), s->u(2, 1)})[0];
    for (int i = 0; i < 3600; ++i) sound_process_chain(*s);
    EXPECT_NEAR(s->u(1, 1), want_u, 1e-5 * want_u);
    for (int c = 1; c <= ncomp; ++c) {
        EXPECT_NEAR(s->xfracce(1, c, 1), s->xfracce(2, c, 1), 1e-4) << c;
        EXPECT_NEAR(s->p(1, c, 1), want[c], 1e-5 * want_total) << c;
    }
}

// The second case: box 2's air is replaced at f = 1.5e-4 per second
// also when its numbers equal the reservoir's; a box 2 whose composition
// differs (the reservoir's particles with half of each bin's component 10
// turned into component 12) relaxes toward the reservoir's as exp(-f t),
// its numbers staying.
TEST(AirExchange, MixingReplacesBoxTwosAirAtItsInitialNumbers) {
    auto s = initial_state();
    s->condensation = 0;
    s->advecufp = 1;
    std::vector<std::array<double, ncomp + 1>> res(nbin + 1), p0(nbin + 1);
    for (int j = 1; j <= nbin; ++j) {
        ASSERT_EQ(s->u(2, j), s->initufp(2, j));
        for (int c = 1; c <= ncomp; ++c) {
            res[j][c] = s->initufp(2, j) * (grid_size(*s, j) * s->xfracinit(2, c, j));
            s->p(2, c, j) = res[j][c];
        }
        const double half = 0.5 * s->p(2, 10, j);
        s->p(2, 10, j) -= half;
        s->p(2, 12, j) += half;
        refresh_bin(*s, 2, j);
        for (int c = 1; c <= ncomp; ++c) p0[j][c] = s->p(2, c, j);
    }
    const auto before = std::make_unique<mod_phys>(*s);
    for (int i = 0; i < 3600; ++i) sound_process_chain(*s);
    const double decay = std::exp(-f2 * 3600.0);
    for (int j = 1; j <= nbin; ++j) {
        EXPECT_NEAR(s->u(2, j), before->u(2, j), 1e-12 * before->u(2, j)) << j;
        double tot = 0;
        for (int c = 1; c <= ncomp; ++c) tot += p0[j][c];
        for (int c = 1; c <= ncomp; ++c) {
            const double want = res[j][c] + (p0[j][c] - res[j][c]) * decay;
            EXPECT_NEAR(s->p(2, c, j), want, 1e-4 * tot) << "bin " << j << " c " << c;
        }
        EXPECT_GT(std::fabs(s->p(2, 10, j) - p0[j][10]), 0.2 * std::fabs(res[j][10] - p0[j][10]));
    }
}

namespace {

// ---- gas ----

struct gas_case {
    const char* name;
    int first;      // 1: gas exchange of boxes 1-2 with box 2's mixing; 3: the second stage
    bool dilute;    // the second stage's dilution of box 3's gas
    bool exchange;  // the second stage's gas exchange
    bool empty;     // box 1 (or 3) starts without gas
};

const gas_case gas_cases[] = {
    {"boxes 1-2 and box 2's mixing", 1, false, false, false},
    {"into box 1 without gas", 1, false, false, true},
    {"boxes 3-4, box 4 held at its initial gas", 3, false, true, false},
    {"into box 3 without gas", 3, false, true, true},
    {"dilution of box 3", 3, true, false, false},
    {"dilution and exchange of box 3", 3, true, true, true},
};

std::unique_ptr<mod_phys> gas_state(const gas_case& k, double dt) {
    auto s = initial_state();
    s->condensation = 0;
    s->solid = 0;
    s->dtime = dt;
    s->gasexch = k.first == 1 ? 1 : 0;
    for (int c = 1; c <= ncomp; ++c) {
        s->pgas(k.first, c) = k.empty ? 0.0 : 1.0 + 0.1 * c;
        s->pgas(k.first + 1, c) = 0.3 + 0.05 * c;
        s->pgasinit(k.first + 1, c) = k.first == 1 ? 0.5 + 0.02 * c : s->pgas(k.first + 1, c);
    }
    return s;
}

void gas_step(mod_phys& s, const gas_case& k) {
    if (k.first == 1) {
        sound_process_chain(s);
        return;
    }
    if (k.dilute) sound_gas_dilution2(s);
    if (k.exchange) sound_gas_exchange2(s);
}

// The linear system of the gas of component c, on (g_a, g_b, 1).
std::vector<mat<3>> gas_blocks(const gas_case& k, int c) {
    if (k.first == 1) {
        const double f = c == 1 ? 0.0 : f2;  // component 1 is not mixed
        const double gi = 0.5 + 0.02 * c;
        return {mat<3>{{{-r12, r12, 0}, {a12 * r12, -a12 * r12 - f, f * gi}, {0, 0, 0}}}};
    }
    // Box 4's gas holds still: the dilution leaves it, the exchange resets it.
    const mat<3> toward4{{{-r34, r34, 0}, {0, 0, 0}, {0, 0, 0}}};
    std::vector<mat<3>> b;
    if (k.dilute) b.push_back(toward4);
    if (k.exchange) b.push_back(toward4);
    return b;
}

}  // namespace

// Gas goes with the air: every component's gas follows the linear system
// (box 2 also mixing with its background, box 4 held at its initial gas)
// to the step's first-order error, halving with the step; a box without gas
// receives it; in absolute amounts box 1 gives box 2 what box 2 receives,
// and component 1, which is not mixed, keeps a·g1 + g2.
TEST(AirExchange, GasFollowsTheLinearSystemAlsoIntoABoxWithoutGas) {
    const double T = 1200.0;
    for (const gas_case& k : gas_cases) {
        SCOPED_TRACE(k.name);
        double err[2] = {0, 0};
        for (int pass = 0; pass < 2; ++pass) {
            const double dt = pass == 0 ? 1.0 : 2.0;
            auto s = gas_state(k, dt);
            const auto before = std::make_unique<mod_phys>(*s);
            const int n = static_cast<int>(T / dt);
            for (int i = 0; i < n; ++i) gas_step(*s, k);
            for (int c = 1; c <= ncomp; ++c) {
                const auto sol = solve<3>(gas_blocks(k, c), T, dt);
                const std::array<double, 3> x0{before->pgas(k.first, c),
                                               before->pgas(k.first + 1, c), 1.0};
                const auto exact = times(sol.exact, x0), stepped = times(sol.stepped, x0);
                const double scale = x0[0] + x0[1];
                const int boxes = k.first == 1 ? 2 : 1;  // box 4 is reset
                for (int b = 0; b < boxes; ++b) {
                    const double g = s->pgas(k.first + b, c);
                    EXPECT_NEAR(g, stepped[b], 1e-12 * scale) << "c " << c << " box " << b;
                    err[pass] = std::fmax(err[pass], std::fabs(g - exact[b]) / scale);
                }
                if (k.empty) {
                    EXPECT_GT(s->pgas(k.first, c), 0.5 * exact[0]) << c;
                }
            }
            if (k.first == 1) {
                const run_budget& b = s->budget;
                for (int c = 1; c <= ncomp; ++c) {
                    const double out1 = b.gas(g_exchanged_out, 1, c),
                                 in1 = b.gas(g_exchanged_in, 1, c);
                    EXPECT_NEAR(2200.0 * out1, 97800.0 * b.gas(g_exchanged_in, 2, c),
                                1e-12 * 2200.0 * out1);
                    EXPECT_NEAR(2200.0 * in1, 97800.0 * b.gas(g_exchanged_out, 2, c),
                                1e-12 * 2200.0 * in1);
                    EXPECT_NEAR(b.gas(g_background_in, 1, c), in1 * 10.0 / 11.0, 1e-12 * in1);
                }
                const double w0 = a12 * before->pgas(1, 1) + before->pgas(2, 1);
                EXPECT_NEAR(a12 * s->pgas(1, 1) + s->pgas(2, 1), w0, 1e-12 * w0);
            } else {
                // What box 3 gives box 4 is what box 4 receives (then box 4 is
                // reset to its initial gas, booked as background); the
                // dilution is with the background only.
                const run_budget& b = s->budget;
                for (int c = 1; c <= ncomp; ++c) {
                    const double out3 = b.gas(g_exchanged_out, 3, c),
                                 in3 = b.gas(g_exchanged_in, 3, c);
                    EXPECT_EQ(out3 > 0, k.exchange) << c;
                    EXPECT_NEAR(out3, b.gas(g_exchanged_in, 4, c), 1e-13 * out3) << c;
                    EXPECT_NEAR(in3, b.gas(g_exchanged_out, 4, c), 1e-13 * in3) << c;
                    EXPECT_EQ(b.gas(g_background_in, 3, c) > 0, k.dilute) << c;
                }
            }
        }
        EXPECT_NEAR(err[0] / err[1], 0.5, 0.02);
    }
}
