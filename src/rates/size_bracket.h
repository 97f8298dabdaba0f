// The two bins whose particle sizes bracket a particle of another size.
//
// A sectional distribution keeps, per bin, a number and a mass; its bins
// stand for particles of one size each, the mass of one particle υ_k.  A
// particle of mass V that is not one of these sizes (made by coagulation,
// or brought in by air from a box whose bins have other sizes) is shared
// between the two bins whose sizes bracket it, υ_lo <= V < υ_up, with the
// number share g = (υ_up − V)/(υ_up − υ_lo) in the lower bin and 1 − g in
// the upper one.  That keeps the particle, g + (1 − g) = 1, and its mass,
// g·υ_lo + (1 − g)·υ_up = V: the mass share of the lower bin is
// f = g·υ_lo/V (Jacobson, Fundamentals of Atmospheric Modeling, 2nd ed.,
// 2005, section 15.2, the volume-conserving sectional distribution).  A
// particle at or past the largest size, or below the smallest, goes to that
// end bin whole, with all its mass.
#pragma once

#include <algorithm>

#include "state/constants/geometry.h"

namespace ufp {

// The bins 1..nbin in ascending particle mass (equal masses in index order).
struct size_order {
    double size[nbin + 1] = {};  // mass of one particle of each bin
    int order[nbin] = {};        // bin numbers, smallest particles first

    explicit size_order(const double (&unit_mass)[nbin + 1]) {
        for (int j = 1; j <= nbin; ++j) size[j] = unit_mass[j];
        for (int r = 0; r < nbin; ++r) order[r] = r + 1;
        std::stable_sort(order, order + nbin, [&](int x, int y) { return size[x] < size[y]; });
    }
};

// Where a particle of mass V goes: the number share g to bin lo and the
// rest to bin up; up = 0 when it goes whole to the end bin lo.
struct size_bracket {
    int lo = 0, up = 0;
    double g = 1.0;
};

inline size_bracket bracket_of(const size_order& b, double V) {
    // Highest sorted place whose particle mass is at most V.
    int r = nbin - 1;
    while (r > 0 && b.size[b.order[r]] > V) --r;
    // At or past the heaviest bin, or below the lightest: all to that bin.
    if (r == nbin - 1 || b.size[b.order[r]] > V) return {b.order[r], 0, 1.0};
    const int lo = b.order[r], up = b.order[r + 1];
    const double vlo = b.size[lo], vup = b.size[up];
    return {lo, up, (vup - V) / (vup - vlo)};
}

}  // namespace ufp
