// The BDF condensation integrator (integrator = 2): its convergence to the
// explicit sub-steps; both implicit integrators across the settings the
// explicit scheme runs; points where its steps once oscillated; a call that
// cannot reach its end.  (Its invariants over one call, the bare cores and
// its failure report are tested with those of integrator = 1,
// test_implicit_condensation.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "driver/driver.h"
#include "convergence.h"
#include "model_fixture.h"
#include "integrators/bdf_condensation.h"
#include "chains/budget.h"
#include "state/bin_relations.h"
#include "solver/solver.h"

using namespace ufp;
using ufp::test::bin_mass_error;
using ufp::test::expect_convergence;
using ufp::test::initial_state;
using ufp::test::temp_dir;

namespace {

// Runs outer steps 1..steps; with park on, the second stage takes box 3
// over after step `handover` and runs alongside.  The budget is booked at
// both ends.
void run_steps(mod_phys& s, int steps, int handover = 2, bool keep_history = true) {
    output_units out(temp_dir("bdf"), false, false);
    // the BDF steps kept from call to call, as a run keeps them
    bdf_memory history;
    s.bdf_history = keep_history ? &history : nullptr;
    struct detach {
        mod_phys& s;
        ~detach() { s.bdf_history = nullptr; }
    } const detached{s};
    for (int box = 1; box <= nbox; ++box) book_state(s, box, m_initial, g_initial, n_initial);
    s.tcond = handover;
    for (int i = 1; i <= steps; ++i) {
        s.twant = i * s.dtime;
        const run_status st = solveufpdynamics(s, out);
        ASSERT_EQ(st.kind, run_status::running) << "step " << i << ": " << st.message;
        if (s.park != 0 && i == handover) handover_box3(s);
        if (s.park != 0 && i >= handover) {
            s.twant2 = s.twant;
            const run_status st2 = solveufpdynamics2(s, out);
            ASSERT_EQ(st2.kind, run_status::running) << "step " << i << ": " << st2.message;
        }
    }
    for (int box = 1; box <= nbox; ++box) book_state(s, box, m_final, g_final, n_final);
}

}  // namespace

// Convergence on the volatile pair (2, 18), where the explicit scheme is
// converged: against it the bin masses are within 1e-4 at itol = 1e-5, and
// the error against a much tighter BDF run falls as the tolerance tightens.
TEST(BdfCondensation, ConvergesToTheExplicitSchemeOnAVolatilePair) {
    constexpr int steps = 3;
    auto ref = initial_state(2.0, 18.0);
    run_steps(*ref, steps);
    auto bdf_run = [&](double tol) {
        auto s = initial_state(2.0, 18.0);
        s->integrator = 2;
        s->itol = tol;
        run_steps(*s, steps);
        return s;
    };
    expect_convergence(*ref, bdf_run, {1e-3, 1e-4, 1e-5, 1e-6}, 1e-5);
}

// CVODE's history kept from call to call: with the box left alone between
// the calls, the steps go on (fewer of them, the same result to within the
// tolerance, the box's mass kept); with another process changing the box
// between the calls, every call starts afresh, bit for bit as without the
// history.
TEST(BdfCondensation, KeepsItsStepsFromCallToCallOnlyForAnUntouchedBox) {
    constexpr int steps = 6;
    for (const bool coagulation : {false, true}) {
        SCOPED_TRACE(coagulation ? "coagulation on" : "condensation alone");
        auto run = [&](bool keep) {
            auto s = initial_state(2.0, 18.0);
            s->integrator = 2;
            s->coagulation = coagulation ? 1 : 0;
            run_steps(*s, steps, 2, keep);
            return s;
        };
        const auto kept = run(true), fresh = run(false);
        for (int box = 1; box <= 2; ++box) {
            const box_closure r = closure_of(kept->budget, box);
            EXPECT_LT(r.particle_rel, 1e-12) << "box " << box;
            EXPECT_LT(r.gas_rel, 1e-12) << "box " << box;
            EXPECT_LT(r.number_rel, 1e-12) << "box " << box;
        }
        if (coagulation) {
            EXPECT_EQ(kept->substeps_main, fresh->substeps_main);
            for (int box = 1; box <= 2; ++box)
                for (int j = 1; j <= nbin; ++j)
                    for (int k = 1; k <= ncomp; ++k)
                        ASSERT_EQ(kept->p(box, k, j), fresh->p(box, k, j))
                            << box << " " << k << " " << j;
        } else {
            EXPECT_LT(kept->substeps_main, fresh->substeps_main);
            EXPECT_LT(bin_mass_error(*kept, *fresh), 1e-3);
        }
    }
}

