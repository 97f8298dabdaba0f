// The reported quantities of a size distribution against analytic lognormal
// integrals and hand values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "derived/derived_quantities.h"

namespace {

constexpr double pi = 3.141592653589793;

// A lognormal mode of total N0, median Dg (nm) and geometric width sg on a
// fine geometric grid from 0.01 nm to 100 um: each bin's number is the
// mode's integral over the bin, its diameter the bin's geometric centre.
struct fine_grid {
    std::vector<double> number, diameter, lower, upper;
};

double lognormal_below(double n0, double dg, double sg, double x) {
    return n0 * 0.5 * std::erfc(-std::log(x / dg) / (std::sqrt(2.0) * std::log(sg)));
}

fine_grid lognormal_grid(double n0, double dg, double sg, int bins) {
    fine_grid g;
    const double lo = std::log(0.01), hi = std::log(1e5);
    for (int j = 0; j < bins; ++j) {
        const double a = std::exp(lo + (hi - lo) * j / bins);
        const double b = std::exp(lo + (hi - lo) * (j + 1) / bins);
        g.lower.push_back(a);
        g.upper.push_back(b);
        g.diameter.push_back(std::sqrt(a * b));
        g.number.push_back(lognormal_below(n0, dg, sg, b) - lognormal_below(n0, dg, sg, a));
    }
    return g;
}

struct mode_case {
    double n0, dg, sg;
};

class LognormalMode : public testing::TestWithParam<mode_case> {};

TEST_P(LognormalMode, CountsMomentsAndWidthMatchTheIntegrals) {
    const auto [n0, dg, sg] = GetParam();
    const fine_grid g = lognormal_grid(n0, dg, sg, 4000);
    const auto q = ufp::size_quantities_of(g.number.data(), g.diameter.data(), g.lower.data(),
                                           g.upper.data(), g.number.size());
    const double s2 = std::log(sg) * std::log(sg);
    const double tol = 1e-5 * n0;
    EXPECT_NEAR(q.total_number, n0, tol);
    EXPECT_NEAR(q.below_10nm, lognormal_below(n0, dg, sg, 10), tol);
    EXPECT_NEAR(q.above_10nm, n0 - lognormal_below(n0, dg, sg, 10), tol);
    EXPECT_NEAR(q.above_23nm, n0 - lognormal_below(n0, dg, sg, 23), tol);
    EXPECT_NEAR(q.from_10_to_100nm,
                lognormal_below(n0, dg, sg, 100) - lognormal_below(n0, dg, sg, 10), tol);
    EXPECT_NEAR(q.above_100nm, n0 - lognormal_below(n0, dg, sg, 100), tol);
    // The moments of a lognormal: <D^k> = Dg^k exp(k^2 ln^2 sg / 2).
    EXPECT_NEAR(q.mean_diameter / (dg * std::exp(s2 / 2)), 1.0, 1e-5);
    EXPECT_NEAR(q.geometric_mean_diameter / dg, 1.0, 1e-6);
    EXPECT_NEAR(q.geometric_width / sg, 1.0, 1e-5);
    EXPECT_NEAR(q.surface / (pi * n0 * dg * dg * std::exp(2 * s2) * 1e-6), 1.0, 1e-5);
    EXPECT_NEAR(q.volume / (pi / 6 * n0 * dg * dg * dg * std::exp(4.5 * s2) * 1e-9), 1.0, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Modes, LognormalMode,
                         testing::Values(mode_case{1e4, 8.0, 1.5}, mode_case{2.5e5, 30.0, 1.8},
                                         mode_case{300.0, 120.0, 1.35}, mode_case{1e5, 23.0, 2.2}),
                         [](const testing::TestParamInfo<mode_case>& m) {
                             return "Dg" + std::to_string(static_cast<int>(m.param.dg)) + "nm";
                         });

TEST(ThresholdCounts, ShareABinByLogDiameterBetweenItsEdges) {
    // One bin from 5 to 20 nm: 10 nm lies half way in log D.
    const std::vector<double> n{100, 40, 7}, d{10, 50, 60}, lo{5, 20, 60}, hi{20, 200, 60};
    EXPECT_DOUBLE_EQ(ufp::number_below(n.data(), d.data(), lo.data(), hi.data(), 1, 10.0), 50.0);
    // The bin of no width counts whole by its diameter; below 59 nm: the
    // first bin whole, a share of the second in log D (20..200), none of the
    // third; below 61 nm the third as well.
    EXPECT_DOUBLE_EQ(ufp::number_below(n.data(), d.data(), lo.data(), hi.data(), 3, 59.0),
                     100.0 + 40.0 * (std::log10(59.0) - std::log10(20.0)) /
                                 (std::log10(200.0) - std::log10(20.0)));
    EXPECT_DOUBLE_EQ(ufp::number_below(n.data(), d.data(), lo.data(), hi.data(), 3, 61.0),
                     100.0 +
                         40.0 * (std::log10(61.0) - std::log10(20.0)) /
                             (std::log10(200.0) - std::log10(20.0)) +
                         7.0);
}

TEST(ThresholdCounts, FollowABinThatGrowsThroughTheCut) {
    // A bin growing from 7 to 14 nm: its count below 10 nm falls steadily,
    // not in one step when its diameter passes 10 nm; empty bins hold nothing.
    const double nan = std::nan("");
    double last = 1e300;
    for (double d = 7.0; d <= 14.0; d += 0.5) {
        const std::vector<double> n{1000, 0}, dd{d, nan}, lo{d / 1.5, nan}, hi{d * 1.5, nan};
        const double below = ufp::number_below(n.data(), dd.data(), lo.data(), hi.data(), 2, 10.0);
        EXPECT_LT(below, last) << d;
        EXPECT_GT(below, 0.0) << d;
        last = below;
    }
}

TEST(EmptyDistribution, CountsZeroAndDiametersUndefined) {
    const std::vector<double> n{0, 0}, d{5, 9}, lo{4, 7}, hi{7, 11};
    const auto q = ufp::size_quantities_of(n.data(), d.data(), lo.data(), hi.data(), 2);
    EXPECT_EQ(q.total_number, 0.0);
    EXPECT_EQ(q.below_10nm, 0.0);
    EXPECT_TRUE(std::isnan(q.mean_diameter));
    EXPECT_TRUE(std::isnan(q.geometric_width));
}

TEST(VolatilityClasses, DecadesCentredOnIntegersTheSameForEveryRun) {
    const std::vector<double> cstar{0.0, 0.02, 0.05, 0.3, 3e3, 0.31622, 1e-14, 1e12};
    const auto v = ufp::volatility_classes_of(cstar.data(), cstar.size());
    ASSERT_EQ(v.centres.size(), 21u);
    EXPECT_EQ(v.centres.front(), -10.0);
    EXPECT_EQ(v.centres.back(), 10.0);
    // log10 C*: -1.7 -> -2, -1.3 -> -1, -0.52 -> -1, 3.48 -> 3, -0.50001 -> -1;
    // beyond the classes: the end classes.
    EXPECT_EQ(v.of, (std::vector<int>{-1, 8, 9, 9, 13, 9, 0, 20}));
}

TEST(MassQuantities, PM01SharesTheBinsMassLikeItsNumberAndClassesSumToTheTotal) {
    // Two bins, three components (non-volatile, C* 1e-2 and 10 ug m-3).
    const std::vector<double> n{100, 10}, d{50, 150}, lo{30, 100}, hi{100, 300};
    const std::vector<double> mass{1, 2, 3, 4, 5, 6}, gas{0, 0.5, 7};
    const std::vector<double> cstar{0, 1e-2, 10};
    const auto v = ufp::volatility_classes_of(cstar.data(), cstar.size());
    const auto q = ufp::mass_quantities_of(n.data(), d.data(), lo.data(), hi.data(), 2, mass.data(),
                                           gas.data(), 3, v);
    EXPECT_EQ(q.particle_mass, 21.0);
    EXPECT_EQ(q.pm01, 6.0);  // the first bin lies below 100 nm, the second above
    EXPECT_EQ(q.gas_mass, 7.5);
    EXPECT_EQ(q.nonvolatile_mass, 5.0);
    ASSERT_EQ(q.particle_by_class.size(), 21u);
    std::vector<double> particle(21, 0.0), gas_classes(21, 0.0);
    particle[8] = 7;   // log10 C* -2
    particle[11] = 9;  // log10 C* 1
    gas_classes[8] = 0.5;
    gas_classes[11] = 7;
    EXPECT_EQ(q.particle_by_class, particle);
    EXPECT_EQ(q.gas_by_class, gas_classes);
}

}  // namespace
