// The process chain that keeps mass with the particles (legacy_chain = 0),
// tested against what physics conserves and against analytic solutions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "air_constants.h"
#include "model_fixture.h"
#include "rates/coagulation_transfer.h"
#include "chains/budget.h"
#include "state/bin_relations.h"
#include "integrators/condensation.h"
#include "solver/solver.h"

using namespace ufp;
using ufp::test::initial_state;
using ufp::test::temp_dir;

namespace {

using switches = std::vector<std::pair<std::string, int>>;

void set_switches(mod_phys& s, const switches& sw) {
    for (const auto& [name, v] : sw) {
        if (name == "condensation")
            s.condensation = v;
        else if (name == "ufp_emiss")
            s.ufp_emiss = v;
        else if (name == "ufp")
            s.ufp = v;
        else if (name == "advecufp")
            s.advecufp = v;
        else if (name == "gasexch")
            s.gasexch = v;
        else if (name == "deposition")
            s.deposition = v;
        else if (name == "coagulation")
            s.coagulation = v;
        else if (name == "lagrangian")
            s.lagrangian = v;
        else if (name == "legacy_chain")
            s.legacy_chain = v;
        else if (name == "park")
            s.park = v;
        else if (name == "cond2")
            s.cond2 = v;
        else if (name == "lag2")
            s.lag2 = v;
        else if (name == "exchange2")
            s.exchange2 = v;
        else if (name == "mix2")
            s.mix2 = v;
        else if (name == "gasdil2")
            s.gasdil2 = v;
        else if (name == "gasexch2")
            s.gasexch2 = v;
        else if (name == "integrator")
            s.integrator = v;
        else
            FAIL() << "no switch " << name;
    }
}

// Runs `steps` outer steps as the driver does, with the hand-over to the
// second stage (when park is on) at outer step `handover`, booking the
// initial and final states.
void run_steps(mod_phys& s, int steps, int handover = 3) {
    output_units out(temp_dir("sound"), false, false);
    for (int box = 1; box <= nbox; ++box) book_state(s, box, m_initial, g_initial, n_initial);
    s.tcond = handover;
    for (int i = 1; i <= steps; ++i) {
        s.twant = i * s.dtime;
        ASSERT_EQ(solveufpdynamics(s, out).kind, run_status::running);
        if (s.park != 0 && i == handover) handover_box3(s);
        if (s.park != 0 && i >= handover) {
            s.twant2 = s.twant;
            ASSERT_EQ(solveufpdynamics2(s, out).kind, run_status::running);
        }
    }
    for (int box = 1; box <= nbox; ++box) book_state(s, box, m_final, g_final, n_final);
}

std::unique_ptr<mod_phys> state_with(const switches& sw) {
    auto s = initial_state();
    s->condensation = 0;
    set_switches(*s, sw);
    return s;
}

double component_total(const mod_phys& s, int box, int c) {
    double t = 0;
    for (int j = 1; j <= nbin; ++j) t += s.p(box, c, j);
    return t;
}

double number_total(const mod_phys& s, int box) {
    double t = 0;
    for (int j = 1; j <= nbin; ++j) t += s.u(box, j);
    return t;
}

}  // namespace

// Coagulation with a constant kernel K from a monodisperse start has the
// analytic solution N(t) = N0 / (1 + K N0 t / 2) (Smoluchowski); the scheme
// keeps one particle per collision and all the mass, so it follows it up to
// its first-order time error, which halves with the step.
TEST(SoundCoagulation, ConstantKernelFollowsSmoluchowski) {
    const double K0 = 1e-15, N0 = 1e10, T = 1e5;  // K N0 T = 1
    double error[2];
    for (int pass = 0; pass < 2; ++pass) {
        const double dt = pass == 0 ? 200.0 : 100.0;
        coag_kernel_t K;
        for (int a = 1; a <= nbin; ++a)
            for (int b = 1; b <= nbin; ++b) K(a, b) = K0;
        coag_bins bins;
        for (int j = 1; j <= nbin; ++j) bins.unit_mass[j] = 1e-9 * std::pow(2.0, j - 1);
        bins.number[1] = N0;
        bins.mass[1][1] = 0.25 * N0 * 1e-9;
        bins.mass[7][1] = 0.75 * N0 * 1e-9;
        const double m0 = N0 * 1e-9;
        for (double t = 0; t < T - 1e-9; t += dt) coagulate(K, dt, bins);
        double n = 0, m = 0, m7 = 0;
        for (int j = 1; j <= nbin; ++j) {
            n += bins.number[j];
            m7 += bins.mass[7][j];
            for (int c = 1; c <= ncomp; ++c) m += bins.mass[c][j];
        }
        const double exact = N0 / (1 + K0 * N0 * T / 2);
        error[pass] = std::fabs(n - exact) / exact;
        EXPECT_LT(error[pass], 2e-3) << "dt " << dt;
        EXPECT_NEAR(m, m0, 1e-13 * m0);
        EXPECT_NEAR(m7, 0.75 * m0, 1e-13 * m0);  // each component on its own
    }
    EXPECT_NEAR(error[1] / error[0], 0.5, 0.1);
}

