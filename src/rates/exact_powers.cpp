// x^0.3333333333333333 four values at a time (see exact_powers.h).
#include "rates/exact_powers.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

// The vector helpers are all inlined; GCC's note that the calling convention
// of vector values differs with and without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace ufp {

namespace {

using v4 = double __attribute__((vector_size(32)));
using v4u = std::uint64_t __attribute__((vector_size(32)));
using v4i = std::int64_t __attribute__((vector_size(32)));

constexpr double third = 0.3333333333333333;

// The powers of the nb blocks of four in xv into y (nb <= max_blocks).  Each
// block is a long chain of dependent operations, so every stage runs over
// all blocks before the next.  Lanes whose rounding is not clear are left to
// std::pow.
constexpr int max_blocks = 8;
[[gnu::always_inline]] inline void pow_third_blocks(const v4* xv, double* y, int nb) {
    using namespace powers_detail;
    v4 z[max_blocks], r0[max_blocks], dy[max_blocks];
    // z ≈ x^(-1/3): a first guess from the exponent bits (a few per cent),
    // then Newton's iteration z ← z·(4 - x·z³)/3, which needs no division.
    for (int b = 0; b < nb; ++b) z[b] = std::bit_cast<v4>(0x5540000000000000ull - std::bit_cast<v4u>(xv[b]) / 3);
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < nb; ++b) z[b] = z[b] * (4.0 - xv[b] * (z[b] * (z[b] * z[b]))) * third;
    // y ≈ cbrt(x) to a few ulp; one more Newton step in extended precision:
    // cbrt(x) = y + (x - y³)/(3y²), with 1/(3y²) ≈ z²/3.
    for (int b = 0; b < nb; ++b) {
        r0[b] = xv[b] * (z[b] * z[b]);
        v4 q, c;
        cube(r0[b], q, c);
        const v4 res = (xv[b] - q) - c;  // x - q is exact: q is within a few ulp of x
        dy[b] = res * (z[b] * z[b]) * third;
    }
    for (int b = 0; b < nb; ++b) {
        const v4u xb = std::bit_cast<v4u>(xv[b]);
        // ln x from the exponent and the mantissa, m - 1 standing for
        // log2(m): off by at most 0.06, which moves the result by 0.01 ulp
        // at most (so 0.44 ulp is kept below for the rounding).
        const v4 m = std::bit_cast<v4>((xb & 0x000fffffffffffffull) | 0x3ff0000000000000ull);
        const v4 e = __builtin_convertvector(std::bit_cast<v4i>(xb) >> 52 & 0x7ff, v4);
        const v4 lnx = ((e - 1023.0) + (m - 1.0)) * 0.6931471805599453;
        constexpr double delta = 0x1p-54 / 3.0;
        const v4 lo = dy[b] - r0[b] * (delta * lnx);
        // Round r0 + lo once; keep it if it lies clear of the midway points.
        const v4 r = r0[b] + lo;
        const v4 w = (r0[b] - r) + lo;
        const v4u rb = std::bit_cast<v4u>(r);
        const v4 ulp = std::bit_cast<v4>(rb & 0x7ff0000000000000ull) * 0x1p-52;
        const v4 aw = w < 0.0 ? -w : w;
        const v4 ady = dy[b] < 0.0 ? -dy[b] : dy[b];
        const auto ok = (xv[b] >= 0x1p-900) & (xv[b] <= 0x1p900) & (ady <= 0x1p-40 * r0[b]) &
                        ((rb & 0x000fffffffffffffull) != 0) & (aw <= 0.44 * ulp);
        const v4 out = ok ? r : v4{};  // 0 marks a lane for std::pow
        std::memcpy(y + 4 * b, &out, sizeof out);
    }
}

}  // namespace

__attribute__((target_clones("avx2", "default")))
void pow_third_many(const double* x, double* y, int n) {
    for (int i = 0; i < n; i += 4 * max_blocks) {
        const int m = n - i < 4 * max_blocks ? n - i : 4 * max_blocks;
        v4 xv[max_blocks];
        double yv[4 * max_blocks];
        const int nb = (m + 3) / 4;
        for (int b = 0; b < nb; ++b) xv[b] = v4{1.0, 1.0, 1.0, 1.0};
        std::memcpy(xv, x + i, m * sizeof(double));
        pow_third_blocks(xv, yv, nb);
        for (int l = 0; l < m; ++l)
            y[i + l] = yv[l] != 0.0 ? yv[l] : std::pow(x[i + l], third);
    }
}

}  // namespace ufp
