// Two powers of the model, bit for bit what std::pow returns, without the
// general power routine: the cube of a diameter (for a particle mass) and
// x^0.3333333333333333 (a diameter from a particle volume).
//
// Each power is first found to far more than double precision as an
// unevaluated sum hi + lo (error-free products by Dekker's splitting, so no
// fused multiply-add is needed) and rounded once.  The C library's pow is
// within 0.54 ulp of the true power (0.51 observed), so when the true power
// lies within 0.46 ulp of the rounded value r, any other double is more than
// 0.54 ulp away and pow must return r too.  The checks below keep 0.45 ulp
// with the error of the estimate included.  Otherwise (about one argument in
// ten, arguments outside the safe range, and results at a power of two,
// where the spacing of doubles changes) std::pow itself decides.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace ufp {

namespace powers_detail {

// a·b = p + e exactly (no overflow or underflow in the ranges used).  V is
// double or a vector of doubles.
template <class V>
inline void two_product(const V& a, const V& b, V& p, V& e) {
    constexpr double split = 134217729.0;  // 2^27 + 1
    p = a * b;
    const V ca = split * a, cb = split * b;
    const V ah = ca - (ca - a), al = a - ah;
    const V bh = cb - (cb - b), bl = b - bh;
    e = al * bl - (((p - ah * bh) - al * bh) - ah * bl);
}

inline std::uint64_t bits(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline double from_bits(std::uint64_t u) {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// y³ = q + c, c to about 2^-104 of y³.
template <class V>
inline void cube(const V& y, V& q, V& c) {
    V p, e, f;
    two_product(y, y, p, e);  // y² = p + e
    two_product(p, y, q, f);  // p·y = q + f
    c = f + e * y;
}

// hi + lo rounded to the nearest double, if that rounding is safely clear
// of the midway points (at most `margin` ulp from hi + lo) and the result is
// not a power of two; otherwise 0 (never a valid result here).
inline double round_if_clear(double hi, double lo, double margin) {
    const double r = hi + lo;
    const double w = (hi - r) + lo;  // hi + lo - r
    const std::uint64_t rb = bits(r);
    const double ulp = from_bits(rb & 0x7ff0000000000000ull) * 0x1p-52;
    if ((rb & 0x000fffffffffffffull) == 0 || !(std::fabs(w) <= margin * ulp)) return 0.0;
    return r;
}

}  // namespace powers_detail

// std::pow(d, 3.0).
inline double pow_cube(double d) {
    using namespace powers_detail;
    // 2^-300 <= d <= 2^300: every partial product and error term stays normal.
    if (!(d >= 0x1p-300 && d <= 0x1p300)) return std::pow(d, 3.0);
    double q, c;
    cube(d, q, c);
    const double r = round_if_clear(q, c, 0.45);
    return r != 0.0 ? r : std::pow(d, 3.0);
}

// y[i] = std::pow(x[i], 0.3333333333333333) for i < n, four at a time.  The
// exponent is 1/3 - δ with δ = 2^-54/3, so the power is cbrt(x)·(1 - δ·ln x)
// to about 1e-30.
void pow_third_many(const double* x, double* y, int n);

}  // namespace ufp
