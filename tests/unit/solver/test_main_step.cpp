#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>

#include "model_fixture.h"
#include "rates/rates.h"
#include "state/bin_relations.h"
#include "integrators/condensation.h"
#include "solver/progress_guard.h"
#include "solver/solver.h"

using namespace ufp;
using ufp::test::initial_state;
using ufp::test::temp_dir;

namespace {

double particle_mass(const mod_phys& s, int box, int c) {
    double m = 0;
    for (int j = 1; j <= nbin; ++j) m += s.p(box, c, j);
    return m;
}

}  // namespace

TEST(MainStep, ParticlePlusGasMassIsConservedPerComponent) {
    auto s = initial_state();
    output_units out(temp_dir("conserve"));
    double before[3][ncomp + 1];
    for (int b = 1; b <= 2; ++b)
        for (int c = 1; c <= ncomp; ++c) before[b][c] = particle_mass(*s, b, c) + s->pgas(b, c);
    s->twant = 1.0;
    ASSERT_EQ(solveufpdynamics(*s, out).kind, run_status::running);
    EXPECT_EQ(s->timeufp, 1.0);
    for (int b = 1; b <= 2; ++b)
        for (int c = 2; c <= ncomp; ++c) {
            const double after = particle_mass(*s, b, c) + s->pgas(b, c);
            EXPECT_NEAR(after, before[b][c], 1e-12 * before[b][c]) << "box " << b << " comp " << c;
        }
    // The non-volatile core neither condenses nor evaporates.
    for (int b = 1; b <= 2; ++b) EXPECT_EQ(s->pgas(b, 1), 0.0);
}

TEST(MainStep, ClippedMassIsBookedAgainstTheGas) {
    auto s = initial_state();
    output_units out(temp_dir("clip"));
    // A bin with number but a single component far below the mass threshold,
    // and a bin whose number is 0 while it still holds mass.
    for (int c = 1; c <= ncomp; ++c) {
        s->p(1, c, 6) = 0.0;
        s->p(1, c, 7) = 0.0;
    }
    s->p(1, 14, 6) = s->tolp * 0.01;
    s->p(1, 15, 7) = 1e-3;
    s->u(1, 7) = 0.0;
    s->ptot(1, 6) = s->p(1, 14, 6);
    s->ptot(1, 7) = s->p(1, 15, 7);
    for (int c = 1; c <= ncomp; ++c) {
        s->xfracce(1, c, 6) = s->p(1, c, 6) / s->ptot(1, 6);
        s->xfracce(1, c, 7) = s->p(1, c, 7) / s->ptot(1, 7);
    }
    double before[ncomp + 1];
    for (int c = 1; c <= ncomp; ++c) before[c] = particle_mass(*s, 1, c) + s->pgas(1, c);
    s->twant = 0.05;
    solveufpdynamics(*s, out);
    for (int c = 2; c <= ncomp; ++c)
        EXPECT_NEAR(particle_mass(*s, 1, c) + s->pgas(1, c), before[c], 1e-12 * before[c]);
    EXPECT_EQ(s->u(1, 6), 0.0);  // lost all mass: loses its number too
    EXPECT_EQ(s->u(1, 7), 0.0);
    EXPECT_EQ(s->dsd(1, 7), s->dsf(1, 7));
    EXPECT_EQ(s->ptot(1, 7), 0.0);
}

// The budget books the net particle-gas transfer as `condensed`, in both
// chains; what the explicit update moved before its clip and what the clip
// gave back stand beside it and add up to it.  In the first second of the
// built-in run the smallest bins lose their volatiles and the clip acts on
// most components.
TEST(MainStep, BudgetBooksTheNetTransferAndTheClipBesideIt) {
    for (const int chain : {0, 1}) {
        auto s = initial_state();
        s->legacy_chain = chain;
        output_units out(temp_dir("budget"));
        double p0[3][ncomp + 1], g0[3][ncomp + 1];
        for (int b = 1; b <= 2; ++b)
            for (int c = 1; c <= ncomp; ++c) {
                p0[b][c] = particle_mass(*s, b, c);
                g0[b][c] = s->pgas(b, c);
            }
        s->twant = 1.0;
        ASSERT_EQ(solveufpdynamics(*s, out).kind, run_status::running);
        int clipped = 0;  // components whose mass the clip moved
        for (int b = 1; b <= 2; ++b)
            for (int c = 2; c <= ncomp; ++c) {
                const double cond = s->budget.mass(m_condensed, b, c);
                const double before = s->budget.clip(k_update_before_clip, b, c);
                const double back = s->budget.clip(k_given_back_by_clip, b, c);
                const double scale = p0[b][c] + g0[b][c] + std::fabs(before);
                SCOPED_TRACE("chain " + std::to_string(chain) + ", box " + std::to_string(b) +
                             ", component " + std::to_string(c));
                EXPECT_NEAR(cond, particle_mass(*s, b, c) - p0[b][c], 1e-13 * scale);
                EXPECT_NEAR(cond, g0[b][c] - s->pgas(b, c), 1e-13 * scale);
                EXPECT_NEAR(before + back, cond, 1e-13 * scale);
                clipped += back != 0.0;
            }
        EXPECT_GE(clipped, 10) << "chain " << chain;
    }
}