// Both implicit integrators run every combination of settings the explicit
// scheme runs: the process switches, both chains, moving and fixed bins,
// the second stage on and off (with moving and fixed bins).  Each run ends
// with every amount finite and non-negative and, in the chain that keeps
// mass with the particles, every bin's total the sum of its components and
// the budget closed.
TEST(BdfCondensation, BothImplicitIntegratorsRunEverySettingCombination) {
    struct combination {
        const char* name;
        std::function<void(mod_phys&)> set;
    };
    const combination processes[] = {
        {"condensation", [](mod_phys&) {}},
        {"every process",
         [](mod_phys& s) {
             s.ufp_emiss = s.ufp = s.advecufp = s.gasexch = s.deposition = s.coagulation = 1;
         }},
        {"no core", [](mod_phys& s) { s.solid = 0; }},
        {"no Kelvin effect", [](mod_phys& s) { s.kelvin = 0; }},
    };
    const combination stages[] = {
        {"main stage", [](mod_phys&) {}},
        {"second stage, fixed bins",
         [](mod_phys& s) {
             s.park = 1;
             s.cond2 = 1;
             s.lag2 = 0;
             s.exchange2 = s.mix2 = s.gasdil2 = s.gasexch2 = 1;
         }},
        {"second stage, moving bins",
         [](mod_phys& s) {
             s.park = 1;
             s.cond2 = 1;
             s.lag2 = 1;
         }},
    };
    int runs = 0;
    for (const int integrator : {1, 2})
        for (const int legacy : {0, 1})
            for (const int lagrangian : {1, 0})
                for (const auto& p : processes)
                    for (const auto& st : stages) {
                        SCOPED_TRACE(std::string("integrator ") + std::to_string(integrator) +
                                     ", legacy_chain " + std::to_string(legacy) + ", lagrangian " +
                                     std::to_string(lagrangian) + ", " + p.name + ", " + st.name);
                        auto s = initial_state(2.0, 9.5);
                        s->integrator = integrator;
                        s->legacy_chain = legacy;
                        s->lagrangian = lagrangian;
                        p.set(*s);
                        st.set(*s);
                        run_steps(*s, 4);
                        ++runs;
                        EXPECT_GT(s->substeps_main, 0);
                        if (s->park != 0) {
                            EXPECT_GT(s->substeps_second, 0);
                        }
                        for (int box = 1; box <= (s->park != 0 ? 4 : 2); ++box) {
                            for (int j = 1; j <= nbin; ++j) {
                                EXPECT_GE(s->u(box, j), 0.0);
                                if (legacy == 0) {
                                    EXPECT_EQ(s->ptot(box, j), sum_components(*s, box, j));
                                }
                                for (int k = 1; k <= ncomp; ++k) {
                                    EXPECT_GE(s->p(box, k, j), 0.0) << box << " " << k << " " << j;
                                    EXPECT_TRUE(std::isfinite(s->p(box, k, j)));
                                }
                            }
                            for (int k = 1; k <= ncomp; ++k) EXPECT_GE(s->pgas(box, k), 0.0);
                            if (legacy == 0) {
                                const box_closure r = closure_of(s->budget, box);
                                EXPECT_LT(r.particle_rel, 1e-10) << "box " << box;
                                EXPECT_LT(r.gas_rel, 1e-10) << "box " << box;
                                EXPECT_LT(r.number_rel, 1e-10) << "box " << box;
                            }
                        }
                    }
    EXPECT_EQ(runs, 2 * 2 * 2 * 4 * 3);
}

