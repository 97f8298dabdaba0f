#include <gtest/gtest.h>

#include <cmath>

#include "air_constants.h"
#include "model_fixture.h"
#include "rates/rates.h"

using namespace ufp;
using ufp::test::initial_state;
namespace air = ufp::test::air;

namespace {

// Transfer coefficient times transition correction, G·f, worked out from the
// textbook formulas in long double.
long double transfer(const mod_phys& s, int k, double d) {
    const long double T = s.tempinit, P = s.pamb, M = s.rmm(k);
    const long double pi = air::pi, R = air::r_gas;
    const long double lambda = 2 * air::mu / (P * std::sqrt(8 * air::m_air / (pi * R * T)));
    const long double kn = 2 * lambda / d;
    const long double f = (1 + kn) / (4.0L / 3 * kn * kn + 1 + (4.0L / 3 + 0.377L) * kn);
    const long double D = std::sqrt(8 * R * T / (pi * M)) * lambda / 3;
    const long double G = 2 * pi * d * M * D / (R * T);
    return G * f;
}

}  // namespace

TEST(Condevap, RateMatchesHandCalculation) {
    auto s = initial_state();
    condevaprate(*s);
    for (int b : {1, 2}) {
        for (int j : {3, 8}) {
            for (int k : {2, 12, 18}) {
                const long double d = s->dsd(b, j);
                long double moles = 0;
                for (int c = 2; c <= ncomp; ++c) moles += air::ug_to_kg * s->p(b, c, j) / s->rmm(c);
                const long double x = air::ug_to_kg * s->p(b, k, j) / s->rmm(k) / moles;
                const long double v = static_cast<long double>(s->rmm(k)) / s->rhopart(j);
                const long double kelv =
                    std::exp(4 * s->surftens(k) * v / (air::r_gas * s->tempinit * d));
                const long double flux =
                    transfer(*s, k, s->dsd(b, j)) * (s->partpres(b, k) - kelv * x * s->vapres(k));
                const long double mass = air::pi / 6 * d * d * d * s->rhopart(j);
                const long double expect = flux / mass;
                EXPECT_NEAR(s->hcond(b, k, j), static_cast<double>(expect),
                            1e-11 * std::fabs(static_cast<double>(expect)))
                    << "box " << b << " bin " << j << " comp " << k;
            }
        }
    }
}

// The equilibrium over a 10 nm droplet: for sigma = 0.05 N/m (single),
// M = 0.25 kg/mol, rho = 1500 kg/m3 at 298 K the Kelvin factor
// exp(4 sigma M / (rho R T d)) is exp(1.345403213712193) = 3.839734462093685
// (worked by hand).  Over the Raoult pressure times that factor the component
// condenses, below it it evaporates: a factor off by a millionth flips a sign.
TEST(Condevap, ZeroAtEquilibriumAndSignAcrossIt) {
    auto s = initial_state();
    ASSERT_EQ(s->tempinit, 298.0);
    const int b = 1, j = 5, k = 14;
    s->surftens(k) = 0.05f;
    s->rmm(k) = 0.25f;
    s->rhopart(j) = 1500.0;
    s->dsd(b, j) = 1e-8;
    condevaprate(*s);
    constexpr double kelvin_by_hand = 3.839734462093685;
    EXPECT_NEAR(s->ckelv(b, k, j), kelvin_by_hand, 1e-14 * kelvin_by_hand);
    long double moles = 0;
    for (int c = 2; c <= ncomp; ++c) moles += s->p(b, c, j) / static_cast<long double>(s->rmm(c));
    const double x =
        static_cast<double>(s->p(b, k, j) / static_cast<long double>(s->rmm(k)) / moles);
    EXPECT_NEAR(s->molefr(b, k, j), x, 1e-14 * x);
    const double peq = kelvin_by_hand * x * s->vapres(k);
    ASSERT_GT(peq, 0.0);
    for (double factor : {1.000001, 0.999999}) {
        s->partpres(b, k) = peq * factor;
        condevaprate(*s);
        if (factor > 1.0)
            EXPECT_GT(s->hcond(b, k, j), 0.0);
        else
            EXPECT_LT(s->hcond(b, k, j), 0.0);
    }
}