TEST(MainStep, MovingBinsKeepTheirNumberUnlessEmptied) {
    auto s = initial_state();
    output_units out(temp_dir("number"));
    const box_bin_t u0 = s->u;
    s->twant = 1.0;
    solveufpdynamics(*s, out);
    int kept = 0, occupied = 0;
    for (int b = 1; b <= 2; ++b)
        for (int j = 1; j <= nbin; ++j) {
            occupied += u0(b, j) != 0.0;
            if (s->u(b, j) != 0.0) {
                EXPECT_EQ(s->u(b, j), u0(b, j)) << b << "," << j;
                ++kept;
            }
        }
    // In the first second no bin loses all its mass.
    EXPECT_EQ(occupied, 30);
    EXPECT_EQ(kept, occupied);
    // Boxes 3 and 4 are not touched by the main solver.
    for (int j = 1; j <= nbin; ++j) EXPECT_EQ(s->u(4, j), u0(4, j));
}

TEST(MainStep, StepIsCappedWhenAllRatesAreSmall) {
    auto s = initial_state();
    output_units out(temp_dir("cap"));
    // No particles and no vapour: every rate is 0, the largest is floored at 0.1.
    s->u.fill(0.0);
    s->p.fill(0.0);
    s->ptot.fill(0.0);
    s->partpres.fill(0.0);
    s->twant = 8.999999627470975;
    solveufpdynamics(*s, out);
    EXPECT_EQ(s->dts, 8.999999627470975);
    EXPECT_EQ(s->timeufp, 8.999999627470975);
    // The next call is cut at its end time.
    s->twant = 10.0;
    solveufpdynamics(*s, out);
    EXPECT_EQ(s->dts, 10.0 - 8.999999627470975);
    EXPECT_EQ(s->timeufp, 10.0);
    for (int j = 1; j <= nbin; ++j) EXPECT_EQ(s->dtode(j), s->dts);
}

TEST(MainStep, LargestRateSkipsNaN) {
    auto s = std::make_unique<mod_phys>();
    s->hcond(2, 5, 9) = -3.0;
    s->hcond(1, 1, 1) = std::numeric_limits<double>::quiet_NaN();
    s->hcond(4, 18, 17) = 2.5;
    EXPECT_EQ(largest_rate(*s), 3.0);
    const rate_site w = largest_rate_site(*s);
    EXPECT_EQ(w.rate, 3.0);
    EXPECT_EQ(w.box, 2);
    EXPECT_EQ(w.comp, 5);
    EXPECT_EQ(w.bin, 9);
    s->hcond.fill(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(largest_rate(*s), 0.10000000149011612);
    s->hcond(3, 2, 1) = 0.05;
    EXPECT_EQ(largest_rate(*s), 0.10000000149011612);
}

TEST(MainStep, NoCondensationMakesOneStepAndChangesNothing) {
    auto s = initial_state();
    output_units out(temp_dir("nocond"));
    s->condensation = 0;
    const mod_phys before = *s;
    s->twant = 1.0;
    solveufpdynamics(*s, out);
    EXPECT_EQ(s->dts, 1.0);
    EXPECT_EQ(s->timeufp, 1.0);
    EXPECT_EQ(s->p.v, before.p.v);
    EXPECT_EQ(s->u.v, before.u.v);
    EXPECT_EQ(s->pgas.v, before.pgas.v);
    EXPECT_EQ(s->dsd.v, before.dsd.v);
}

TEST(MainStep, OutputOnlyOnExactMarksAndStopAtTheLimit) {
    auto s = initial_state();
    const auto dir = temp_dir("marks");
    output_units out(dir);
    s->condensation = 0;  // one sub-step per call; the clock is what matters here
    struct {
        double from, to;
        bool writes;
    } cases[] = {
        {49.0, 50.0, false}, {59.0, 59.999999999, false}, {59.999999999, 60.000000001, false},
        {59.0, 60.0, true},  {129.0, 130.0, false},       {3599.0, 3600.0, true}};
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir / "fort.209");
        output_units fresh(dir);
        s->timeufp = c.from;
        s->twant = c.to;
        ASSERT_EQ(solveufpdynamics(*s, fresh).kind, run_status::running);
        EXPECT_EQ(std::filesystem::exists(dir / "fort.209"), c.writes) << c.to;
    }
    // The established chain stops at the limit; the built-in chain runs on.
    std::filesystem::remove_all(dir / "fort.209");
    s->timeufp = 3600.0;
    s->twant = 3601.0;
    EXPECT_EQ(solveufpdynamics(*s, out).kind, run_status::running);
    s->legacy_chain = 1;
    s->timeufp = 3600.0;
    EXPECT_EQ(solveufpdynamics(*s, out).kind, run_status::time_limit);
    EXPECT_FALSE(std::filesystem::exists(dir / "fort.209"));
}

