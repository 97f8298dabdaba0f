#include <gtest/gtest.h>

#include <cmath>

#include "air_constants.h"
#include "model_fixture.h"
#include "solver/solver.h"

using namespace ufp;
using ufp::test::initial_state;
namespace air = ufp::test::air;

namespace {

// A box-1 state in which only source bin `src` holds particles, at diameter d,
// with a fixed composition.
std::unique_ptr<mod_phys> one_bin(int src, double d, double number) {
    auto s = initial_state();
    for (int b = 1; b <= 2; ++b)
        for (int j = 1; j <= nbin; ++j) {
            s->u(b, j) = 0.0;
            s->dsd(b, j) = s->dsf(b, j);
            for (int c = 1; c <= ncomp; ++c) s->xfracce(b, c, j) = 0.0;
        }
    s->u(1, src) = number;
    s->dsd(1, src) = d;
    for (int c = 1; c <= ncomp; ++c) s->xfracce(1, c, src) = c == 1 ? 0.5 : 0.5 / 17;
    return s;
}

long double cube(long double x) { return x * x * x; }

}  // namespace

TEST(Findbin, SplitKeepsNumberAndVolumeOnTheGrid) {
    auto g = initial_state();
    const double f0 = g->dsf(1, 0), f1 = g->dsf(1, 1), f5 = g->dsf(1, 5), f6 = g->dsf(1, 6);
    const double f15 = g->dsf(1, 15), f16 = g->dsf(1, 16);
    struct Case {
        const char* what;
        int src;
        double d;
        int lower;  // slot receiving the share g
    } cases[] = {
        {"on a fixed diameter", 5, f5, 5},
        {"between two fixed diameters", 5, std::sqrt(f5 * f6), 5},
        {"grown by one bin", 5, f6 * 0.999, 5},
        {"between slots 0 and 1", 1, std::sqrt(f0 * f1), 0},
        {"equal to slot 0", 1, f0, 0},
        {"below slot 0", 1, f0 * 0.9, 0},
        {"above slot 15", 15, std::sqrt(f15 * f16), 15},
    };
    const double n = 1e9;
    for (const Case& c : cases) {
        auto s = one_bin(c.src, c.d, n);
        findbin(*s);
        const long double a = s->dsf(1, c.lower), b = s->dsf(1, c.lower + 1);
        const long double f = (cube(c.d) - cube(a)) / (cube(b) - cube(a));
        // What lands in the model bins; slots 0 and 16 are dropped.
        long double in_grid = 0, volume = 0;
        for (int j = 1; j <= nbin; ++j) {
            in_grid += s->u(1, j);
            volume += s->u(1, j) * cube(s->dsf(1, j));
        }
        long double expect_n = 0, expect_v = 0;
        if (c.lower >= 1) {
            expect_n += n * (1 - f);
            expect_v += n * (1 - f) * cube(a);
        }
        if (c.lower + 1 <= 15) {
            expect_n += n * f;
            expect_v += n * f * cube(b);
        }
        EXPECT_NEAR(static_cast<double>(in_grid), static_cast<double>(expect_n), 1e-6 * n)
            << c.what;
        EXPECT_NEAR(static_cast<double>(volume), static_cast<double>(expect_v),
                    1e-9 * n * cube(c.d))
            << c.what;
        if (c.lower >= 1 && c.lower + 1 <= 15) {  // fully on the grid: the volume is kept
            EXPECT_NEAR(static_cast<double>(volume), static_cast<double>(n * cube(c.d)),
                        1e-9 * n * cube(c.d))
                << c.what;
        }
        // Masses are rebuilt from the receiving bins' reference particles.
        for (int j = 1; j <= nbin; ++j) {
            const double d = s->dsf(1, j);
            const double mref = static_cast<double>(air::pi_over_6) * d * d * d * s->rhopart(j);
            double sum = 0;
            for (int k = 1; k <= ncomp; ++k) {
                EXPECT_NEAR(s->p(1, k, j), s->u(1, j) * s->xfracce(1, k, c.src) * mref * 1e9,
                            1e-12 * std::fabs(s->u(1, j)) * mref * 1e9);
                sum += s->p(1, k, j);
            }
            EXPECT_NEAR(s->ptot(1, j), sum, 1e-14 * std::fabs(sum));
        }
    }
}

TEST(Findbin, BelowTheGridBinOneReceivesANegativeShare) {
    auto g = initial_state();
    auto s = one_bin(1, g->dsf(1, 0) * 0.9, 1e9);
    findbin(*s);
    EXPECT_LT(s->u(1, 1), 0.0);
}

TEST(Findbin, AtOrAboveSlot16EverythingLeaves) {
    auto g = initial_state();
    for (double d : {g->dsf(1, 16), g->dsf(1, 16) * 1.5, std::nan("")}) {
        auto s = one_bin(15, d, 1e9);
        s->u(1, 3) = 5e8;  // an ordinary bin alongside
        findbin(*s);
        for (int j = 1; j <= nbin; ++j) {
            if (j == 3) {
                EXPECT_NEAR(s->u(1, 3), 5e8, 1e-3);
            } else {
                EXPECT_EQ(s->u(1, j), 0.0) << d << " bin " << j;
            }
        }
    }
}

TEST(Findbin, UnmovedBinsStayPutAndEmptyBinsAddNothing) {
    auto s = initial_state();
    // No growth since the last redistribution: every particle stays in its bin.
    const box_bin_t u0 = s->u;
    findbin(*s);
    for (int b = 1; b <= 2; ++b)
        for (int j = 1; j <= nbin; ++j) EXPECT_NEAR(s->u(b, j), u0(b, j), 1e-9 * u0(b, j) + 1e-300);
    // findbin2 works on box 3 only.
    auto t = initial_state();
    t->u(3, 4) = 7.0;
    t->dsd(3, 4) = t->dsf(3, 4);
    for (int c = 1; c <= ncomp; ++c) t->xfracce(3, c, 4) = 1.0 / 18;
    const box_bin_t t0 = t->u;
    findbin2(*t);
    EXPECT_NEAR(t->u(3, 4), 7.0, 1e-12);
    for (int j = 1; j <= nbin; ++j) {
        for (int b : {1, 2, 4}) EXPECT_EQ(t->u(b, j), t0(b, j));
        if (j != 4) {
            EXPECT_EQ(t->u(3, j), 0.0);
        }
    }
}
