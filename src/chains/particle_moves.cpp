/*
 * Changes one bin's number and component masses in place, and books what it takes away in the
 * run's budget. Removal leaves the bin's total, composition and diameter as they were, so
 * refresh_bin must follow it before those are read again.
 */
#include "chains/particle_moves.h"

#include <cmath>

#include "state/bin_relations.h"

namespace ufp {

double remove_particles(mod_phys& s, int box, int j, double lost, mass_term mt, number_term nt) {
    const double u = s.u(box, j);
    // Written as negated comparisons so that a NaN also returns 0; an empty bin must stop here,
    // since u divides below.
    if (!(lost > 0) || !(u > 0)) return 0.0;
    if (lost > u) lost = u;
    const double keep = (u - lost) / u;
    for (int c = 1; c <= ncomp; ++c) {
        const double before = s.p(box, c, j);
        const double after = before * keep;
        s.budget.mass(mt, box, c) += before - after;
        s.p(box, c, j) = after;
    }
    s.u(box, j) = u - lost;
    s.budget.number(nt, box) += lost;
    return lost;
}

bin_masses reservoir_unit_masses(const mod_phys& s, int box, int j) {
    bin_masses m;
    const double one = fixed_mass(s, box, j, 1.0);
    for (int c = 1; c <= ncomp; ++c) m.p[c] = one * s.xfracinit(box, c, j);
    return m;
}

void refresh_bin(mod_phys& s, int box, int j) {
    s.ptot(box, j) = sum_components(s, box, j);
    // Needs the total summed just above.
    if (s.ptot(box, j) == 0.0 && s.u(box, j) > 0) {
        s.budget.number(n_cleared, box) += s.u(box, j);
        s.u(box, j) = 0.0;
    }
    if (s.u(box, j) > 0 && s.ptot(box, j) > 0)
        s.dsd(box, j) = diameter_from_mass(s, j, s.ptot(box, j), s.u(box, j));
    else
        s.dsd(box, j) = s.dsf(box, j);
    composition_from_mass(s, box, j);
}

}  // namespace ufp