// Points where the smallest bin of box 1, down to a few femtograms of
// volatiles, made the steps oscillate in the first outer step (a Newton
// iteration accepted unconverged in one of its amounts): they stayed at
// 2e-11 s for hundreds of thousands of steps.  Now the first two outer steps
// take a few hundred steps, keep the mass, and agree with a tight run as
// closely as the neighbouring points an0 = 17000 do (1.7e-6 and 9.4e-6 over
// these two steps, whose first second is the least accurate part of a run).
TEST(BdfCondensation, RunsThePointsWhereTheSmallestBinOscillated) {
    struct point {
        double signm, mu;
    };
    for (const point p : {point{1.42, 9.6}, point{1.8, 9.75}}) {
        SCOPED_TRACE("signm " + std::to_string(p.signm) + ", mu " + std::to_string(p.mu));
        auto run = [&](double tol) {
            auto s = initial_state(p.signm, p.mu);
            s->an0 = 16000.0;
            ininumdistr(*s);
            s->integrator = 2;
            s->itol = tol;
            run_steps(*s, 2);
            return s;
        };
        const auto s = run(1e-6), tight = run(1e-9);
        EXPECT_LT(s->substeps_main, 5000);
        EXPECT_LT(bin_mass_error(*s, *tight), 3e-5);
        for (int box = 1; box <= 2; ++box) {
            const box_closure r = closure_of(s->budget, box);
            EXPECT_LT(r.particle_rel, 1e-12) << "box " << box;
            EXPECT_LT(r.gas_rel, 1e-12) << "box " << box;
        }
    }
}

// A call whose steps cannot move the clock ends with the call's failure,
// naming the box, the amount that limits the step and the clock's
// resolution, instead of stepping on: the first evaporation of the smallest
// bins, which needs steps of microseconds to milliseconds (3,500 of them at
// itol 1e-8), on a clock at 1e20 s, whose resolution is 16,384 s.
TEST(BdfCondensation, ACallThatCannotMoveTheClockFails) {
    auto s = initial_state(2.0, 9.5);
    s->integrator = 2;
    s->itol = 1e-8;
    s->implicit_memo.next_dt[1] = 1e-7;  // the first step at time 0
    const double start = 1e20;
    double clock = start;
    std::int64_t steps = 0;
    const run_status st = bdf_condensation(*s, 1, clock, start + 1e9, "timeufp", steps);
    ASSERT_EQ(st.kind, run_status::failed);
    EXPECT_NE(st.message.find("implicit condensation failed at timeufp = 1e+20 s in box 1, "),
              std::string::npos)
        << st.message;
    EXPECT_NE(st.message.find("the BDF steps do not move the clock: 1000 steps in a row below "
                              "its resolution at this time, 1.64e+04 s"),
              std::string::npos)
        << st.message;
    EXPECT_NE(st.message.find("CVODE's error estimate is largest for this amount"),
              std::string::npos)
        << st.message;
    EXPECT_EQ(clock, start);
}

// A call over an interval of one or two rounding units of the clock (a
// second stage whose clock stops just short of an outer-step time) is one
// step, also without a proposed step, which CVODE would refuse to choose
// for so short an interval.
TEST(BdfCondensation, TakesAnIntervalOfAFewUlpsInOneStep) {
    for (const int ulps : {1, 2}) {
        SCOPED_TRACE(ulps);
        auto s = initial_state(2.0, 9.5);
        s->integrator = 2;
        s->implicit_memo.next_dt[3] = 0.0;
        for (int j = 1; j <= nbin; ++j)
            for (int k = 1; k <= ncomp; ++k) s->p(3, k, j) = s->p(2, k, j);
        for (int j = 1; j <= nbin; ++j) s->u(3, j) = s->u(2, j);
        for (int k = 1; k <= ncomp; ++k) s->pgas(3, k) = s->pgas(2, k);
        const double end = 1800.0;
        double clock = end;
        for (int i = 0; i < ulps; ++i) clock = std::nextafter(clock, 0.0);
        std::int64_t steps = 0;
        const run_status st = bdf_condensation(*s, 3, clock, end, "tcond", steps);
        ASSERT_EQ(st.kind, run_status::running) << st.message;
        EXPECT_EQ(clock, end);
        EXPECT_GE(steps, 1);
        EXPECT_LE(steps, 2);
    }
}
