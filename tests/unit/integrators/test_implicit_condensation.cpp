// The implicit condensation integrator (integrator = 1): its rate function
// against the rate routine, its accuracy against the explicit sub-steps, its
// invariants, the bare-core regularisation and its failure report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "driver/driver.h"
#include "convergence.h"
#include "air_constants.h"
#include "model_fixture.h"
#include "rates/rates.h"
#include "state/bin_relations.h"
#include "integrators/condensation.h"
#include "solver/solver.h"

using namespace ufp;
using ufp::test::expect_convergence;
using ufp::test::initial_state;
using ufp::test::temp_dir;

namespace {

constexpr double pi = static_cast<double>(ufp::test::air::pi);

// Makes the diameters, fractions and vapour of boxes 1..3 follow from the
// masses, numbers and gas, as they do after a condensation sub-step.
void make_consistent(mod_phys& s) {
    for (int box = 1; box <= 3; ++box) {
        for (int j = 1; j <= nbin; ++j) {
            s.ptot(box, j) = sum_components(s, box, j);
            if (s.u(box, j) > 0.0 && s.ptot(box, j) > 0.0)
                s.dsd(box, j) =
                    std::pow((6.0 * s.ptot(box, j)) / (((1e9 * s.rhopart(j)) * pi) * s.u(box, j)),
                             0.3333333333333333);
            composition_from_mass(s, box, j);
        }
        update_vapour(s, box);
    }
}

// Runs the main stage through outer steps first..last.
void run_main(mod_phys& s, output_units& out, int first, int last) {
    for (int i = first; i <= last; ++i) {
        s.twant = static_cast<double>(i) * s.dtime;
        ASSERT_EQ(solveufpdynamics(s, out).kind, run_status::running) << "step " << i;
    }
}

[[maybe_unused]] double component_total(const mod_phys& s, int box, int c) {
    double t = s.pgas(box, c);
    for (int j = 1; j <= nbin; ++j) t += s.p(box, c, j);
    return t;
}

// Largest difference of the bin masses of boxes 1 and 2 relative to the
// box's particle mass.
double box_mass_error(const mod_phys& a, const mod_phys& ref) {
    double e = 0.0;
    for (int box = 1; box <= 2; ++box) {
        double total = 0.0;
        for (int j = 1; j <= nbin; ++j) total += ref.ptot(box, j);
        for (int j = 1; j <= nbin; ++j)
            e = std::max(e, std::fabs(a.ptot(box, j) - ref.ptot(box, j)) / total);
    }
    return e;
}

struct state_case {
    const char* name;
    double signm, mu;
    std::function<void(mod_phys&)> change;  // applied before the state is made consistent
    int steps;                              // outer steps run first
    int integrator;                         // with this integrator
};

}  // namespace

