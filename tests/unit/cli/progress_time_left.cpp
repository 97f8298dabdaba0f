// The time left that the progress line shows, on model runs whose sub-steps
// per outer step are known: its cost is the sub-steps still to come at a
// steady sub-step rate.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cli/progress_line.h"

using namespace ufp;

namespace {

// A run of `steps` outer steps whose step k takes substeps(k) sub-steps at
// `rate` sub-steps per second, looked at after `at` steps, with the last
// quarter of that time as the recent window.
struct seen {
    double estimate, truth, elapsed;
};

template <class F>
seen look(F substeps, std::int64_t steps, std::int64_t at, double rate) {
    std::vector<double> t(steps + 1, 0.0);
    std::vector<std::int64_t> n(steps + 1, 0);
    for (std::int64_t k = 1; k <= steps; ++k) {
        n[k] = n[k - 1] + substeps(k);
        t[k] = static_cast<double>(n[k]) / rate;
    }
    std::int64_t from = at;
    while (from > 0 && t[from - 1] >= 0.75 * t[at]) --from;
    return {progress_seconds_left(t[at], n[at], at, steps, n[at] - n[from], at - from),
            t[steps] - t[at], t[at]};
}

}  // namespace

TEST(ProgressTimeLeft, SteadyStepsAreForeseenExactly) {
    const auto [estimate, truth, elapsed] = look([](std::int64_t) { return 5000; }, 120, 30, 4e5);
    EXPECT_NEAR(estimate, truth, 1e-9 * truth);
}

// The default run: the sub-steps of an outer step grow about threefold from
// the first to the last steps (7,000 to 20,000) as the smallest particles
// shrink.  The share of outer steps done promises far too little; the
// latest steps' sub-steps at the run's sub-step rate come closer, and no
// estimate from the past promises more than the truth.
TEST(ProgressTimeLeft, GrowingStepsAreNotUnderestimatedByTheFirstSteps) {
    const auto substeps = [](std::int64_t k) { return 7000 + 110 * k; };
    for (const std::int64_t at : {20, 40, 60, 90}) {
        SCOPED_TRACE(at);
        const auto [estimate, truth, elapsed] = look(substeps, 120, at, 5e5);
        const double by_steps = elapsed / static_cast<double>(at) * static_cast<double>(120 - at);
        EXPECT_LT(by_steps, 0.65 * truth);
        EXPECT_GT(estimate, by_steps + 0.05 * truth);
        EXPECT_LE(estimate, truth);
    }
}

TEST(ProgressTimeLeft, EdgesOfTheRun) {
    EXPECT_EQ(progress_seconds_left(0.0, 0, 0, 120, 0, 0), -1);  // nothing measured yet
    EXPECT_EQ(progress_seconds_left(3.0, 1000, 120, 120, 10, 1), 0);
    // No sub-steps (condensation off): by the share of outer steps.
    EXPECT_DOUBLE_EQ(progress_seconds_left(2.0, 0, 40, 120, 0, 10), 4.0);
}
