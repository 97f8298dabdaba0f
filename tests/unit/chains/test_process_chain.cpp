#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "air_constants.h"
#include "model_fixture.h"
#include "state/bin_relations.h"
#include "integrators/condensation.h"
#include "chains/chains.h"

using namespace ufp;
using ufp::test::initial_state;
namespace air = ufp::test::air;

TEST(ProcessChain, WithEverySwitchOffOnlyWorkingFractionsAndTotalsChange) {
    auto s = initial_state();
    s->xfrac.fill(-1.0);
    s->ptot(1, 3) = -5.0;
    mod_phys before = *s;
    process_chain(*s);
    double sum = 0;
    for (int c = ncomp; c >= 1; --c) sum += s->p(1, c, 3);
    EXPECT_NEAR(s->ptot(1, 3), sum, 1e-14 * sum);
    for (int b = 1; b <= 2; ++b)
        for (int c = 1; c <= ncomp; ++c)
            for (int j = 1; j <= nbin; ++j) EXPECT_EQ(s->xfrac(b, c, j), s->xfracce(b, c, j));
    before.xfrac = s->xfrac;
    before.ptot = s->ptot;
    EXPECT_EQ(std::memcmp(&before, s.get(), sizeof(mod_phys)), 0);
}

TEST(ProcessChain, EmissionAddsNothingToEmptyBins) {
    auto s = initial_state();
    s->ufp_emiss = 1;
    s->u(1, 4) = 0.0;                                      // no number
    for (int c = 1; c <= ncomp; ++c) s->p(1, c, 9) = 0.0;  // no mass
    process_chain(*s);
    EXPECT_EQ(s->u(1, 4), 0.0);
    EXPECT_EQ(s->ptot(1, 9), 0.0);
    EXPECT_EQ(s->u(1, 9), 0.0);  // a bin without mass loses its number
    // Occupied bins gain number.
    auto t = initial_state();
    const double u0 = t->u(1, 6);
    t->ufp_emiss = 1;
    process_chain(*t);
    EXPECT_GT(t->u(1, 6), u0);
}

// Over one step the number of every bin falls as exp(-v_d·dt/H), H the
// height over which the box deposits: box 1 the street canyon, 22 m by 22 m in
// cross-section, over its ground and two walls (484/66 m); box 2 the air above
// it, 97800·21/1000 m.  The step is second order, so it matches to (k·dt)³/6.
// This chain then rebuilds every bin's mass from its number at the fixed
// diameter: the mass per particle is that of a particle of diameter dsf.
TEST(ProcessChain, DepositionRemovesAtTheRelativeRates) {
    const double height[] = {0.0, 484.0 / 66.0, 97800.0 * 21.0 / 1000.0};
    auto s = initial_state();
    s->deposition = 1;
    const mod_phys before = *s;
    process_chain(*s);
    int compared = 0;
    for (int b = 1; b <= 2; ++b)
        for (int j = 1; j <= nbin; ++j) {
            const double u0 = before.u(b, j);
            if (u0 == 0.0) continue;
            const double kdt = s->vdepos(j) / height[b] * s->dtime;
            ASSERT_GT(kdt, 1e-9) << b << "," << j;
            EXPECT_LT(s->u(b, j), u0);
            EXPECT_NEAR(s->u(b, j), u0 * std::exp(-kdt), u0 * (0.2 * kdt * kdt * kdt + 1e-15))
                << "box " << b << " bin " << j;
            const long double d = s->dsf(b, j);
            const double m = static_cast<double>(air::pi_over_6 * d * d * d * s->rhopart(j) * 1e9L);
            EXPECT_NEAR(s->ptot(b, j) / s->u(b, j), m, 1e-14 * m) << b << "," << j;
            ++compared;
        }
    EXPECT_EQ(compared, 30);
}

TEST(ProcessChain, UrbanZeroRunsEveryBlockAndStaysFinite) {
    auto s = initial_state();
    s->urban = 0;
    s->ufp_emiss = s->ufp = s->advecufp = s->gasexch = s->deposition = s->coagulation = 0;
    process_chain(*s);
    for (int b = 1; b <= 2; ++b) {
        for (int j = 1; j <= nbin; ++j) {
            EXPECT_TRUE(std::isfinite(s->u(b, j)));
            EXPECT_GE(s->u(b, j), 0.0);
            for (int c = 1; c <= ncomp; ++c) EXPECT_TRUE(std::isfinite(s->p(b, c, j)));
        }
        for (int c = 1; c <= ncomp; ++c) EXPECT_TRUE(std::isfinite(s->pgas(b, c)));
    }
}

TEST(ProcessChain, ExchangeMixesMovedMassIntoTheReceivingBox) {
    auto s = initial_state();
    s->ufp = 1;
    const int j = 8;
    ASSERT_GT(s->u(1, j), s->u(2, j));  // box 1 holds more: it loses to box 2
    const mod_phys before = *s;
    process_chain(*s);
    EXPECT_LT(s->u(1, j), before.u(1, j));
    EXPECT_GT(s->u(2, j), before.u(2, j));
    // Box 2's composition: the moved mass with box 1's composition plus its
    // previous mass with its previous composition, over its new mass.
    const double moved = std::fabs(fixed_mass(*s, 1, j, s->utemp(1, j)));
    const double prev = fixed_mass(*s, 2, j, before.ufpbkgr(2, j));
    const double now = fixed_mass(*s, 2, j, s->u(2, j));
    for (int c = 1; c <= ncomp; ++c) {
        const double expect =
            (before.xfracce(1, c, j) * moved + prev * before.xfracbkgr(2, c, j)) / now;
        EXPECT_NEAR(s->xfracce(2, c, j), expect, 1e-13 * expect) << c;
        EXPECT_EQ(s->xfracbkgr(2, c, j), s->xfracce(2, c, j));
        EXPECT_EQ(s->p(2, c, j), s->ptot(2, j) * s->xfracce(2, c, j));
    }
    EXPECT_EQ(s->ufpbkgr(2, j), s->u(2, j));
}