// The rate function the integrator steps is the rate routine's hcond·ptot,
// on a table of states: several pairs, all three boxes, later states with
// depleted bins, without the Kelvin effect, without a core, another
// temperature.
TEST(ImplicitCondensation, RateFunctionIsTheRateRoutines) {
    const state_case cases[] = {
        {"built-in pair", 2.0, 9.5, nullptr, 0, 0},
        {"volatile pair", 2.0, 18.0, nullptr, 0, 0},
        {"narrow pair", 1.0, 6.0, nullptr, 0, 0},
        {"low pair", 0.5, 3.0, nullptr, 0, 0},
        {"after 3 s", 2.0, 9.5, nullptr, 3, 0},
        {"after 40 s, small bins bare", 2.0, 9.5, nullptr, 40, 1},
        {"after 20 s of a volatile pair", 2.0, 18.0, nullptr, 20, 1},
        {"no Kelvin effect", 2.0, 9.5, [](mod_phys& s) { s.kelvin = 0; }, 0, 0},
        {"no core", 2.0, 9.5, [](mod_phys& s) { s.solid = 0; }, 0, 0},
        {"280 K", 2.0, 9.5, [](mod_phys& s) { s.tempinit = 280.0; }, 0, 0},
        {"gas above and below", 2.0, 12.0,
         [](mod_phys& s) {
             for (int c = 2; c <= ncomp; ++c) s.pgas(1, c) = s.pgas(1, c) * (c % 2 ? 30.0 : 0.01);
         },
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = initial_state(c.signm, c.mu);
        if (c.steps > 0) {
            output_units out(temp_dir("rates"));
            s->integrator = c.integrator;
            run_main(*s, out, 1, c.steps);
        }
        handover_box3(*s);
        if (c.change) c.change(*s);
        make_consistent(*s);
        // The evaporating term alone (no gas), for the scale of a rate near
        // equilibrium, where the condensing and evaporating terms cancel.
        auto dry = std::make_unique<mod_phys>(*s);
        for (int box = 1; box <= 3; ++box)
            for (int k = 1; k <= ncomp; ++k) dry->partpres(box, k) = 0.0;
        condevaprate(*dry);
        condevaprate(*s);
        int compared = 0;
        for (int box = 1; box <= 3; ++box) {
            double flux[ncomp][nbin];
            implicit_rates(*s, box, flux);
            for (int k = 1; k <= ncomp; ++k)
                for (int j = 1; j <= nbin; ++j) {
                    const double want = s->hcond(box, k, j) * s->ptot(box, j);
                    const double evap = dry->hcond(box, k, j) * s->ptot(box, j);
                    const double scale = std::max(std::fabs(want - evap), std::fabs(evap));
                    EXPECT_LE(std::fabs(flux[k - 1][j - 1] - want), 1e-11 * scale)
                        << "box " << box << " comp " << k << " bin " << j << ": " << want << " vs "
                        << flux[k - 1][j - 1];
                    compared += want != 0.0;
                }
        }
        EXPECT_GT(compared, 200);
    }
}

// Convergence on the volatile pair (2, 18), where the explicit scheme is
// converged: against it the bin masses are within 1e-4 at itol = 1e-5, and
// the error falls as the tolerance tightens.
TEST(ImplicitCondensation, ConvergesToTheExplicitSchemeOnAVolatilePair) {
    constexpr int steps = 3;
    auto ref = initial_state(2.0, 18.0);
    {
        output_units out(temp_dir("conv-ref"));
        run_main(*ref, out, 1, steps);
    }
    auto implicit_run = [&](double tol) {
        auto s = initial_state(2.0, 18.0);
        s->integrator = 1;
        s->itol = tol;
        output_units out(temp_dir("conv"));
        run_main(*s, out, 1, steps);
        return s;
    };
    // Over these first seconds the explicit scheme's own error is about
    // 1.5e-5, so the fall with the tolerance is measured against a much
    // tighter implicit run.
    expect_convergence(*ref, implicit_run, {1e-4, 1e-5, 1e-6}, 1e-5, 10);
}

// Over one call of the integrator: the gas plus particle mass of every
// component of the box is kept to 1e-12, no amount is negative, and the
// particle numbers are unchanged (moving and fixed bins alike: the
// redistribution onto the fixed bins follows the call).  Both implicit
// integrators (2: the BDF one).
TEST(ImplicitCondensation, KeepsMassPositivityAndNumber) {
    for (const int integrator : {1, 2}) {
        const state_case cases[] = {
            {"built-in pair", 2.0, 9.5, nullptr, 0, 0},
            {"volatile pair", 2.0, 18.0, nullptr, 0, 0},
            {"narrow pair", 1.0, 6.0, nullptr, 0, 0},
            {"no core", 2.0, 9.5, [](mod_phys& s) { s.solid = 0; }, 0, 0},
            {"no Kelvin effect", 2.0, 12.0, [](mod_phys& s) { s.kelvin = 0; }, 0, 0},
            {"loose tolerance", 2.0, 9.5, [](mod_phys& s) { s.itol = 0.3; }, 0, 0},
            {"after 30 s with every process", 2.0, 9.5,
             [](mod_phys& s) {
                 s.ufp_emiss = s.ufp = s.advecufp = s.gasexch = s.deposition = s.coagulation = 1;
             },
             30, 1},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", integrator " + std::to_string(integrator));
            auto s = initial_state(c.signm, c.mu);
            s->integrator = integrator;
            if (c.change) c.change(*s);
            if (c.steps > 0) {
                output_units out(temp_dir("invariants"));
                run_main(*s, out, 1, c.steps);
            }
            for (int box = 1; box <= 2; ++box) {
                double before[ncomp + 1], number[nbin + 1];
                for (int k = 1; k <= ncomp; ++k) before[k] = component_total(*s, box, k);
                for (int j = 1; j <= nbin; ++j) number[j] = s->u(box, j);
                double clock = s->timeufp;
                std::int64_t steps = 0;
                const run_status st =
                    implicit_condensation(*s, box, clock, clock + 20.0, "timeufp", steps);
                ASSERT_EQ(st.kind, run_status::running) << st.message;
                EXPECT_EQ(clock, s->timeufp + 20.0);
                EXPECT_GT(steps, 0);
                for (int k = s->solid != 0 ? 2 : 1; k <= ncomp; ++k)
                    EXPECT_NEAR(component_total(*s, box, k), before[k], 1e-12 * before[k])
                        << "box " << box << " comp " << k;
                for (int j = 1; j <= nbin; ++j) {
                    EXPECT_EQ(s->u(box, j), number[j]) << "box " << box << " bin " << j;
                    for (int k = 1; k <= ncomp; ++k) EXPECT_GE(s->p(box, k, j), 0.0);
                }
                for (int k = 1; k <= ncomp; ++k) EXPECT_GE(s->pgas(box, k), 0.0);
            }
        }
    }
}

