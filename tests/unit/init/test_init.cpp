// Initial state: component split and gas phase, size grid, initial size
// distributions, emitted size distribution.
//
// Reference values are worked out independently in long double from the
// physical formulas and compared with a relative tolerance; quantities whose
// bits are fixed by construction are compared exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "driver/driver.h"
#include "init/init.h"
#include "output/snapshot.h"
#include "state/mod_phys.h"

using namespace ufp;

namespace {

using ld = long double;

constexpr ld kD0 = 2.2500000085301508e-8L;
constexpr ld kAa = 2.7699999809265137L;
constexpr ld kPi = 3.1415927410125732L;  // the model's single-precision pi
constexpr ld kR = 8.314000129699707L;
constexpr ld kUgToKg = 9.999999717180685e-10L;

// A state with the built-in settings and the given run parameters.
std::unique_ptr<mod_phys> make_state(double signm = 2.0, double mu = 9.5) {
    auto s = std::make_unique<mod_phys>();
    builtin_settings(*s);
    s->signm = signm;
    s->mu = mu;
    return s;
}

std::unique_ptr<mod_phys> full_init(double signm = 2.0, double mu = 9.5) {
    auto s = make_state(signm, mu);
    inimfavp(*s);
    spacediscr(*s);
    ininumdistr(*s);
    return s;
}

void expect_rel(ld want, double got, ld tol, const char* what, int i = 0, int j = 0) {
    const ld scale = std::fabs(want) > 0 ? std::fabs(want) : 1.0L;
    EXPECT_LE(std::fabs(static_cast<ld>(got) - want) / scale, tol)
        << what << " (" << i << "," << j << "): want " << static_cast<double>(want) << " got "
        << got;
}

// Boundary j of the grid from its definition: volume ratio exp(spread*aa/15)
// per bin, slot 0 starting spread below the volume at d0.
ld ref_dbf(int j) { return kD0 * std::exp((5.0L * (j * kAa / 15.0L - 1.0L)) / 3.0L); }

// Normalised density of the Gaussian component split at component c (2..18).
ld ref_share(double signm, double mu, int c) {
    auto g = [&](int k) {
        const ld z = (k - static_cast<ld>(mu)) / static_cast<ld>(signm);
        return std::exp(-0.5L * z * z);
    };
    ld sum = 0;
    for (int k = 2; k <= 18; ++k) sum += g(k);
    return g(c) / sum;
}

// Particles per m^3 that a lognormal mode (total n per cm^3) puts into a bin.
ld ref_mode(ld n, ld ls, ld dg, ld d, ld dr, bool floor) {
    const ld z = std::log(d / dg) / ls;
    const ld dens = n / (std::sqrt(2.0L * kPi) * ls * d) * std::exp(-0.5L * z * z);
    if (floor && dens < 1.0L) return 0.0L;
    return (floor ? 1e6L : 1.0L) * dens * dr;
}

}  // namespace

// ---------------------------------------------------------------- grid

TEST(InitGrid, AllBoxesBitIdentical) {
    auto s = make_state();
    spacediscr(*s);
    for (int b = 2; b <= 4; ++b) {
        for (int j = -1; j <= 17; ++j) {
            EXPECT_EQ(s->dbf(b, j), s->dbf(1, j)) << b << " " << j;
            EXPECT_EQ(s->dsf(b, j), s->dsf(1, j)) << b << " " << j;
            EXPECT_EQ(s->drbin(b, j), s->drbin(1, j)) << b << " " << j;
            EXPECT_EQ(s->dsd(b, j), s->dsd(1, j)) << b << " " << j;
        }
        for (int j = 1; j <= 15; ++j) EXPECT_EQ(s->bw(b, j), s->bw(1, j)) << b << " " << j;
    }
}

TEST(InitGrid, ConstantsAndUntouchedSlots) {
    auto s = make_state();
    spacediscr(*s);
    EXPECT_EQ(s->dsr, 1.0);
    EXPECT_EQ(s->spread, 5.0);
    EXPECT_EQ(s->aa, static_cast<double>(2.77f));
    for (int b = 1; b <= 4; ++b) {
        EXPECT_EQ(s->dsf(b, 17), 0.0);
        EXPECT_EQ(s->drbin(b, 17), 0.0);
        for (int j : {-1, 0, 16, 17}) EXPECT_EQ(s->dsd(b, j), 0.0) << b << " " << j;
        for (int j = 1; j <= 15; ++j) EXPECT_EQ(s->dsd(b, j), s->dsf(b, j));
    }
}

