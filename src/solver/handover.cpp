// The hand-over of box 2 to box 3 at the hand-over step: the second stage
// starts from the street canyon's air as it is then.
#include "chains/budget.h"
#include "solver/solver.h"
#include "state/bin_relations.h"

namespace ufp {

void handover_box3(mod_phys& s) {
    // Box 3's particles and gas are replaced by box 2's.  The established
    // chain books the replacement as an exchange (and repeats it); otherwise
    // it is its own term, what box 3 received less what it held.
    const bool legacy = s.legacy_chain == 1;
    if (legacy)
        book_state(s, 3, m_exchanged_out, g_exchanged_out, n_exchanged_out);
    else
        book_state(s, 3, m_handed_over, g_handed_over, n_handed_over, -1.0);
    for (int bin = 1; bin <= nbin; ++bin) {
        s.u(3, bin) = s.u(2, bin);
        s.ptot(3, bin) = s.ptot(2, bin);
        for (int c = 1; c <= ncomp; ++c) {
            s.pgas(3, c) = s.pgas(2, c);
            s.p(3, c, bin) = s.p(2, c, bin);
            s.xfracce(3, c, bin) = s.ptot(3, bin) != 0 ? s.p(3, c, bin) / s.ptot(3, bin) : 0.0;
        }
    }
    if (legacy) {
        book_state(s, 3, m_exchanged_in, g_exchanged_in, n_exchanged_in);
        return;
    }
    // Box 3 is now box 2's air: its particles have the diameters of their
    // mass and number (the fixed one where a bin is empty), its gas box 2's
    // mixing ratios and partial pressures.
    for (int bin = 1; bin <= nbin; ++bin)
        s.dsd(3, bin) = s.u(3, bin) > 0 && s.ptot(3, bin) > 0
                            ? diameter_from_mass(s, bin, s.ptot(3, bin), s.u(3, bin))
                            : s.dsf(3, bin);
    for (int c = 1; c <= ncomp; ++c) {
        s.vmrtemp(3, c) = s.vmrtemp(2, c);
        s.partpres(3, c) = s.partpres(2, c);
    }
    book_state(s, 3, m_handed_over, g_handed_over, n_handed_over);
}

}  // namespace ufp
