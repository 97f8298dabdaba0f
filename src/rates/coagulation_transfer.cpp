// Semi-implicit, volume-conserving coagulation between size bins (the
// scheme of Jacobson, Turco, Jensen and Toon, Atmos. Environ. 28, 1327-1338,
// 1994; Jacobson, Fundamentals of Atmospheric Modeling, 2nd ed., 2005, section
// 15.2), on the bins' current particle masses instead of a fixed grid.  With the unit masses v sorted ascending, the pair (i, j) makes a
// particle of mass V = v_i + v_j; with v_lo <= V < v_up the neighbouring
// sorted unit masses, the share of V that goes to the lower bin is
//     f = ((v_up - V) / (v_up - v_lo)) * v_lo / V,
// the rest to the upper one: f·V/v_lo + (1-f)·V/v_up = 1 particle and
// f·V + (1-f)·V = V.  Then for each bin k in ascending order and component c
//     m_k' = (m_k + dt Σ_i m_i' A(i,k)) / (1 + dt L_k),
//     A(i,k) = Σ_j f(i,j->k) K(i,j) n_j,   L_k = Σ_j (1 - f(k,j->k)) K(k,j) n_j,
// where i runs over the bins lighter than k (only they can produce in k).
#include "rates/coagulation_transfer.h"

#include "rates/size_bracket.h"

namespace ufp {

void coagulate(const coag_kernel_t& K, double dt, coag_bins& b) {
    // Bins in ascending unit mass; equal ones keep their index order.
    const size_order sorted(b.unit_mass);
    const int* order = sorted.order;

    // A(i, k): rate at which the mass of bin i moves to bin k (per second, per
    // unit mass of i), including k = i for the share that stays.
    double A[nbin + 1][nbin + 1] = {};
    for (int i = 1; i <= nbin; ++i)
        for (int j = 1; j <= nbin; ++j) {
            const double rate = K(i, j) * b.number[j];
            if (rate == 0.0) continue;
            const double V = b.unit_mass[i] + b.unit_mass[j];
            const size_bracket k = bracket_of(sorted, V);
            if (k.up == 0) {
                // Past the heaviest bin (or, which cannot happen with
                // positive masses, below the lightest): all to that bin.
                A[i][k.lo] += rate;
                continue;
            }
            // The share of the mass, f = g·v_lo/V.
            const double f = k.g * b.unit_mass[k.lo] / V;
            A[i][k.lo] += f * rate;
            A[i][k.up] += (1.0 - f) * rate;
        }
    double L[nbin + 1];
    for (int k = 1; k <= nbin; ++k) {
        L[k] = 0.0;
        for (int m = 1; m <= nbin; ++m)
            if (m != k) L[k] += A[k][m];
    }

    for (int c = 1; c <= ncomp; ++c) {
        double* m = b.mass[c];
        for (int r = 0; r < nbin; ++r) {
            const int k = order[r];
            double prod = 0.0;
            for (int q = 0; q < r; ++q) prod += m[order[q]] * A[order[q]][k];
            m[k] = (m[k] + dt * prod) / (1.0 + dt * L[k]);
        }
    }
    for (int k = 1; k <= nbin; ++k) {
        double tot = 0.0;
        for (int c = 1; c <= ncomp; ++c) tot += b.mass[c][k];
        b.number[k] = tot / b.unit_mass[k];
    }
}

}  // namespace ufp