TEST(InitGrid, BoundariesMatchGeometricVolumeGrid) {
    auto s = make_state();
    spacediscr(*s);
    // Slot 0 starts at d0*e^(-5/3); each boundary is the previous one times
    // exp(spread*aa/45) in diameter.
    expect_rel(kD0 * std::exp(-5.0L / 3.0L), s->dbf(1, 0), 1e-15L, "dbf(0)");
    const ld ratio = std::exp(5.0L * kAa / 45.0L);
    for (int j = -1; j <= 17; ++j) expect_rel(ref_dbf(j), s->dbf(1, j), 1e-15L, "dbf", j);
    for (int j = -1; j <= 16; ++j) {
        expect_rel(ratio, s->dbf(1, j + 1) / s->dbf(1, j), 1e-15L, "ratio", j);
        expect_rel(ref_dbf(j) * std::sqrt(ratio), s->dsf(1, j), 1e-15L, "dsf", j);
        expect_rel(ref_dbf(j) * (ratio - 1.0L), s->drbin(1, j), 1e-14L, "drbin", j);
    }
    const ld bw = std::log10(ratio);
    for (int j = 1; j <= 15; ++j) expect_rel(bw, s->bw(1, j), 1e-13L, "bw", j);
    // The model bins cover a few nanometres to about half a micrometre.
    EXPECT_GT(s->dbf(1, 1), 1e-9);
    EXPECT_LT(s->dbf(1, 1), 2e-8);
    EXPECT_GT(s->dbf(1, 16), 3e-7);
    EXPECT_LT(s->dbf(1, 16), 1e-6);
}

// ---------------------------------------------------------------- split

struct split_case {
    double signm, mu;
};

class InitSplit : public ::testing::TestWithParam<split_case> {};

TEST_P(InitSplit, FractionsSumToOneAndFollowTheGaussian) {
    const auto [signm, mu] = GetParam();
    auto s = make_state(signm, mu);
    inimfavp(*s);
    for (int q = 1; q <= 15; ++q) {
        EXPECT_EQ(s->x1(1, q), 0.01);
        EXPECT_EQ(s->x2(1, q), 0.9);
        ld sum1 = 0, sum2 = 0;
        for (int c = 1; c <= 18; ++c) {
            sum1 += s->x1(c, q);
            sum2 += s->x2(c, q);
            EXPECT_EQ(s->x1(c, q), s->x1(c, 1)) << "bins differ";
            EXPECT_EQ(s->x2(c, q), s->x2(c, 1)) << "bins differ";
        }
        EXPECT_NEAR(static_cast<double>(sum1), 1.0, 1e-14);
        EXPECT_NEAR(static_cast<double>(sum2), 1.0, 1e-14);
    }
    for (int c = 2; c <= 18; ++c) {
        const ld n = ref_share(signm, mu, c);
        // absolute tolerance: shares far in the tails are tiny
        EXPECT_NEAR(s->x1(c, 1), static_cast<double>(0.99L * n), 1e-15) << c;
        EXPECT_NEAR(s->x2(c, 1), static_cast<double>(0.1L * n), 1e-15) << c;
        if (n > 1e-6L) expect_rel(0.99L * n, s->x1(c, 1), 1e-13L, "x1", c);
    }
    for (int c = 1; c <= 18; ++c)
        for (int j : {-1, 0, 16, 17}) {
            EXPECT_EQ(s->x1(c, j), 0.0);
            EXPECT_EQ(s->x2(c, j), 0.0);
        }
}

INSTANTIATE_TEST_SUITE_P(InitSplitCases, InitSplit,
                         ::testing::Values(split_case{2.0, 9.5}, split_case{1.0, 10.0},
                                           split_case{0.5, 2.0}, split_case{4.0, 17.3},
                                           split_case{3.0, 25.0}, split_case{-2.0, 6.0}));