// The bins may stand in any order of size: the scheme sorts them, so a
// relabelling of the bins relabels the result and nothing else; bins of
// equal particle mass are no division by zero.
TEST(SoundCoagulation, ResultDoesNotDependOnTheOrderOfTheBins) {
    auto s = initial_state();
    const coag_kernel_t K = coagulation_kernel(*s, 1);
    coag_bins a;
    for (int j = 1; j <= nbin; ++j) {
        a.unit_mass[j] = fixed_mass(*s, 1, j, 1.0);
        a.number[j] = s->u(1, j);
        for (int c = 1; c <= ncomp; ++c) a.mass[c][j] = a.number[j] * a.unit_mass[j] / ncomp;
    }
    int perm[nbin + 1];
    for (int j = 1; j <= nbin; ++j) perm[j] = (j * 7) % nbin + 1;  // a permutation of 1..15
    coag_kernel_t Kp;
    coag_bins b;
    for (int j = 1; j <= nbin; ++j) {
        b.unit_mass[perm[j]] = a.unit_mass[j];
        b.number[perm[j]] = a.number[j];
        for (int c = 1; c <= ncomp; ++c) b.mass[c][perm[j]] = a.mass[c][j];
        for (int k = 1; k <= nbin; ++k) Kp(perm[j], perm[k]) = K(j, k);
    }
    coagulate(K, 60.0, a);
    coagulate(Kp, 60.0, b);
    for (int j = 1; j <= nbin; ++j) {
        EXPECT_NEAR(b.number[perm[j]], a.number[j], 1e-12 * a.number[j] + 1e-300) << j;
        for (int c = 1; c <= ncomp; ++c)
            EXPECT_NEAR(b.mass[c][perm[j]], a.mass[c][j], 1e-12 * a.mass[c][j] + 1e-300);
    }
    // Two bins of the same particle mass.
    coag_bins t;
    for (int j = 1; j <= nbin; ++j) {
        t.unit_mass[j] = std::pow(2.0, (j == 5 ? 4 : j) - 1);
        t.number[j] = 1e10;
        t.mass[1][j] = t.number[j] * t.unit_mass[j];
    }
    double m0 = 0, m1 = 0;
    for (int j = 1; j <= nbin; ++j) m0 += t.mass[1][j];
    coagulate(K, 60.0, t);
    for (int j = 1; j <= nbin; ++j) {
        ASSERT_TRUE(std::isfinite(t.number[j]) && t.number[j] >= 0) << j;
        m1 += t.mass[1][j];
    }
    EXPECT_NEAR(m1, m0, 1e-13 * m0);
}

// The real kernel in the model, every other process off: each component's
// particle mass (and so the particle volume, at one density) stays, the
// number falls, and the mass per particle of the largest bin grows.
TEST(SoundChain, CoagulationAloneConservesEachComponent) {
    auto s = state_with({{"coagulation", 1}});
    const auto before = std::make_unique<mod_phys>(*s);
    run_steps(*s, 60);
    for (int box = 1; box <= 2; ++box) {
        EXPECT_LT(number_total(*s, box), number_total(*before, box));
        for (int c = 1; c <= ncomp; ++c) {
            const double m0 = component_total(*before, box, c);
            EXPECT_NEAR(component_total(*s, box, c), m0, 1e-12 * m0) << box << " " << c;
        }
    }
    // The legacy chain: the same kernel, yet mass appears.
    auto l = state_with({{"coagulation", 1}, {"legacy_chain", 1}});
    run_steps(*l, 60);
    const box_closure r = closure_of(l->budget, 1);
    EXPECT_GT(r.particle_rel, 1e-3) << "the established chain's spurious mass is its residual";
}

