// The once-per-step process chains of both stages: the established one,
// which rebuilds the masses at the fixed diameters after each process, and
// the one whose particles keep their own mass (sound_*), with the booking
// of gas changes they share.  Each process's rate is in rates/ or
// exchange/; here is how a chain applies it.
#pragma once

#include "state/mod_phys.h"

namespace ufp {

// Emission, exchange, mixing, gas exchange, deposition and coagulation of
// boxes 1 and 2, once per main step: the established chain, which rebuilds
// the masses at the fixed bin diameters after each process ...
void process_chain(mod_phys& s);
// ... and the chain whose particles keep their mass (legacy_chain = 0).
void sound_process_chain(mod_phys& s);
// What both chains do first: the working fractions from the compositions
// and the bins' totals from their masses.
void prepare_chain(mod_phys& s);

// Gas exchange between boxes 1 and 2 and gas mixing of box 2 of the
// established chain (relative rates in the two-stage update).
void gas_exchange_main(mod_phys& s);

// The once-per-step chain of the second stage (boxes 3 and 4): particle
// exchange, mixing of box 4, dilution of box 3's gas and gas exchange, in
// the established form ...
void process_chain2(mod_phys& s);
// ... and as exchange of air that keeps mass with the particles
// (legacy_chain = 0), block by block.
void sound_process_chain2(mod_phys& s);
void sound_exchange2(mod_phys& s);
void sound_mixing2(mod_phys& s);
void sound_gas_dilution2(mod_phys& s);
void sound_gas_exchange2(mod_phys& s);

// Box 4's gas is a reservoir: it returns to its initial amounts after the
// gas exchange (booked as background in or out).
void reset_box4_gas(mod_phys& s);

// Books a change dg of the gas of component c in a box: a gain to `in`, a
// loss to `out`.
inline void book_gas_change(mod_phys& s, int box, int c, double dg, gas_term in, gas_term out) {
    if (dg > 0) s.budget.gas(in, box, c) += dg;
    if (dg < 0) s.budget.gas(out, box, c) -= dg;
}

}  // namespace ufp