TEST(MainStep, CollapsingStepStopsWithWhereTheRateIs) {
    auto s = initial_state();
    output_units out(temp_dir("collapse"));
    s->dsr = 1e-12;  // forces sub-steps far below the floor
    s->twant = 1.0;
    const run_status st = solveufpdynamics(*s, out);
    ASSERT_EQ(st.kind, run_status::failed);
    // A few tiny sub-steps are tolerated; a long run of them is a stall.
    EXPECT_EQ(s->substeps_main, stall_limit);
    EXPECT_NE(st.message.find("sub-step collapsed at timeufp = "), std::string::npos) << st.message;
    EXPECT_NE(st.message.find(std::to_string(stall_limit) + " sub-steps in a row"),
              std::string::npos)
        << st.message;
    EXPECT_NE(st.message.find("box "), std::string::npos);
    EXPECT_NE(st.message.find("component "), std::string::npos);
    EXPECT_NE(st.message.find("bin "), std::string::npos);
}

TEST(MainStep, ClockThatCannotAdvanceStopsAtOnce) {
    auto s = initial_state();
    output_units out(temp_dir("clock"));
    s->condensation = 0;  // sub-steps of dtime, nothing else changes
    s->timeufp = 1e20;
    s->twant = std::nextafter(1e20, 2e20);  // 1 s is below the clock's resolution here
    const run_status st = solveufpdynamics(*s, out);
    ASSERT_EQ(st.kind, run_status::failed);
    EXPECT_EQ(s->substeps_main, 1);
    EXPECT_NE(st.message.find("clock does not advance: timeufp = 1e+20 s"), std::string::npos)
        << st.message;
}

TEST(MainStep, StopRequestEndsTheCallBeforeTheNextSubStep) {
    auto s = initial_state();
    output_units out(temp_dir("stop"));
    std::atomic<int> stop{0};
    s->stop_request = &stop;
    s->twant = 1.0;
    ASSERT_EQ(solveufpdynamics(*s, out).kind, run_status::running);
    const auto substeps = s->substeps_main;
    stop = 15;
    s->twant = 2.0;
    EXPECT_EQ(solveufpdynamics(*s, out).kind, run_status::interrupted);
    EXPECT_EQ(s->substeps_main, substeps);
    EXPECT_EQ(s->timeufp, 1.0);
}

TEST(MainStep, FixedGridModeConservesNumberOnTheGrid) {
    auto s = initial_state();
    output_units out(temp_dir("fixed"));
    s->lagrangian = 0;
    double n0[3] = {};
    for (int b = 1; b <= 2; ++b)
        for (int j = 1; j <= nbin; ++j) n0[b] += s->u(b, j);
    s->twant = 1.0;
    solveufpdynamics(*s, out);
    for (int b = 1; b <= 2; ++b) {
        double n = 0;
        for (int j = 1; j <= nbin; ++j) {
            n += s->u(b, j);
            double sum = 0, xsum = 0;
            for (int c = ncomp; c >= 1; --c) {
                sum += s->p(b, c, j);
                xsum += s->xfracce(b, c, j);
            }
            EXPECT_NEAR(s->ptot(b, j), sum, 1e-14 * sum);
            if (s->ptot(b, j) != 0.0) {
                EXPECT_NEAR(xsum, 1.0, 1e-14) << b << "," << j;
            }
        }
        EXPECT_NEAR(n, n0[b], 1e-12 * n0[b]) << "box " << b;
    }
}