TEST(InitSplitShape, SymmetricAboutIntegerMu) {
    auto s = make_state(1.7, 10.0);
    inimfavp(*s);
    for (int k = 1; k <= 8; ++k) {
        EXPECT_EQ(s->x1(10 - k, 1), s->x1(10 + k, 1)) << k;
        EXPECT_EQ(s->x2(10 - k, 1), s->x2(10 + k, 1)) << k;
        EXPECT_GT(s->x1(10, 1), s->x1(10 + k, 1)) << k;
    }
}

TEST(InitSplitShape, HalfIntegerMuSharesTheMaximum) {
    auto s = make_state(1.3, 10.5);
    inimfavp(*s);
    EXPECT_EQ(s->x1(10, 1), s->x1(11, 1));
    for (int c = 2; c <= 18; ++c)
        if (c != 10 && c != 11) {
            EXPECT_LT(s->x1(c, 1), s->x1(10, 1)) << c;
        }
}

TEST(InitSplitShape, SignOfWidthDoesNotMatter) {
    auto a = make_state(2.5, 8.0);
    auto b = make_state(-2.5, 8.0);
    inimfavp(*a);
    inimfavp(*b);
    for (int c = 1; c <= 18; ++c) {
        EXPECT_EQ(a->x1(c, 3), b->x1(c, 3));
        EXPECT_EQ(a->x2(c, 3), b->x2(c, 3));
    }
}

TEST(InitSplitShape, VeryWideGaussianGivesEqualShares) {
    auto s = make_state(1e8, 10.0);
    inimfavp(*s);
    for (int c = 2; c <= 18; ++c) {
        expect_rel(0.99L / 17.0L, s->x1(c, 1), 1e-12L, "x1", c);
        expect_rel(0.1L / 17.0L, s->x2(c, 1), 1e-12L, "x2", c);
    }
}

TEST(InitSplitShape, FixedTablesWhenSplitOff) {
    auto s = make_state();
    s->massfrc = 0;
    inimfavp(*s);
    double sum1 = 0;
    for (int c = 1; c <= 18; ++c) {
        for (int q = 1; q <= 15; ++q) {
            EXPECT_EQ(s->x1(c, q), static_cast<double>(s->mfm1(c)));
            EXPECT_EQ(s->x2(c, q), static_cast<double>(s->mfm2(c)));
        }
        sum1 += s->x1(c, 1);
    }
    EXPECT_NE(sum1, 1.0);
    EXPECT_NEAR(sum1, 1.0, 1e-2);
}

TEST(InitSplitShape, BackgroundTablesAlwaysFromPropertyTable) {
    for (int massfrc : {0, 1}) {
        auto s = make_state();
        s->massfrc = massfrc;
        inimfavp(*s);
        for (int c = 1; c <= 18; ++c)
            for (int q = 1; q <= 15; ++q) {
                EXPECT_EQ(s->x1bkgr(c, q), static_cast<double>(s->mfm1bkgr(c)));
                EXPECT_EQ(s->x2bkgr(c, q), static_cast<double>(s->mfm2bkgr(c)));
                EXPECT_EQ(s->x1bkgr1(c, q), static_cast<double>(s->mfm1bkgr1(c)));
                EXPECT_EQ(s->x2bkgr1(c, q), static_cast<double>(s->mfm2bkgr1(c)));
            }
    }
}

// ---------------------------------------------------------------- gas phase

