// The second stage's particle exchange and mixing with the particles keeping
// their mass (legacy_chain = 0): boxes 3 and 4 exchange one flow per bin,
// from the numbers of both boxes at the start of the step, the particles
// carrying the mass per particle of the box they leave; box 4 relaxes toward
// its initial distribution with particles of that background.
#include "exchange/exchange.h"
#include "solver/internal.h"
#include "solver/particle_moves.h"

namespace ufp {

void sound_exchange2(mod_phys& s) {
    for (int j = 1; j <= nbin; ++j) {
        s.bin = j;
        s.intlv = 3;
        exchange_urb_ufpn2(s);
        const double into3 = s.dtime * s.lossff(3, j);
        const int giver = into3 > 0 ? 4 : 3, taker = 7 - giver;
        const bin_masses unit = unit_masses(s, giver, j);
        const double moved = remove_particles(s, giver, j, into3 > 0 ? into3 : -into3,
                                              m_exchanged_out, n_exchanged_out);
        add_particles(s, taker, j, moved, unit, m_exchanged_in, n_exchanged_in);
    }
    for (int box = 3; box <= 4; ++box)
        for (int j = 1; j <= nbin; ++j) refresh_bin(s, box, j);
}

void sound_mixing2(mod_phys& s) {
    for (int j = 1; j <= nbin; ++j) {
        s.bin = j;
        mixing_urb_ufpn2(s);
        mix_with_reservoir(s, 4, j, s.dtime * s.lostmix(4, j));
    }
    for (int j = 1; j <= nbin; ++j) refresh_bin(s, 4, j);
}

}  // namespace ufp
