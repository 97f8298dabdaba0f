// Exchange rates within a box pair and mixing rates toward the initial state.
// Each routine works on the box in `intlv` and the bin (or, for the gas
// routines, the component) in `bin`, and writes one rate.
#pragma once

#include "state/mod_phys.h"

namespace ufp {

void exchange_urb_ufpn(mod_phys& s);   // lossff(1|2, bin), relative
void exchange_urb_ufpn2(mod_phys& s);  // lossff(3|4, bin), absolute
void exchange_urb_gas(mod_phys& s);    // lossffj(1|2, c), relative
void exchange_urb_gas2(mod_phys& s);   // lossffj(3|4, c), relative
void mixing_urb_ufpn(mod_phys& s);     // lostmix(2, bin), absolute; sets intlv = 2
void mixing_urb_ufpn2(mod_phys& s);    // lostmix(4, bin), absolute; sets intlv = 4
void mixing_urb_gas(mod_phys& s);      // lostmixj(2, c), relative; sets intlv = 2

// The coefficients of these rates, per second: how fast a box's air is
// exchanged with its partner's (or with the background's), as the routines
// above form them.
// Box 1 with box 2: r = ach/vent (0 unless vent > 0); stores ach.
double main_exchange_coefficient(mod_phys& s);
// Box 2 with box 1: r·(2200/97800)·(11/21), the box-size ratio times the
// share of box 1's air that reaches box 2.
double box2_exchange_coefficient(double r);
// Boxes 3 and 4 with each other: (22/vent)/foot2 (0 unless vent > 0).
double second_exchange_coefficient(const mod_phys& s);
// Box 2 with its background, particles and gas: (22/vent)/10000, at most 1.
double box2_mixing_coefficient(const mod_phys& s);
// Box 4 with its background: (22/vent)/foot2, at most 1.
double box4_mixing_coefficient(const mod_phys& s);
// Box 3's gas with box 4's (the dilution): (22/vent)/foot2.
double gas_dilution_coefficient(const mod_phys& s);
// Whether the gas of component c is mixed with the background (all but 1).
inline bool gas_mixed(int c) { return c != 1; }

}  // namespace ufp
