// The convergence check shared by the implicit integrators' tests: bin
// masses against the explicit scheme, and against a much tighter run of the
// same integrator as the tolerance tightens.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>

#include "state/mod_phys.h"

namespace ufp::test {

// Largest relative difference of the bin masses of boxes 1 and 2.
inline double bin_mass_error(const mod_phys& a, const mod_phys& ref) {
    double e = 0.0;
    for (int box = 1; box <= 2; ++box)
        for (int j = 1; j <= nbin; ++j)
            if (ref.ptot(box, j) > 0.0)
                e = std::max(e, std::fabs(a.ptot(box, j) - ref.ptot(box, j)) / ref.ptot(box, j));
    return e;
}

// Runs at each tolerance of `tols`: within 1e-4 of the explicit run `ref`
// at the tolerance `ref_tol` (which must be one of `tols`), and the error
// against the run at 1e-8 falling from one tolerance to the next (and, with
// `self_factor` > 0, below self_factor times the tolerance).
inline void expect_convergence(const mod_phys& ref,
                               const std::function<std::unique_ptr<mod_phys>(double)>& run,
                               std::initializer_list<double> tols, double ref_tol,
                               double self_factor = 0.0) {
    const auto tight = run(1e-8);
    double last = 1.0;
    int against_ref = 0;
    for (const double tol : tols) {
        const auto s = run(tol);
        const double e = bin_mass_error(*s, ref), self = bin_mass_error(*s, *tight);
        std::printf("itol %g: bin-mass error %.3g against the explicit, %.3g against itol 1e-8; "
                    "%ld steps (explicit %ld)\n",
                    tol, e, self, static_cast<long>(s->substeps_main),
                    static_cast<long>(ref.substeps_main));
        if (tol == ref_tol) {
            EXPECT_LT(e, 1e-4) << "itol " << tol;
            ++against_ref;
        }
        EXPECT_LT(self, last) << "itol " << tol;
        if (self_factor > 0.0) {
            EXPECT_LT(self, self_factor * tol) << "itol " << tol;
        }
        last = self;
    }
    EXPECT_EQ(against_ref, 1) << "the tolerance " << ref_tol << " compared with the explicit run";
}

}  // namespace ufp::test
