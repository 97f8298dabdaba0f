// exp of many values at once, bit for bit what std::exp returns for each.
#pragma once

namespace ufp {

// y[i] = std::exp(x[i]) for i < n, bit for bit.  x and y must not overlap.
void exp_many(const double* x, double* y, int n);

// Whether exp_many uses its four-lane path in this process (it does where
// the CPU has AVX2 and FMA and the path agrees with the C library's exp on a
// start-up sample); otherwise it calls std::exp value by value.
bool exp_many_vectorised();

}  // namespace ufp