// The integrator leaves a box as the explicit sub-steps do: masses,
// totals, fractions, diameters and vapour consistent with each other.
TEST(ImplicitCondensation, LeavesTheBoxConsistent) {
    auto s = initial_state(2.0, 9.5);
    s->integrator = 1;
    output_units out(temp_dir("consistent"));
    run_main(*s, out, 1, 5);
    EXPECT_EQ(s->timeufp, 5.0);
    auto c = std::make_unique<mod_phys>(*s);
    make_consistent(*c);
    for (int box = 1; box <= 2; ++box) {
        for (int j = 1; j <= nbin; ++j) {
            EXPECT_EQ(s->ptot(box, j), c->ptot(box, j));
            EXPECT_EQ(s->dsd(box, j), c->dsd(box, j));
            for (int k = 1; k <= ncomp; ++k)
                EXPECT_EQ(s->xfracce(box, k, j), c->xfracce(box, k, j));
        }
        for (int k = 1; k <= ncomp; ++k) EXPECT_EQ(s->partpres(box, k), c->partpres(box, k));
    }
    EXPECT_EQ(s->pgas(1, 1), 0.0);
    EXPECT_EQ(s->dts, s->dtode(1));
    EXPECT_GT(s->dts, 0.0);
}

namespace {

// Box 1 with particles in two bins only: a small one (strong Kelvin effect)
// whose core carries a thin volatile coat, and a large one; no gas.
std::unique_ptr<mod_phys> two_bin_state() {
    auto s = initial_state(2.0, 9.5);
    s->integrator = 1;
    for (int j = 1; j <= nbin; ++j) {
        if (j == 2 || j == 12) continue;
        s->u(1, j) = 0.0;
        for (int k = 1; k <= ncomp; ++k) s->p(1, k, j) = 0.0;
    }
    for (int k = 1; k <= ncomp; ++k) s->pgas(1, k) = 0.0;
    // a coat of component 12 of a thousandth of the core's moles
    const double core = s->p(1, 1, 2) + s->p(1, 2, 2);
    for (int k = 2; k <= ncomp; ++k) s->p(1, k, 2) = 0.0;
    s->p(1, 1, 2) = core;
    s->p(1, 12, 2) = 1e-3 * core * s->rmm(12) / s->rmm(1);
    make_consistent(*s);
    return s;
}

double volatile_mass(const mod_phys& s, int box, int j) {
    double m = 0.0;
    for (int k = 2; k <= ncomp; ++k) m += s.p(box, k, j);
    return m;
}

}  // namespace