// A loss of particles (deposition; exchange or mixing out of a box) takes
// their mass with them: the mass per particle of every component stays.
// (Air exchange also brings the partner's particles in: the partner box,
// or the reservoir, is emptied so that the box tested only loses.)
TEST(SoundChain, LossesKeepMassPerParticle) {
    struct loss_case {
        const char* name;
        switches sw;
        int box;
    };
    const loss_case cases[] = {
        {"deposition, box 1", {{"deposition", 1}}, 1},
        {"deposition, box 2", {{"deposition", 1}}, 2},
        {"exchange, box 1", {{"ufp", 1}}, 1},
        {"mixing out of box 2", {{"advecufp", 1}}, 2},
    };
    for (const loss_case& k : cases) {
        auto s = state_with(k.sw);
        // Box 1 above box 2 in every bin, box 2 above its initial state.
        for (int j = 1; j <= nbin; ++j)
            for (int box = 1; box <= 2; ++box) {
                const double f = box == 1 ? 3.0 : 1.5;
                s->u(box, j) *= f;
                for (int c = 1; c <= ncomp; ++c) s->p(box, c, j) *= f;
            }
        for (int j = 1; j <= nbin; ++j) {
            if (s->ufp == 1) {
                s->u(2, j) = 0.0;
                for (int c = 1; c <= ncomp; ++c) s->p(2, c, j) = 0.0;
            }
            if (s->advecufp == 1) s->initufp(2, j) = 0.0;
        }
        const auto before = std::make_unique<mod_phys>(*s);
        run_steps(*s, 1);
        int checked = 0;
        for (int j = 1; j <= nbin; ++j) {
            const double u0 = before->u(k.box, j), u1 = s->u(k.box, j);
            if (!(u0 > 0) || !(u1 < u0)) continue;  // bins that lost particles
            for (int c = 1; c <= ncomp; ++c) {
                const double a = before->p(k.box, c, j) / u0, b = s->p(k.box, c, j) / u1;
                EXPECT_NEAR(b, a, 1e-13 * a) << k.name << " bin " << j << " c " << c;
            }
            ++checked;
        }
        EXPECT_GT(checked, 5) << k.name;
    }
}

// Emission is an absolute source: exactly the emitted number and mass
// arrive, also in a bin that was empty.
TEST(SoundChain, EmissionAddsWhatIsEmittedEvenToEmptyBins) {
    auto s = state_with({{"ufp_emiss", 1}});
    s->u(1, 4) = 0.0;
    for (int c = 1; c <= ncomp; ++c) s->p(1, c, 4) = 0.0;
    const auto before = std::make_unique<mod_phys>(*s);
    run_steps(*s, 1);
    for (int j = 1; j <= nbin; ++j) {
        EXPECT_DOUBLE_EQ(s->u(1, j), before->u(1, j) + s->dtime * s->uemis(1, j)) << j;
        for (int c = 1; c <= ncomp; ++c)
            EXPECT_DOUBLE_EQ(s->p(1, c, j), before->p(1, c, j) + s->dtime * s->hemis(1, c, j));
    }
    EXPECT_GT(s->u(1, 4), 0.0);
    // Box 2 is untouched.
    for (int j = 1; j <= nbin; ++j) EXPECT_EQ(s->u(2, j), before->u(2, j));
}

