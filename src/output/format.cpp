// Field formats of the output records.
//
// Both fields are built from the decimal digits that snprintf produces for the
// exact binary value, so the rounding is exact (round to nearest, ties to
// even, as Fortran's E edit descriptor, whose layout these records follow)
// and a carry into the next decade (0.99996 -> 0.1000E+01) is already
// folded into the exponent.  The digits and the exponent are then re-laid out;
// nothing depends on the locale's decimal point.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "output/output.h"

namespace ufp {
namespace {

std::string right_justify(std::string s, std::size_t width) {
    if (s.size() < width) s.insert(0, width - s.size(), ' ');
    return s;
}

std::string nonfinite_field(double v, std::size_t width) {
    if (std::isnan(v)) return right_justify("NaN", width);
    return right_justify(v > 0 ? "Infinity" : "-Infinity", width);
}

// Significant digits and decimal exponent of |v| (finite, non-zero) rounded
// to `ndigits` digits: |v| ~ d1.d2d3... x 10^exp10.
struct decimal_digits {
    std::string digits;
    int exp10 = 0;
};

decimal_digits round_to_digits(double a, int ndigits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", ndigits - 1, a);
    decimal_digits r;
    const char* c = buf;
    for (; *c != '\0' && *c != 'e' && *c != 'E'; ++c)
        if (*c >= '0' && *c <= '9') r.digits.push_back(*c);
    if (*c != '\0') r.exp10 = static_cast<int>(std::strtol(c + 1, nullptr, 10));
    return r;
}

}  // namespace

std::string format_e13(double v) {
    if (!std::isfinite(v)) return nonfinite_field(v, 13);
    std::string s = std::signbit(v) ? "-" : "";
    const double a = std::fabs(v);
    if (a == 0.0) return right_justify(s + "0.0000E+00", 13);

    // d.ddd x 10^x is 0.dddd x 10^(x+1).
    const decimal_digits d = round_to_digits(a, 4);
    const int e = d.exp10 + 1;
    char ex[16];
    if (e >= -99 && e <= 99)
        std::snprintf(ex, sizeof ex, "E%c%02d", e < 0 ? '-' : '+', e < 0 ? -e : e);
    else  // three exponent digits take the place of the letter
        std::snprintf(ex, sizeof ex, "%c%03d", e < 0 ? '-' : '+', e < 0 ? -e : e);
    s += "0.";
    s += d.digits;
    s += ex;
    return right_justify(s, 13);
}

std::string format_full(double v) {
    if (!std::isfinite(v)) return nonfinite_field(v, 25);
    // 17 significant digits identify every double uniquely.
    const decimal_digits d = round_to_digits(std::fabs(v), 17);
    const int e = d.exp10;
    char ex[16];
    std::snprintf(ex, sizeof ex, "E%c%03d", e < 0 ? '-' : '+', e < 0 ? -e : e);
    std::string s = std::signbit(v) ? "-" : "";
    s += d.digits[0];
    s += '.';
    s.append(d.digits, 1, std::string::npos);
    s += ex;
    return right_justify(s, 25);
}

}  // namespace ufp
