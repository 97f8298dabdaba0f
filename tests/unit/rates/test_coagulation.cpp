#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "driver/driver.h"
#include "rates/coagulation_kernel.h"
#include "rates/rates.h"
#include "air_constants.h"
#include "model_fixture.h"
#include "state/mod_phys.h"

using namespace ufp;
using ufp::test::grid_dsf;
using ufp::test::grid_state;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Independent Fuchs coefficient in long double, written in radius form with
// the textbook groupings (not the model's operand order).
long double fuchs_ld(long double T, long double p, long double d1, long double rho1, long double d2,
                     long double rho2) {
    using namespace ufp::test::air;
    const long double M = m_air, R = r_gas, kb = k_boltzmann;
    const long double lambda = (mu / p) * std::sqrt(pi * R * T / (2 * M));
    struct bin {
        long double r, D, c, g;
    };
    auto props = [&](long double d, long double rho) {
        const long double kn = 2 * lambda / d;
        // Slip correction in Horner form.
        const long double cc =
            (5 + kn * (4 + kn * (6 + 18 * kn))) / (5 + kn * (-1 + (8 + pi) * kn));
        const long double r = d / 2;
        const long double m = rho * 4 * pi * r * r * r / 3;
        const long double c = std::sqrt(8 * kb * T / (pi * m));
        const long double D = kb * T * cc / (6 * pi * mu * r);
        const long double l = 8 * D / (pi * c);
        const long double g =
            (std::pow(2 * r + l, 3.0L) - std::pow(4 * r * r + l * l, 1.5L)) / (6 * r * l) - 2 * r;
        return bin{r, D, c, g};
    };
    const bin a = props(d1, rho1), b = props(d2, rho2);
    const long double rs = a.r + b.r, Ds = a.D + b.D;
    const long double denom = rs / (rs + std::sqrt(a.g * a.g + b.g * b.g)) +
                              4 * Ds / (std::sqrt(a.c * a.c + b.c * b.c) * rs);
    return 4 * pi * Ds * rs / denom;
}

}  // namespace

TEST(Coagulation, KernelIsSymmetricBitForBit) {
    auto s = grid_state();
    // Box 2 gets grown, irregular diameters and box 3 a mixed density.
    for (int j = 1; j <= nbin; ++j) {
        s->dsd(2, j) = grid_dsf(j) * (1.0 + 0.0123456789 * ((j * 7) % 5));
        s->dsd(3, j) = grid_dsf(j) * (1.0 + 1e-3 * j);
        s->rhopart(j) = 1000.0 + 37.25 * j;
    }
    for (int b = 1; b <= 3; ++b) {
        const coag_kernel_t K = coagulation_kernel(*s, b);
        for (int a = 1; a <= nbin; ++a)
            for (int c = 1; c <= nbin; ++c) {
                EXPECT_TRUE(same_bits(K(a, c), K(c, a))) << b << " " << a << " " << c;
                EXPECT_GT(K(a, c), 0.0);
            }
    }
}

TEST(Coagulation, KernelMatchesHandFuchsFormula) {
    auto s = grid_state();
    s->rhopart(4) = 1500.0;
    const coag_kernel_t K = coagulation_kernel(*s, 1);
    const int pairs[][2] = {{1, 1}, {1, 15}, {4, 11}, {8, 8}, {15, 15}, {2, 9}};
    for (auto& pr : pairs) {
        const int a = pr[0], b = pr[1];
        const long double want =
            fuchs_ld(298.0L, 102930.0L, s->dsd(1, a), s->rhopart(a), s->dsd(1, b), s->rhopart(b));
        EXPECT_NEAR(K(a, b) / static_cast<double>(want), 1.0, 1e-12) << a << "," << b;
    }
    // Sanity of magnitude: two 10 nm particles near 1e-15 m^3/s order.
    EXPECT_GT(K(1, 1), 1e-16);
    EXPECT_LT(K(1, 1), 1e-14);
}

TEST(Coagulation, SingleOccupiedBinLosesToItselfAndFeedsDoubleBin) {
    for (int n = 1; n <= nbin; ++n) {
        auto s = grid_state();
        const int box = 1 + (n % nbox);
        const double un = 3.7e10;
        s->u(box, n) = un;
        coagulationrate(*s);
        const coag_kernel_t K = coagulation_kernel(*s, box);
        const double kuu = K(n, n) * un * un;
        for (int b = 1; b <= nbox; ++b)
            for (int j = 1; j <= nbin; ++j) {
                const bool this_box = b == box;
                if (this_box && j == n)
                    EXPECT_DOUBLE_EQ(s->coagultermloss(b, j), kuu) << n;
                else
                    EXPECT_EQ(s->coagultermloss(b, j), 0.0) << n << " " << b << " " << j;
                if (this_box && j == 2 * n)
                    EXPECT_DOUBLE_EQ(s->coagultermprod(b, j), 0.5 * kuu) << n;
                else
                    EXPECT_EQ(s->coagultermprod(b, j), 0.0) << n << " " << b << " " << j;
            }
    }
}