// The bare-core regularisation, for both implicit integrators: the small
// bin's coat evaporates into the empty gas until its volatile moles fall
// below icore times the core's; it then hands the rest back and exchanges
// nothing; a gas that can condense on it releases it, and it grows again.
TEST(ImplicitCondensation, BareCoreFiresAndReleases) {
    for (const int integrator : {1, 2}) {
        SCOPED_TRACE(integrator);
        auto s = two_bin_state();
        s->integrator = integrator;
        const double core = s->p(1, 1, 2);
        std::int64_t steps = 0;
        double clock = 0.0;
        ASSERT_EQ(implicit_condensation(*s, 1, clock, 5.0, "timeufp", steps).kind,
                  run_status::running);
        EXPECT_EQ(s->implicit_memo.bare_events, 1);
        EXPECT_EQ(s->implicit_memo.releases, 0);
        EXPECT_TRUE(s->implicit_memo.bare[1][2]);
        EXPECT_FALSE(s->implicit_memo.bare[1][12]);
        // Handed back over itau = 10 ms: practically nothing is left (the BDF
        // integrator, which relaxes it as part of its ODE system, leaves it
        // below its absolute tolerance, itol times the core).
        EXPECT_LT(volatile_mass(*s, 1, 2), (integrator == 1 ? 1e-12 : s->itol) * core);
        EXPECT_EQ(s->p(1, 1, 2), core);
        EXPECT_GT(s->pgas(1, 12), 0.0);
        // Bare, it stays put while the gas is below its saturation.
        const double left = volatile_mass(*s, 1, 2);
        ASSERT_EQ(implicit_condensation(*s, 1, clock, 6.0, "timeufp", steps).kind,
                  run_status::running);
        EXPECT_TRUE(s->implicit_memo.bare[1][2]);
        EXPECT_LE(volatile_mass(*s, 1, 2), integrator == 1 ? left : left + s->itol * core);

        // A low-volatility vapour far above its saturation over the small bin.
        // (The bare core is 2 nm across: its Kelvin factor is about 1700.)
        s->pgas(1, 2) = 100.0;
        update_vapour(*s, 1);
        const double gas = s->pgas(1, 2);
        ASSERT_EQ(implicit_condensation(*s, 1, clock, 7.0, "timeufp", steps).kind,
                  run_status::running);
        EXPECT_EQ(s->implicit_memo.releases, 1);
        EXPECT_FALSE(s->implicit_memo.bare[1][2]);
        EXPECT_GT(s->p(1, 2, 2), 1e-6 * gas);
        EXPECT_LT(s->pgas(1, 2), gas);
    }
}

// Box 3 of the second stage: the same invariants, and particles that shrink
// below the grid leave their bin with their mass going to the gas, as in
// the explicit sub-steps.
TEST(ImplicitCondensation, SecondStageBox) {
    for (const int legacy : {1, 0}) {
        SCOPED_TRACE(legacy);
        auto s = initial_state(2.0, 9.5);
        s->legacy_chain = legacy;
        s->integrator = 1;
        s->park = 1;
        s->cond2 = 1;
        s->lag2 = 1;
        handover_box3(*s);
        s->tcond = 1800.0;
        // The smallest bin of box 3 just above the lower edge of the grid,
        // made only of the most volatile component, which evaporates into a gas
        // without it.
        for (int k = 1; k <= ncomp; ++k) s->p(3, k, 1) = 0.0;
        s->p(3, 18, 1) = 1.0;
        s->pgas(3, 18) = 0.0;
        s->u(3, 1) = 6.0 * 1.0 / ((1e9 * s->rhopart(1)) * pi * std::pow(s->dbf(3, 0) * 1.05, 3));
        make_consistent(*s);
        double before[ncomp + 1];
        for (int k = 1; k <= ncomp; ++k) before[k] = component_total(*s, 3, k);
        output_units out(temp_dir("stage2"));
        s->twant2 = 1801.0;
        const run_status st = solveufpdynamics2(*s, out);
        ASSERT_EQ(st.kind, run_status::running) << st.message;
        EXPECT_EQ(s->tcond, 1801.0);
        EXPECT_GT(s->substeps_second, 0);
        // Without a core it evaporates below the grid's lower edge: its particles
        // are gone in both chains (in the chain that keeps its particles
        // because nothing is left of them).
        EXPECT_EQ(s->u(3, 1), 0.0);
        EXPECT_EQ(s->ptot(3, 1), 0.0);
        EXPECT_EQ(s->dsd(3, 1), s->dsf(3, 0));
        for (int k = 2; k <= ncomp; ++k)
            EXPECT_NEAR(component_total(*s, 3, k), before[k], 1e-12 * before[k]) << "comp " << k;
    }
}