TEST(InitGas, BuiltInGasPhaseOfTheBoxes) {
    auto s = make_state();
    inimfavp(*s);
    EXPECT_EQ(s->pgas(1, 1), 0.0);
    EXPECT_EQ(s->pgas(1, 2), static_cast<double>(0.0004f));
    EXPECT_EQ(s->pgas(1, 13), static_cast<double>(0.0062f));
    EXPECT_EQ(s->pgas(1, 18), static_cast<double>(0.0064f));
    EXPECT_EQ(s->pgas(2, 11), static_cast<double>(0.00149f));
    EXPECT_EQ(s->pgas(2, 4), static_cast<double>(0.00052f));
    EXPECT_EQ(s->pgas(4, 4), static_cast<double>(0.00054f));
    EXPECT_EQ(s->pgas(4, 18), static_cast<double>(0.00247f));
    for (int c = 1; c <= 18; ++c) {
        EXPECT_EQ(s->pgas(3, c), s->pgas(2, c));
        if (c != 4) {
            EXPECT_EQ(s->pgas(4, c), s->pgas(2, c)) << c;
        }
        for (int b = 1; b <= 4; ++b) EXPECT_EQ(s->pgasinit(b, c), s->pgas(b, c));
    }
    for (int j = -1; j <= 17; ++j) EXPECT_EQ(s->rhopart(j), 1000.0);
    EXPECT_EQ(s->nuclmode, 1);
    EXPECT_EQ(s->aitkenmode, 1);
}

TEST(InitGas, NoBuiltInGasInBox1WhenSwitchedOff) {
    auto on = make_state();
    auto off = make_state();
    off->ppgas = 0;
    inimfavp(*on);
    inimfavp(*off);
    for (int c = 1; c <= 18; ++c) {
        EXPECT_EQ(off->pgas(1, c), 0.0);
        EXPECT_EQ(off->pgasinit(1, c), 0.0);
        EXPECT_EQ(off->vmrtemp(1, c), 0.0);
        EXPECT_EQ(off->partpres(1, c), 0.0);
        for (int b = 2; b <= 4; ++b) {
            EXPECT_EQ(off->pgas(b, c), on->pgas(b, c));
            EXPECT_EQ(off->vmrtemp(b, c), on->vmrtemp(b, c));
        }
    }
}

TEST(InitGas, MixingRatioAndPartialPressure) {
    auto s = make_state();
    inimfavp(*s);
    const ld t0 = s->tempinit, pamb = s->pamb;
    for (int b = 1; b <= 4; ++b)
        for (int c = 2; c <= 18; ++c) {
            // ideal gas: n/V = rho/M, partial pressure = (n/V) R T
            const ld rho = static_cast<ld>(s->pgas(b, c)) * kUgToKg;
            const ld pp = rho / static_cast<ld>(s->rmm(c)) * kR * t0;
            expect_rel(pp / pamb, s->vmrtemp(b, c), 1e-15L, "vmr", b, c);
            expect_rel(pp, s->partpres(b, c), 1e-15L, "partpres", b, c);
        }
}

TEST(InitGas, VapourPressuresFromTableWithSolidCore) {
    auto s = make_state();
    inimfavp(*s);
    EXPECT_EQ(s->kelvin, 1);
    EXPECT_EQ(s->vapres(1), 0.0);
    for (int c = 2; c <= 18; ++c) EXPECT_EQ(s->vapres(c), static_cast<double>(s->vapresinit(c)));
}

TEST(InitGas, SolidCoreSwitchHoldsComponent1AtZero) {
    // Give component 1 a vapour pressure so that the switch has something to hold.
    for (int solid : {0, 1}) {
        auto s = make_state();
        s->solid = solid;
        s->vapresinit(1) = 1e-3f;
        inimfavp(*s);
        EXPECT_EQ(s->vapres(1), solid ? 0.0 : static_cast<double>(1e-3f)) << solid;
        EXPECT_EQ(s->vapres(2), static_cast<double>(s->vapresinit(2)));
    }
}

TEST(InitGas, VapourPressuresFromSaturationConcentrationsAt300K) {
    auto s = make_state();
    s->composition = 0;
    s->tempinit = 300.0;
    inimfavp(*s);
    EXPECT_EQ(s->kelvin, 0);
    for (int c = 1; c <= 10; ++c) EXPECT_EQ(s->vapres(c), 0.0) << c;
    for (int c = 1; c <= 18; ++c) {
        EXPECT_EQ(s->conc2vp(c), static_cast<double>(s->concinit(c))) << c;
        const ld vp = kR * 300.0L * static_cast<ld>(s->concinit(c)) / static_cast<ld>(s->rmm(c));
        expect_rel(vp, s->vapres(c), 1e-15L, "vapres", c);
    }
}