namespace {
void fill_distribution(mod_phys& s, int box, double scale) {
    for (int j = 1; j <= nbin; ++j) s.u(box, j) = scale * (1.0 + 0.5 * std::sin(1.3 * j)) * 1e9;
}
}  // namespace

TEST(Coagulation, BinOneNeverGains) {
    auto s = grid_state();
    for (int b = 1; b <= nbox; ++b) fill_distribution(*s, b, b);
    // Slots outside the model bins must stay untouched.
    for (int b = 1; b <= nbox; ++b)
        for (int j : {-1, 0, 16, 17}) {
            s->coagultermprod(b, j) = 42.0;
            s->coagultermloss(b, j) = 43.0;
        }
    coagulationrate(*s);
    for (int b = 1; b <= nbox; ++b) {
        EXPECT_EQ(s->coagultermprod(b, 1), 0.0);
        EXPECT_GT(s->coagultermloss(b, 1), 0.0);
        for (int j : {-1, 0, 16, 17}) {
            EXPECT_EQ(s->coagultermprod(b, j), 42.0);
            EXPECT_EQ(s->coagultermloss(b, j), 43.0);
        }
    }
}

TEST(Coagulation, NumberAlwaysFalls) {
    auto s = grid_state();
    for (int b = 1; b <= nbox; ++b) fill_distribution(*s, b, 0.5 * b);
    coagulationrate(*s);
    for (int b = 1; b <= nbox; ++b) {
        double net = 0.0;
        for (int j = 1; j <= nbin; ++j) net += s->coagultermprod(b, j) - s->coagultermloss(b, j);
        EXPECT_LT(net, 0.0) << b;
    }
}

TEST(Coagulation, VolumeConservedExceptPairsLeavingTheGrid) {
    // On a grid where bin n holds n times the volume of bin 1 the index-sum
    // rule conserves volume for every pair that stays on the grid; pairs whose
    // index sum exceeds 15 only remove volume.  So the volume rate is <= 0 and
    // equals minus the volume of the pairs leaving the grid.
    auto s = grid_state();
    const double d1 = 5e-9;
    for (int b = 1; b <= nbox; ++b)
        for (int j = 1; j <= nbin; ++j) s->dsd(b, j) = d1 * std::cbrt(static_cast<double>(j));
    fill_distribution(*s, 1, 1.0);
    fill_distribution(*s, 2, 3.0);
    for (int j = 1; j <= 7; ++j) s->u(3, j) = 2e10;  // no pair can leave the grid
    coagulationrate(*s);
    for (int b = 1; b <= 3; ++b) {
        const coag_kernel_t K = coagulation_kernel(*s, b);
        long double rate = 0, gross = 0, leaving = 0;
        for (int j = 1; j <= nbin; ++j) {
            const long double v = std::pow(static_cast<long double>(s->dsd(b, j)), 3.0L);
            rate +=
                (static_cast<long double>(s->coagultermprod(b, j)) - s->coagultermloss(b, j)) * v;
            gross += static_cast<long double>(s->coagultermloss(b, j)) * v;
            for (int m = 1; m <= nbin; ++m)
                if (j + m > nbin)
                    leaving += static_cast<long double>(K(j, m)) * s->u(b, j) * s->u(b, m) * v;
        }
        EXPECT_LE(static_cast<double>(rate), 1e-12 * static_cast<double>(gross)) << b;
        EXPECT_NEAR(static_cast<double>(rate), static_cast<double>(-leaving),
                    1e-12 * static_cast<double>(gross))
            << b;
        if (b == 3) {
            EXPECT_EQ(leaving, 0.0L);
        }
    }
}

TEST(Coagulation, BoxesAreIndependent) {
    auto s = grid_state();
    fill_distribution(*s, 1, 1.0);
    fill_distribution(*s, 3, 1.0);
    fill_distribution(*s, 2, 7.0);
    for (int j = 1; j <= nbin; ++j) s->dsd(2, j) = 1.1 * grid_dsf(j);
    coagulationrate(*s);
    for (int j = 1; j <= nbin; ++j) {
        EXPECT_TRUE(same_bits(s->coagultermprod(1, j), s->coagultermprod(3, j))) << j;
        EXPECT_TRUE(same_bits(s->coagultermloss(1, j), s->coagultermloss(3, j))) << j;
        EXPECT_NE(s->coagultermloss(1, j), s->coagultermloss(2, j)) << j;
    }
}