// In fixed-grid mode nothing leaves the grid: with condensation alone the
// number of each box is kept (the established chain drops the particles
// that shrink below the first bin), and the bins' diameters follow their
// mass and number.
TEST(SoundChain, FixedGridKeepsParticlesThatShrinkBelowTheFirstBin) {
    auto s = state_with({{"condensation", 1}, {"lagrangian", 0}});
    auto l = state_with({{"condensation", 1}, {"lagrangian", 0}, {"legacy_chain", 1}});
    const double n1 = number_total(*s, 1), n2 = number_total(*s, 2);
    run_steps(*s, 3);
    run_steps(*l, 3);
    EXPECT_NEAR(number_total(*s, 1), n1, 1e-12 * n1);
    EXPECT_NEAR(number_total(*s, 2), n2, 1e-12 * n2);
    EXPECT_LT(number_total(*l, 1), 0.999 * n1);
    for (int box = 1; box <= 2; ++box)
        for (int j = 1; j <= nbin; ++j) {
            if (!(s->u(box, j) > 0)) continue;
            const double d =
                std::pow((6.0 * s->ptot(box, j)) /
                             (((1e9 * s->rhopart(j)) * static_cast<double>(ufp::test::air::pi)) *
                              s->u(box, j)),
                         0.3333333333333333);
            EXPECT_DOUBLE_EQ(s->dsd(box, j), d) << box << " " << j;
        }
}

// The budget closes to round-off for every process alone and all together,
// in both stages; every "total" is the sum of its components.
TEST(SoundChain, BudgetClosesForEveryProcessCombination) {
    struct budget_case {
        const char* name;
        switches sw;
        int steps;
    };
    const switches all = {{"ufp_emiss", 1}, {"ufp", 1},        {"advecufp", 1},
                          {"gasexch", 1},   {"deposition", 1}, {"coagulation", 1}};
    switches all_cond = all;
    all_cond.push_back({"condensation", 1});
    switches fixed_all = all_cond;
    fixed_all.push_back({"lagrangian", 0});
    const switches stage2 = {{"park", 1},      {"cond2", 1},       {"lag2", 0},
                             {"exchange2", 1}, {"mix2", 1},        {"gasdil2", 1},
                             {"gasexch2", 1},  {"coagulation", 1}, {"ufp", 1}};
    switches stage2_moving = stage2;
    stage2_moving.push_back({"lag2", 1});
    switches implicit_all = all_cond, implicit_stage2 = stage2;
    implicit_all.push_back({"integrator", 1});
    implicit_stage2.push_back({"integrator", 1});
    const budget_case cases[] = {
        {"condensation", {{"condensation", 1}}, 3},
        {"emission", {{"ufp_emiss", 1}}, 20},
        {"exchange", {{"ufp", 1}}, 20},
        {"mixing", {{"advecufp", 1}}, 20},
        {"gas exchange", {{"gasexch", 1}}, 20},
        {"deposition", {{"deposition", 1}}, 20},
        {"coagulation", {{"coagulation", 1}}, 20},
        {"all but condensation", all, 20},
        {"all", all_cond, 3},
        {"all, fixed grid", fixed_all, 3},
        {"second stage, fixed grid", stage2, 12},
        {"second stage, moving bins", stage2_moving, 12},
        {"all, implicit condensation", implicit_all, 5},
        {"second stage, implicit condensation", implicit_stage2, 12},
    };
    for (const budget_case& k : cases) {
        auto s = state_with(k.sw);
        run_steps(*s, k.steps);
        for (int box = 1; box <= (s->park != 0 ? 4 : 2); ++box) {
            const box_closure r = closure_of(s->budget, box);
            EXPECT_LT(r.particle_rel, 1e-10) << k.name << ", box " << box;
            EXPECT_LT(r.gas_rel, 1e-10) << k.name << ", box " << box;
            EXPECT_LT(r.number_rel, 1e-10) << k.name << ", box " << box;
            for (int j = 1; j <= nbin; ++j)
                EXPECT_EQ(s->ptot(box, j), sum_components(*s, box, j)) << k.name;
            // The explicit update's net transfer is its update before the
            // clip plus what the clip gave back.
            for (int c = 1; c <= ncomp && s->integrator == 0; ++c) {
                const double before = s->budget.clip(k_update_before_clip, box, c);
                EXPECT_NEAR(before + s->budget.clip(k_given_back_by_clip, box, c),
                            s->budget.mass(m_condensed, box, c), 1e-12 * std::fabs(before))
                    << k.name << ", box " << box << ", component " << c;
            }
        }
    }
}