TEST(InitGas, ClausiusClapeyronAwayFrom300K) {
    auto s = make_state();
    s->composition = 0;  // tempinit stays at the built-in 298 K
    inimfavp(*s);
    const ld t0 = s->tempinit;
    for (int c = 11; c <= 18; ++c) {
        const ld dh = s->deltah(c);
        const ld c300 = s->concinit(c);
        const ld conc = c300 * (300.0L / t0) * std::exp(dh / kR * (1.0L / 300.0L - 1.0L / t0));
        // the exponent is ~ -0.4, so the reciprocal 1/300 rounding matters little
        expect_rel(conc, s->conc2vp(c), 1e-13L, "conc2vp", c);
        EXPECT_LT(s->conc2vp(c), s->concinit(c));
        expect_rel(kR * t0 * conc / static_cast<ld>(s->rmm(c)), s->vapres(c), 1e-13L, "vapres", c);
    }
}

// The table's vapour pressures hold at 298 K; the built-in chain brings them
// to the air temperature with Clausius-Clapeyron and the table's enthalpy of
// vaporisation, the established chain keeps them at every temperature.  The
// worked value of component 11 (p = 3.25e-4 Pa, dH = 136.1 kJ/mol, M =
// 0.3246 kg/mol): C* = pM/(RT) = 42.6 ug m-3 at 298 K; at 273 K p = 2.12e-6 Pa
// and C* = 0.304 ug m-3.  The reported C* (the output's grid snapshot) is the
// one at the run's temperature.
TEST(InitGas, TableVapourPressuresAtTheAirTemperature) {
    const struct {
        double t;
        int legacy;
        double p11, cstar11;  // worked by hand, 3 significant digits; 0: not worked
    } cases[] = {
        {298.0, 0, 3.25e-4, 42.6}, {273.0, 0, 2.12e-6, 0.304}, {310.0, 0, 0, 0},
        {298.0, 1, 3.25e-4, 42.6}, {273.0, 1, 3.25e-4, 46.5},  {310.0, 1, 3.25e-4, 40.9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.t << " K, legacy_chain " << c.legacy);
        auto s = make_state();
        s->tempinit = c.t;
        s->legacy_chain = c.legacy;
        inimfavp(*s);
        EXPECT_EQ(s->vapres(1), 0.0);
        const grid_snapshot g = take_grid_snapshot(*s);
        for (int k = 2; k <= 18; ++k) {
            const ld p298 = s->vapresinit(k), dh = s->deltah(k);
            const ld want = c.legacy ? p298
                                     : p298 * std::exp(-dh / kR * (1.0L / c.t - 1.0L / 298.0L));
            expect_rel(want, s->vapres(k), 1e-13L, "vapres", k);
            // At 298 K and in the established chain: the table's bits.
            if (c.t == 298.0 || c.legacy) {
                EXPECT_EQ(s->vapres(k), static_cast<double>(p298)) << k;
            }
            const ld cstar = want * static_cast<ld>(s->rmm(k)) / (kR * c.t) * 1e9L;
            expect_rel(cstar, g.saturation_concentration[k - 1], 1e-13L, "C*", k);
        }
        if (c.p11 != 0) {
            EXPECT_NEAR(s->vapres(11), c.p11, 0.005 * c.p11);
            EXPECT_NEAR(g.saturation_concentration[10], c.cstar11, 0.0015 * c.cstar11);
        }
    }
}

// A cooler run's components are less volatile (every dH > 0), a warmer one's
// more; the ratio grows with dH (component 2's 147.1 against 18's 82 kJ/mol).
TEST(InitGas, CoolerAirLowersEveryVapourPressure) {
    double p[3][ncomp + 1] = {};
    const double temps[3] = {273.0, 298.0, 310.0};
    for (int i = 0; i < 3; ++i) {
        auto s = make_state();
        s->tempinit = temps[i];
        inimfavp(*s);
        for (int k = 2; k <= 18; ++k) p[i][k] = s->vapres(k);
    }
    for (int k = 2; k <= 18; ++k) {
        EXPECT_LT(p[0][k], p[1][k]) << k;
        EXPECT_LT(p[1][k], p[2][k]) << k;
    }
    EXPECT_LT(p[0][2] / p[1][2], p[0][18] / p[1][18]);
}

