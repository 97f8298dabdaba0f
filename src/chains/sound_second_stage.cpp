// The second stage's exchange of air with the particles keeping their mass
// (legacy_chain = 0): boxes 3 and 4 exchange air at r = (22/vent)/foot2 per
// second, dX3/dt = r·(X4 − X3) and dX4/dt = r·(X3 − X4) for the number of
// every size, every component mass and the gas; box 4's air is replaced by
// its background reservoir's; box 3's gas is diluted with air at box 4's
// gas concentrations.  Each block is one forward-Euler step from the state
// at its start.
#include "chains/air_exchange.h"
#include "chains/chains.h"
#include "exchange/exchange.h"

namespace ufp {

void sound_exchange2(mod_phys& s) {
    const double r = second_exchange_coefficient(s);
    exchange_pair(s, 3, 4, step_fractions(r, r, s.dtime), 1.0, s.lag2 != 1);
}

void sound_mixing2(mod_phys& s) {
    mix_with_reservoir(s, 4, step_fraction(box4_mixing_coefficient(s), s.dtime), s.lag2 != 1);
}

// Box 3 exchanges air with the second stage's background, whose gas is box
// 4's (box 4 itself does not change): booked as background in and out.
void sound_gas_dilution2(mod_phys& s) {
    const double d = step_fraction(gas_dilution_coefficient(s), s.dtime);
    for (int c = 1; c <= ncomp; ++c) move_gas(s, 3, c, d * s.pgas(4, c), d * s.pgas(3, c), 0.0);
}

void sound_gas_exchange2(mod_phys& s) {
    const double r = second_exchange_coefficient(s);
    const pair_fractions x = step_fractions(r, r, s.dtime);
    for (int c = 1; c <= ncomp; ++c) {
        const double g3 = s.pgas(3, c), g4 = s.pgas(4, c);
        move_gas(s, 3, c, x.first * g4, x.first * g3, 1.0);
        move_gas(s, 4, c, x.second * g3, x.second * g4, 1.0);
    }
    reset_box4_gas(s);
}

void sound_process_chain2(mod_phys& s) {
    if (s.exchange2 == s.urban) sound_exchange2(s);
    if (s.mix2 == s.urban) sound_mixing2(s);
    if (s.gasdil2 == s.urban) sound_gas_dilution2(s);
    if (s.gasexch2 == s.urban) sound_gas_exchange2(s);
}

}  // namespace ufp
