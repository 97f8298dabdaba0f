// The cube of a diameter must be exactly std::pow(d, 3.0).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "rates/exact_powers.h"

using namespace ufp;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(PowCube, SameBitsAsStdPowForRandomDiameters) {
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> decade(-12.0, -4.0);  // particle diameters, m
    std::uniform_real_distribution<double> wide(-95.0, 95.0);    // the whole safe range
    for (int i = 0; i < 2000000; ++i) {
        const double d = std::pow(10.0, i % 4 ? decade(gen) : wide(gen));
        ASSERT_TRUE(same_bits(pow_cube(d), std::pow(d, 3.0))) << "d = " << d;
    }
}

// Outside the range the product method covers, and where the spacing of
// doubles changes (results at powers of two), the library decides.
TEST(PowCube, SameBitsAtTheEdges) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double d : {0.0, -0.0, -1e-9, 0x1p-1074, 0x1p-300, std::nextafter(0x1p-300, 0.0),
                     0x1p300, std::nextafter(0x1p300, inf), 1e300, 1.0, 2.0, 0.5, 0x1p-30,
                     std::nextafter(1.0, 0.0), std::nextafter(1.0, 2.0), 1.2599210498948732,
                     inf, -inf, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_TRUE(same_bits(pow_cube(d), std::pow(d, 3.0))) << "d = " << d;
}

// Cubes that are exact doubles come out exact.
TEST(PowCube, ExactCubes) {
    for (double d : {3.0, 1.5, 0.125, 1001.0, 3.0 * 0x1p-40})
        EXPECT_EQ(pow_cube(d), d * d * d) << "d = " << d;
}

}  // namespace