// ---------------------------------------------------------------- distributions

TEST(InitDistr, Box3StartsEmpty) {
    auto s = full_init();
    for (int q = -1; q <= 17; ++q) {
        EXPECT_EQ(s->u(3, q), 0.0);
        EXPECT_EQ(s->ptot(3, q), 0.0);
        EXPECT_EQ(s->initufp(3, q), 0.0);
        EXPECT_EQ(s->ufpbkgr(3, q), 0.0);
        for (int c = 1; c <= 18; ++c) {
            EXPECT_EQ(s->p(3, c, q), 0.0);
            EXPECT_EQ(s->xfracce(3, c, q), 0.0);
            EXPECT_EQ(s->xfracinit(3, c, q), 0.0);
            EXPECT_EQ(s->xfracbkgr(3, c, q), 0.0);
        }
    }
}

TEST(InitDistr, FractionsOfThePreviousState) {
    auto s = full_init();
    int filled = 0;
    for (int q = 1; q <= 15; ++q)
        for (int c = 1; c <= 18; ++c) {
            EXPECT_EQ(s->xfracbkgr(1, c, q), 0.0);
            EXPECT_EQ(s->xfracinit(1, c, q), s->xfracce(1, c, q));
            for (int b : {2, 4}) {
                EXPECT_EQ(s->xfracbkgr(b, c, q), s->xfracinit(b, c, q));
                EXPECT_EQ(s->xfracce(b, c, q), s->xfracinit(b, c, q));
                filled += s->xfracinit(b, c, q) > 0.0;
            }
        }
    EXPECT_GT(filled, 0);
    for (int b = 1; b <= 4; ++b)
        for (int q = 1; q <= 15; ++q) {
            EXPECT_EQ(s->initufp(b, q), s->u(b, q));
            EXPECT_EQ(s->ufpbkgr(b, q), s->u(b, q));
        }
}

struct mode_ref {
    ld n, sigma, dg;
    bool float_log;
};

// Modes of the built-in settings, per box.
std::vector<mode_ref> modes_of(const mod_phys& s, int b) {
    if (b == 1) return {{s.an0, s.sigmag, s.dp1, false}, {s.an02, s.sigmag2, s.dp2, false}};
    if (b == 2) return {{s.n1b, s.sigmag1b, s.dpg1b, true}, {s.n2b, s.sigmag2b, s.dpg2b, true}};
    return {{s.n1b1, s.sigmag1b1, s.dpg1b1, true}, {s.n2b1, s.sigmag2b1, s.dpg2b1, true}};
}

ld ls_of(const mode_ref& m) {
    // background modes take ln sigma in single precision
    return m.float_log ? static_cast<ld>(std::log(static_cast<float>(m.sigma))) : std::log(m.sigma);
}

TEST(InitDistr, NumbersMassesAndCompositionFromLognormalModes) {
    auto s = full_init();
    const comp_bin_t* x1[5] = {nullptr, &s->x1, &s->x1bkgr, nullptr, &s->x1bkgr1};
    const comp_bin_t* x2[5] = {nullptr, &s->x2, &s->x2bkgr, nullptr, &s->x2bkgr1};
    for (int b : {1, 2, 4}) {
        const auto modes = modes_of(*s, b);
        for (int q = 1; q <= 15; ++q) {
            const ld d = s->dsf(b, q), dr = s->drbin(b, q);
            const ld k1 = ref_mode(modes[0].n, ls_of(modes[0]), modes[0].dg, d, dr, true);
            const ld k2 = ref_mode(modes[1].n, ls_of(modes[1]), modes[1].dg, d, dr, true);
            expect_rel(k1 + k2, s->u(b, q), 1e-13L, "u", b, q);
            const ld m = kPi / 6.0L * d * d * d * 1000.0L;  // kg per particle
            ld s1 = 0, s2 = 0, ptot = 0;
            for (int c = 1; c <= 18; ++c) {
                s1 += (*x1[b])(c, q);
                s2 += (*x2[b])(c, q);
            }
            for (int c = 1; c <= 18; ++c) {
                const ld a1 = (*x1[b])(c, q), a2 = (*x2[b])(c, q);
                const ld pc = m * (k1 * a1 + k2 * a2) * 1e9L;
                ptot += pc;
                expect_rel(pc, s->p(b, c, q), 1e-13L, "p", b, c);
                // number-weighted mix of the two mode compositions
                expect_rel((k1 * a1 + k2 * a2) / (k1 * s1 + k2 * s2), s->xfracce(b, c, q), 1e-13L,
                           "xfracce", b, c);
            }
            expect_rel(ptot, s->ptot(b, q), 1e-13L, "ptot", b, q);
            expect_rel(ptot * kUgToKg / (k1 + k2), s->pmsd(b, q), 1e-13L, "pmsd", b, q);
        }
    }
}