// Against the explicit sub-steps over a few outer steps, for combinations
// of settings the explicit scheme runs: moving and fixed bins, every process
// of the main stage, no core.  In these first seconds the explicit scheme
// does not follow the smallest bins' evaporation (its sub-steps are long,
// and it clips what would go negative), so the bins are compared relative
// to the box's particle mass; the full runs are compared in the benchmark.
TEST(ImplicitCondensation, FollowsTheExplicitSchemeAcrossSettings) {
    struct run_case {
        const char* name;
        std::function<void(mod_phys&)> set;
        double tolerance;
    };
    const run_case cases[] = {
        {"moving bins", [](mod_phys&) {}, 1e-3},
        {"fixed bins", [](mod_phys& s) { s.lagrangian = 0; }, 1e-3},
        {"every process",
         [](mod_phys& s) {
             s.ufp_emiss = s.ufp = s.advecufp = s.gasexch = s.deposition = s.coagulation = 1;
         },
         1e-3},
        {"no core", [](mod_phys& s) { s.solid = 0; }, 1e-3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<mod_phys> runs[2];
        for (int i = 0; i < 2; ++i) {
            runs[i] = initial_state(2.0, 9.5);
            runs[i]->integrator = i;
            runs[i]->itol = 1e-6;
            c.set(*runs[i]);
            output_units out(temp_dir("follow"));
            run_main(*runs[i], out, 1, 4);
        }
        const double e = box_mass_error(*runs[1], *runs[0]);
        std::printf("%s: bin-mass error relative to the box %.3g\n", c.name, e);
        EXPECT_LT(e, c.tolerance);
    }
}

// A failing step reports the time, the box, the bin and the component, and
// ends the call with an error instead of clipping.
TEST(ImplicitCondensation, FailureNamesTimeBoxAndBin) {
    // (integrator 2, the BDF one: CVODE's reason; the worst place may be a gas)
    for (const int integrator : {1, 2}) {
        SCOPED_TRACE(integrator);
        auto s = initial_state(2.0, 9.5);
        s->integrator = integrator;
        s->itol = 1e-300;
        output_units out(temp_dir("fail"));
        s->twant = 1.0;
        const run_status st = solveufpdynamics(*s, out);
        EXPECT_EQ(st.kind, run_status::failed);
        EXPECT_NE(
            st.message.find(integrator == 1
                                ? "implicit condensation failed at timeufp = 0 s in box 1, bin "
                                : "implicit condensation failed at timeufp = 0 s in box 1, "),
            std::string::npos)
            << st.message;
        EXPECT_NE(st.message.find("component"), std::string::npos) << st.message;
        if (integrator == 2) {
            EXPECT_NE(st.message.find("the BDF solver failed (CV_"), std::string::npos)
                << st.message;
        }
        // An amount that is not a number on entry is refused, not cleared.
        auto t = initial_state(2.0, 9.5);
        t->integrator = integrator;
        t->p(2, 7, 4) = std::nan("");
        t->twant = 1.0;
        const run_status nan = solveufpdynamics(*t, out);
        EXPECT_EQ(nan.kind, run_status::failed);
        EXPECT_NE(nan.message.find("in box 2, bin 4, component 7"), std::string::npos)
            << nan.message;
    }
}