TEST(Condevap, KelvinFactorFallsTowardOneAsDiameterGrows) {
    auto s = initial_state();
    const double diameters[] = {3e-9, 1e-8, 3e-8, 1e-7, 1e-6, 1e-4};
    for (int j = 1; j <= 6; ++j) s->dsd(1, j) = diameters[j - 1];
    condevaprate(*s);
    for (int k = 2; k <= ncomp; ++k) {
        for (int j = 1; j < 6; ++j) {
            EXPECT_GT(s->ckelv(1, k, j), s->ckelv(1, k, j + 1)) << "comp " << k << " bin " << j;
            EXPECT_GT(s->ckelv(1, k, j + 1), 1.0);
        }
        // ln(Kelvin factor) is inversely proportional to the diameter.
        const double scale = std::log(s->ckelv(1, k, 1)) * diameters[0];
        for (int j = 2; j <= 6; ++j)
            EXPECT_NEAR(std::log(s->ckelv(1, k, j)) * diameters[j - 1], scale, 1e-9 * scale);
    }
}

TEST(Condevap, WithoutKelvinEffectEmptyComponentCondensesAtFullPartialPressure) {
    auto s = initial_state();
    s->kelvin = 0;
    const int b = 2, j = 7, k = 9;
    for (int c = 1; c <= ncomp; ++c) s->p(b, c, j) = 0.0;  // no volatile moles
    condevaprate(*s);
    for (int c = 1; c <= ncomp; ++c) EXPECT_EQ(s->ckelv(b, c, j), 1.0);
    EXPECT_EQ(s->molefr(b, k, j), 0.0);
    const long double d = s->dsd(b, j);
    const long double mass = air::pi / 6 * d * d * d * s->rhopart(j);
    const double expect =
        static_cast<double>(transfer(*s, k, s->dsd(b, j)) * s->partpres(b, k) / mass);
    EXPECT_NEAR(s->hcond(b, k, j), expect, 1e-11 * expect);
}

TEST(Condevap, NonVolatileCoreAndBoxCoverage) {
    auto s = initial_state();
    condevaprate(*s);
    for (int b = 1; b <= 3; ++b)
        for (int j = 1; j <= nbin; ++j) {
            EXPECT_EQ(s->molefr(b, 1, j), 0.0);
            EXPECT_EQ(s->ckelv(b, 1, j), 1.0);  // zero surface tension
        }
    // The mole fractions count the volatile components only: beside the core
    // a single volatile is the whole of them, and a core alone has none.
    s->p.fill(0.0);
    s->xfracce.fill(0.0);
    s->p(3, 1, 4) = s->ptot(3, 4) = 1.0;  // core only
    s->xfracce(3, 1, 4) = 1.0;
    condevaprate(*s);
    for (int c = 1; c <= ncomp; ++c) EXPECT_EQ(s->molefr(3, c, 4), 0.0) << c;
    s->p(3, 2, 4) = 1.0;
    s->ptot(3, 4) = 2.0;
    s->xfracce(3, 1, 4) = s->xfracce(3, 2, 4) = 0.5;
    condevaprate(*s);
    EXPECT_NEAR(s->molefr(3, 2, 4), 1.0, 1e-15);
    // Box 4 and the slots outside 1..15 are never written.
    for (int c = 1; c <= ncomp; ++c)
        for (int j = -1; j <= 17; ++j) {
            EXPECT_EQ(s->hcond(4, c, j), 0.0);
            if (j < 1 || j > 15) {
                for (int b = 1; b <= 3; ++b) EXPECT_EQ(s->hcond(b, c, j), 0.0);
            }
        }
}

TEST(Condevap, ZeroDiameterGivesZeroRate) {
    auto s = initial_state();
    s->dsd(1, 2) = 0.0;
    condevaprate(*s);
    for (int k = 1; k <= ncomp; ++k) EXPECT_EQ(s->hcond(1, k, 2), 0.0);
}
