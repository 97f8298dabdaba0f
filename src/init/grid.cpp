// Sectional size grid, geometric in particle volume: every bin spans the same
// volume ratio exp(spread*aa/15).  All four boxes carry the same grid.
#include <cmath>

#include "init/init.h"

namespace ufp {

namespace {
constexpr double d0 = 2.2500000085301508e-8;  // reference diameter, m (single precision)
}

void spacediscr(mod_phys& s) {
    s.spread = 5.0;
    s.aa = 2.7699999809265137;  // 2.77 (single precision)
    s.dsr = (3.0 * s.spread) / 15.0;

    for (int b = 1; b <= nbox; ++b) {
        for (int j = -1; j <= 17; ++j) {
            // ln of the boundary volume relative to the volume at d0
            const double x = s.spread * ((static_cast<double>(j) * s.aa) / 15.0 - 1.0);
            s.dbf(b, j) = std::exp(x / 3.0) * d0;
        }
    }
    for (int b = 1; b <= nbox; ++b) {
        for (int j = -1; j <= 16; ++j) {
            s.dsf(b, j) = std::sqrt(s.dbf(b, j + 1) * s.dbf(b, j));
            s.drbin(b, j) = s.dbf(b, j + 1) - s.dbf(b, j);
        }
    }
    for (int b = 1; b <= nbox; ++b) s.dsf(b, 17) = 0.0;
    for (int b = 1; b <= nbox; ++b)
        for (int j = 1; j <= nbin; ++j) s.dsd(b, j) = s.dsf(b, j);
    for (int b = 1; b <= nbox; ++b)
        for (int j = 1; j <= nbin; ++j) s.bw(b, j) = std::log10(s.dbf(b, j + 1) / s.dbf(b, j));
}

}  // namespace ufp
