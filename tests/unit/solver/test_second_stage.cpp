#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "air_constants.h"
#include "model_fixture.h"
#include "solver/solver.h"

using namespace ufp;
using ufp::test::initial_state;
using ufp::test::temp_dir;

namespace {

// Box 3 after the hand-over of box 2, in the given chain.
std::unique_ptr<mod_phys> handed_over(int legacy_chain = 0) {
    auto s = initial_state();
    s->legacy_chain = legacy_chain;
    for (int j = 1; j <= nbin; ++j) {
        s->u(3, j) = s->u(2, j);
        s->ptot(3, j) = s->ptot(2, j);
        for (int c = 1; c <= ncomp; ++c) {
            s->pgas(3, c) = s->pgas(2, c);
            s->p(3, c, j) = s->p(2, c, j);
            s->xfracce(3, c, j) = s->ptot(3, j) != 0 ? s->p(3, c, j) / s->ptot(3, j) : 0.0;
        }
    }
    return s;
}

int lines(const std::filesystem::path& f) {
    std::ifstream in(f);
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
}

}  // namespace

TEST(SecondStage, FirstCallMakesNoSubStepButWritesTheFirstBlock) {
    auto s = handed_over();
    const auto dir = temp_dir("stage2-first");
    output_units out(dir);
    s->twant2 = 1800.0;
    s->dtode.fill(-1.0);
    s->hcond.fill(-7.0);  // a call of the rate routine would overwrite these
    ASSERT_EQ(solveufpdynamics2(*s, out).kind, run_status::running);
    EXPECT_EQ(s->tcond, 1800.0);
    EXPECT_EQ(s->dtode(1), -1.0);
    EXPECT_EQ(s->hcond(1, 2, 3), -7.0);
    EXPECT_EQ(lines(dir / "fort.94"), 15);
    EXPECT_EQ(lines(dir / "fort.98"), 15);
    EXPECT_EQ(lines(dir / "fort.99"), 1);
}

TEST(SecondStage, LaterCallsMakeOneSecondAndLeaveBoxesAlone) {
    auto s = handed_over();
    const auto dir = temp_dir("stage2-later");
    output_units out(dir);
    s->twant2 = 1800.0;
    solveufpdynamics2(*s, out);
    const mod_phys before = *s;
    s->twant2 = 1801.0;
    solveufpdynamics2(*s, out);
    EXPECT_EQ(s->tcond, 1801.0);
    for (int j = 1; j <= nbin; ++j) EXPECT_EQ(s->dtode(j), 1.0);
    EXPECT_EQ(s->u.v, before.u.v);
    EXPECT_EQ(s->p.v, before.p.v);
    EXPECT_EQ(s->pgas.v, before.pgas.v);
    EXPECT_EQ(lines(dir / "fort.94"), 15);  // 1801 is no mark
    for (double t = 1802.0; t <= 1820.0; t += 1.0) {
        s->twant2 = t;
        solveufpdynamics2(*s, out);
    }
    EXPECT_EQ(lines(dir / "fort.94"), 30);
}

// The established chain runs the gas exchange in the first call already; the
// built-in chain in the first call that advances the clock.
TEST(SecondStage, GasExchangeResetsBox4ToItsInitialGas) {
    for (const int legacy : {1, 0}) {
        SCOPED_TRACE(legacy);
        auto s = handed_over(legacy);
        output_units out(temp_dir("stage2-gas"));
        s->gasexch2 = 1;
        s->gasdil2 = 1;
        s->pgas(3, 7) = 0.0;  // absent from box 3: gains only through the dilution
        s->pgas(4, 5) *= 3.0;
        s->twant2 = legacy == 1 ? 1800.0 : 1801.0;
        solveufpdynamics2(*s, out);
        for (int c = 1; c <= ncomp; ++c) EXPECT_EQ(s->pgas(4, c), s->pgasinit(4, c));
        for (int c = 1; c <= ncomp; ++c) EXPECT_TRUE(std::isfinite(s->pgas(3, c)));
    }
}