TEST(InitDistr, BackgroundModesUseSinglePrecisionLog) {
    // Taking ln sigma of a background mode in double precision moves its
    // numbers far beyond rounding; make sure the reference above can tell.
    auto s = full_init();
    const auto m = modes_of(*s, 2)[1];
    const int q = 13;  // in the tail of the mode, where ls matters most
    const ld d = s->dsf(2, q), dr = s->drbin(2, q);
    const ld k1 = ref_mode(modes_of(*s, 2)[0].n, ls_of(modes_of(*s, 2)[0]), modes_of(*s, 2)[0].dg,
                           d, dr, true);
    const ld k2f = ref_mode(m.n, ls_of(m), m.dg, d, dr, true);
    const ld k2d = ref_mode(m.n, std::log(m.sigma), m.dg, d, dr, true);
    EXPECT_GT(std::fabs(k2f - k2d) / k2f, 1e-9L);
    expect_rel(k1 + k2f, s->u(2, q), 1e-13L, "u");
}

TEST(InitDistr, Thresholds) {
    auto s = full_init();
    const ld e = ref_dbf(1), f = ref_dbf(0);
    expect_rel(kPi / 6.0L * 1e9L * e * e * e * 1000.0L, s->tolp, 1e-14L, "tolp");
    expect_rel(kPi / 6.0L * f * f * f * 1000.0L, s->tol, 1e-14L, "tol");
    // tolp (ug) and tol (kg) belong to different boundaries
    EXPECT_GT(s->tolp * 1e-9, s->tol);
}

TEST(InitDistr, FirstModeFlagOnlyAffectsBox1) {
    auto both = full_init();
    auto s = make_state();
    inimfavp(*s);
    spacediscr(*s);
    s->nuclmode = 0;
    ininumdistr(*s);
    const auto m = modes_of(*s, 1)[1];
    for (int q = 1; q <= 15; ++q) {
        const ld k2 = ref_mode(m.n, ls_of(m), m.dg, s->dsf(1, q), s->drbin(1, q), true);
        expect_rel(k2, s->u(1, q), 1e-13L, "u", q);
        ld sx2 = 0;
        for (int c = 1; c <= 18; ++c) sx2 += s->x2(c, q);
        for (int c = 1; c <= 18; ++c)  // composition of the second mode alone
            expect_rel(s->x2(c, q) / sx2, s->xfracce(1, c, q), 1e-14L, "xfracce", q, c);
        for (int b : {2, 4}) {
            EXPECT_EQ(s->u(b, q), both->u(b, q));
            EXPECT_EQ(s->ptot(b, q), both->ptot(b, q));
        }
    }
}

TEST(InitDistr, NumberDensityFloorEmptiesFaintModes) {
    // Box 1 with a first mode far below one particle per cm^3 per metre of
    // diameter and no second mode: every bin is empty, fractions included.
    auto s = make_state();
    inimfavp(*s);
    spacediscr(*s);
    s->an0 = 1e-12;
    s->aitkenmode = 0;
    ininumdistr(*s);
    for (int q = 1; q <= 15; ++q) {
        EXPECT_EQ(s->u(1, q), 0.0) << q;
        EXPECT_EQ(s->ptot(1, q), 0.0) << q;
        for (int c = 1; c <= 18; ++c) {
            EXPECT_EQ(s->p(1, c, q), 0.0);
            EXPECT_EQ(s->xfracce(1, c, q), 0.0);
            EXPECT_EQ(s->xfracinit(1, c, q), 0.0);
        }
    }
}

