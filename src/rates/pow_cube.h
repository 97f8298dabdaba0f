// The cube of a diameter as the power std::pow(d, 3.0), bit for bit, without
// the general power routine.
//
// d³ is formed exactly as an unevaluated sum q + c (error-free products,
// Dekker's splitting, so no fused multiply-add is needed) and rounded once.
// That rounded value is the nearest double to d³; the C library's pow is
// within 0.54 ulp of the true power, so when d³ lies within 0.4 ulp of its
// nearest double, pow must return that double too.  Otherwise (and for
// arguments outside the safe range, or a result at a power of two, where the
// spacing of doubles changes) std::pow itself decides.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace ufp {

namespace cube_detail {

// a·b = p + e exactly (no overflow or underflow in the range used).
inline void two_product(double a, double b, double& p, double& e) {
    constexpr double split = 134217729.0;  // 2^27 + 1
    p = a * b;
    const double ca = split * a, cb = split * b;
    const double ah = ca - (ca - a), al = a - ah;
    const double bh = cb - (cb - b), bl = b - bh;
    e = al * bl - (((p - ah * bh) - al * bh) - ah * bl);
}

inline std::uint64_t bits(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

}  // namespace cube_detail

inline double pow_cube(double d) {
    using namespace cube_detail;
    // 2^-300 <= d <= 2^300: every partial product and error term stays normal.
    if (!(d >= 0x1p-300 && d <= 0x1p300)) return std::pow(d, 3.0);
    double p, e, q, f;
    two_product(d, d, p, e);  // d² = p + e
    two_product(p, d, q, f);  // p·d = q + f
    const double c = f + e * d;  // d³ = q + c, up to ~2^-104 relative
    const double r = q + c;
    const double w = (q - r) + c;  // d³ - r
    const std::uint64_t rb = bits(r);
    double ulp;
    const std::uint64_t eb = rb & 0x7ff0000000000000ull;
    std::memcpy(&ulp, &eb, sizeof ulp);
    ulp *= 0x1p-52;
    if ((rb & 0x000fffffffffffffull) == 0 || !(std::fabs(w) <= 0.4 * ulp)) return std::pow(d, 3.0);
    return r;
}

}  // namespace ufp