// The once-per-step processes act over a step of dtime.  In the built-in
// chain they run only in calls that advance the clock: the first call (its
// clock already at its target) leaves boxes 3 and 4 as they are, with every
// process on, and still writes the first block; the established chain runs
// them in that call too.
TEST(SecondStage, OncePerStepProcessesOnlyInCallsThatAdvanceTheClock) {
    for (const int legacy : {0, 1}) {
        SCOPED_TRACE(legacy);
        auto s = handed_over(legacy);
        const auto dir = temp_dir("stage2-guard");
        output_units out(dir);
        s->exchange2 = s->mix2 = s->gasdil2 = s->gasexch2 = 1;
        s->cond2 = 2;  // sub-steps of dtime with condensation, and the redistribution
        s->lag2 = 0;
        s->pgas(4, 5) *= 3.0;  // box 4's gas away from its initial amounts
        const mod_phys before = *s;
        s->twant2 = 1800.0;
        solveufpdynamics2(*s, out);
        EXPECT_EQ(lines(dir / "fort.94"), 15);
        const bool unchanged = s->u.v == before.u.v && s->p.v == before.p.v &&
                               s->pgas.v == before.pgas.v && s->dsd.v == before.dsd.v;
        EXPECT_EQ(unchanged, legacy == 0);
        s->twant2 = 1801.0;
        solveufpdynamics2(*s, out);
        EXPECT_EQ(s->tcond, 1801.0);
        EXPECT_NE(s->u.v, before.u.v);
        EXPECT_EQ(s->pgas(4, 5), s->pgasinit(4, 5));
    }
}

TEST(SecondStage, BinsLeavingTheGridAreEmptiedOnlyInTheEstablishedChain) {
    for (const int legacy : {1, 0}) {
        SCOPED_TRACE(legacy);
        auto s = handed_over(legacy);
        output_units out(temp_dir("stage2-edges"));
        // One sub-step of dtime (cond2 other than 1), no vapour in box 3: the two
        // core-only bins below neither grow nor shrink within the step.
        s->cond2 = 2;
        s->lag2 = 1;
        for (int c = 1; c <= ncomp; ++c) s->pgas(3, c) = s->partpres(3, c) = 0.0;
        // Bin 1 shrinks below the grid: only a tiny core left.  Bin 14 has grown past
        // the upper edge: its mass is that of particles twice the top boundary.
        for (int c = 1; c <= ncomp; ++c) {
            s->p(3, c, 1) = 0.0;
            s->p(3, c, 14) = 0.0;
        }
        const double pi = static_cast<double>(ufp::test::air::pi);
        auto mass_at = [&](double d, double n) { return pi / 6 * d * d * d * 1000.0 * n * 1e9; };
        s->p(3, 1, 1) = mass_at(s->dbf(3, 0) * 0.5, s->u(3, 1));
        s->p(3, 1, 14) = mass_at(s->dbf(3, 16) * 2.0, s->u(3, 14));
        for (int j : {1, 14}) {
            s->ptot(3, j) = s->p(3, 1, j);
            for (int c = 1; c <= ncomp; ++c) s->xfracce(3, c, j) = c == 1 ? 1.0 : 0.0;
        }
        s->twant2 = 1800.0;
        solveufpdynamics2(*s, out);
        const double u1 = s->u(3, 1), u14 = s->u(3, 14), m14 = s->p(3, 1, 14);
        s->twant2 = 1801.0;
        solveufpdynamics2(*s, out);
        // The particles stay, with their mass.
        if (legacy == 0) {
            EXPECT_EQ(s->u(3, 1), u1);
            EXPECT_EQ(s->u(3, 14), u14);
            EXPECT_EQ(s->p(3, 1, 14), m14);
            EXPECT_GT(s->dsd(3, 14), s->dbf(3, 16));
            continue;
        }
        EXPECT_EQ(s->u(3, 1), 0.0);
        EXPECT_EQ(s->ptot(3, 1), 0.0);
        EXPECT_EQ(s->dsd(3, 1), s->dsf(3, 0));
        EXPECT_EQ(s->u(3, 14), 0.0);
        EXPECT_EQ(s->ptot(3, 14), 0.0);
        EXPECT_EQ(s->dsd(3, 14), s->dsf(3, 16));
        for (int c = 1; c <= ncomp; ++c) EXPECT_EQ(s->p(3, c, 14), 0.0);
        // The others are still inside.
        EXPECT_GT(s->u(3, 8), 0.0);
    }
}

TEST(SecondStage, EveryProcessTogetherStaysFinite) {
    auto s = handed_over();
    s->legacy_chain = 1;
    output_units out(temp_dir("stage2-all"));
    s->cond2 = 1;
    s->lag2 = 0;
    s->exchange2 = s->mix2 = s->gasdil2 = s->gasexch2 = 1;
    for (double t = 1800.0; t <= 1805.0; t += 1.0) {
        s->twant2 = t;
        ASSERT_EQ(solveufpdynamics2(*s, out).kind, run_status::running);
    }
    for (int j = 1; j <= nbin; ++j) {
        EXPECT_EQ(s->dsd(3, j), s->dsf(3, j));  // reset after the redistribution
        for (int b = 3; b <= 4; ++b) {
            EXPECT_TRUE(std::isfinite(s->u(b, j)));
            EXPECT_GE(s->u(b, j), 0.0);
            EXPECT_TRUE(std::isfinite(s->ptot(b, j)));
        }
    }
}