TEST(InitDistr, BinsOfImplausiblyLightParticlesAreEmptied) {
    // Shrinking the mode compositions tenfold makes the mean particle of bin 1
    // lighter than the smallest kept mass (bin 1's particle is only ~4 times
    // the mass at the lower boundary of slot 0); bin 2 (~10 times) survives.
    auto s = make_state();
    inimfavp(*s);
    spacediscr(*s);
    for (int c = 1; c <= 18; ++c)
        for (int q = 1; q <= 15; ++q) {
            s->x1(c, q) *= 0.1;
            s->x2(c, q) *= 0.1;
        }
    ininumdistr(*s);
    EXPECT_EQ(s->u(1, 1), 0.0);
    EXPECT_EQ(s->ptot(1, 1), 0.0);
    EXPECT_EQ(s->initufp(1, 1), 0.0);
    for (int c = 1; c <= 18; ++c) {
        EXPECT_EQ(s->p(1, c, 1), 0.0);
        EXPECT_EQ(s->xfracce(1, c, 1), 0.0);
    }
    EXPECT_GT(s->u(1, 2), 0.0);
    EXPECT_GT(s->pmsd(1, 2), s->tol);
    // the composition of a kept bin is still normalised
    ld sum = 0;
    for (int c = 1; c <= 18; ++c) sum += s->xfracce(1, c, 2);
    EXPECT_NEAR(static_cast<double>(sum), 1.0, 1e-14);
}

// ---------------------------------------------------------------- emission

TEST(InitEmis, OnlyBox1Emits) {
    auto s = full_init();
    s->uemis.fill(7.0);
    s->hemis.fill(7.0);
    ininufpemis(*s);
    for (int b = 2; b <= 4; ++b)
        for (int q = 1; q <= 15; ++q) {
            EXPECT_EQ(s->uemis(b, q), 0.0);
            for (int c = 1; c <= 18; ++c) EXPECT_EQ(s->hemis(b, c, q), 0.0);
        }
    for (int q = 1; q <= 15; ++q) EXPECT_GT(s->uemis(1, q), 0.0);
}

TEST(InitEmis, NumberAndMassOfTheTwoModes) {
    auto s = full_init(3.0, 12.0);
    ininufpemis(*s);
    for (int q = 1; q <= 15; ++q) {
        const ld d = s->dsf(1, q), dr = s->drbin(1, q);
        const ld e1 = ref_mode(s->an0e, std::log(s->sigmage), s->dp1e, d, dr, false);
        const ld e2 = ref_mode(s->an02e, std::log(s->sigmag2e), s->dp2e, d, dr, false);
        expect_rel(e1 + e2, s->uemis(1, q) * 484.0, 1e-13L, "uemis", q);
        const ld m = kPi / 6.0L * d * d * d * 1000.0L;
        ld sx1 = 0, sx2 = 0, sh = 0;
        for (int c = 1; c <= 18; ++c) {
            sx1 += s->x1(c, q);
            sx2 += s->x2(c, q);
            sh += s->hemis(1, c, q);
            expect_rel(m * (e1 * s->x1(c, q) + e2 * s->x2(c, q)) * 1e9L / 484.0L, s->hemis(1, c, q),
                       1e-13L, "hemis", q, c);
        }
        expect_rel(m * (e1 * sx1 + e2 * sx2) * 1e9L / 484.0L, static_cast<double>(sh), 1e-13L,
                   "sum hemis", q);
    }
}

TEST(InitEmis, NoFloorInTheTailsAndRepeatable) {
    auto s = full_init();
    s->an0e = 1e-3;
    s->an02e = 1e-3;
    ininufpemis(*s);
    const auto first = s->hemis.v;
    const auto ufirst = s->uemis.v;
    for (int q = 1; q <= 15; ++q) {
        EXPECT_GT(s->uemis(1, q), 0.0) << q;
        EXPECT_LT(s->uemis(1, q), 1e-3) << q;
    }
    ininufpemis(*s);
    EXPECT_EQ(s->hemis.v, first);
    EXPECT_EQ(s->uemis.v, ufirst);
}
