#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "driver/driver.h"
#include "rates/rates.h"
#include "air_constants.h"
#include "model_fixture.h"
#include "state/mod_phys.h"

using namespace ufp;
using ufp::test::grid_dsf;
using ufp::test::grid_state;
namespace air = ufp::test::air;

namespace {

constexpr long double pi_f = air::pi;
constexpr long double mu_f = air::mu;
constexpr long double ma_f = air::m_air;
constexpr long double r_f = air::r_gas;
constexpr long double k_f = air::k_boltzmann;
constexpr long double g_f = air::g;
constexpr long double kappa_f = air::kappa;

struct air_case {
    long double T, p, ws, z10, z0;
};

long double mean_free_path(const air_case& a) {
    return (mu_f / a.p) * std::sqrt(pi_f * r_f * a.T / (2 * ma_f));
}

long double cunningham(const air_case& a, long double d) {
    const long double kn = 2 * mean_free_path(a) / d;
    return 1 + kn * (1.257L + 0.4L * std::exp(-1.1L / kn));
}

long double settling_ld(const air_case& a, long double d, long double rho) {
    return rho * g_f * d * d * cunningham(a, d) / (18 * mu_f);
}

// Resistance-model deposition velocity, worked out independently.
long double vdep_ld(const air_case& a, long double d, long double rho) {
    const long double rho_air = ma_f * a.p / (r_f * a.T);
    const long double nu = mu_f / rho_air;
    const long double L = std::log(a.z10 / a.z0);
    const long double ustar = kappa_f * a.ws / L;
    const long double ra = L * L / (kappa_f * kappa_f * a.ws);
    const long double D = k_f * a.T * cunningham(a, d) / (3 * pi_f * mu_f * d);
    const long double vs = settling_ld(a, d, rho);
    const long double st = vs * ustar * ustar / (g_f * nu);
    const long double sc = nu / D;
    const long double eb = 1 / std::cbrt(sc * sc);  // Sc^(-2/3)
    const long double eim = std::pow(10.0L, -3 / st);
    const long double rb = 1 / (ustar * (eb + eim));
    return vs + 1 / (ra + rb + ra * rb * vs);
}

}  // namespace

TEST(Deposition, VelocityMatchesHandResistanceModel) {
    auto s = grid_state();
    s->rhopart(15) = 2500.0;
    vdeposit(*s);
    const air_case a{298.0L, 102930.0L, 1.5L, 1.5L, 0.05000000074505806L};
    for (int j : {1, 6, 11, 15}) {
        const long double want = vdep_ld(a, s->dsf(1, j), s->rhopart(j));
        EXPECT_NEAR(s->vdepos(j) / static_cast<double>(want), 1.0, 1e-12) << j;
        EXPECT_EQ(s->vdepos_cm(j), 100 * s->vdepos(j));
    }
    // Order of magnitude: a few cm/s for the smallest bin, below 1 mm/s at 0.4 µm.
    EXPECT_GT(s->vdepos_cm(1), 0.1);
    EXPECT_LT(s->vdepos_cm(15), 0.1);
}

TEST(Deposition, NeverBelowSettlingVelocity) {
    const air_case cases[] = {
        {298.0L, 102930.0L, 1.5L, 1.5L, 0.05000000074505806L},
        {273.0L, 80000.0L, 6.0L, 10.0L, 0.5L},
        {310.0L, 101325.0L, 0.3L, 2.0L, 0.01L},
    };
    for (const auto& a : cases) {
        for (double rho : {1000.0, 8000.0}) {
            auto s = grid_state();
            s->tempinit = static_cast<double>(a.T);
            s->pamb = static_cast<double>(a.p);
            s->ws = static_cast<double>(a.ws);
            s->z10 = static_cast<double>(a.z10);
            s->z00 = static_cast<double>(a.z0);
            for (int j = 1; j <= nbin; ++j) s->rhopart(j) = rho;
            // Extend to coarse particles where settling matters.
            for (int b = 1; b <= nbox; ++b)
                for (int j = 1; j <= nbin; ++j) s->dsf(b, j) = grid_dsf(j) * (j > 10 ? 20.0 : 1.0);
            vdeposit(*s);
            for (int j = 1; j <= nbin; ++j) {
                const double vs = static_cast<double>(settling_ld(a, s->dsf(1, j), rho));
                EXPECT_GE(s->vdepos(j), vs * (1 - 1e-13)) << j;
                EXPECT_TRUE(std::isfinite(s->vdepos(j)));
            }
        }
    }
}

TEST(Deposition, FallsFromBinOneToFifteenAtBuiltInSettings) {
    auto s = grid_state();
    vdeposit(*s);
    for (int j = 2; j <= nbin; ++j) EXPECT_LT(s->vdepos(j), s->vdepos(j - 1)) << j;
}

// The loss rates the terms give (box 1: the street canyon, box 2 above it)
// are tested against the boxes' heights with the number they remove,
// test_process_chain.cpp.  Here: each term is proportional to the velocity,
// boxes 3 and 4 have none, and the slots outside the model bins are left alone.
TEST(Deposition, DryTermsOfTheBoxes) {
    auto s = grid_state();
    s->dry.fill(-5.0);  // stale values everywhere
    ufpdeposition(*s);
    for (int j = 1; j <= nbin; ++j) {
        for (int b : {1, 2}) {
            EXPECT_GT(s->dry(b, j), 0.0);
            EXPECT_NEAR(s->dry(b, j) / s->vdepos(j), s->dry(b, 1) / s->vdepos(1),
                        1e-14 * s->dry(b, 1) / s->vdepos(1))
                << b << "," << j;
        }
        EXPECT_EQ(s->dry(3, j), 0.0);
        EXPECT_EQ(s->dry(4, j), 0.0);
    }
    for (int b = 1; b <= nbox; ++b)
        for (int j : {-1, 0, 16, 17}) EXPECT_EQ(s->dry(b, j), -5.0);
}
