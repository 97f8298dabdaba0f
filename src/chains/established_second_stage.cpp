// The once-per-step chain of the second stage in the established form:
// particle exchange between boxes 3 and 4, mixing of box 4 toward its
// background, dilution of box 3's gas and gas exchange of boxes 3 and 4,
// each applied with the step dtime when its switch equals `urban`.  The
// numbers change by relative rates and the masses are rebuilt at the fixed
// diameters from them.
#include <cmath>

#include "chains/budget.h"
#include "chains/chains.h"
#include "chains/particle_moves.h"
#include "exchange/exchange.h"
#include "state/bin_relations.h"
#include "state/constants/geometry.h"
#include "state/constants/physical.h"

namespace ufp {

namespace {

void fractions_from_ptot(mod_phys& s, int box, int j) {
    for (int c = 1; c <= ncomp; ++c)
        s.xfracce(box, c, j) = s.ptot(box, j) == 0.0 ? 0.0 : s.p(box, c, j) / s.ptot(box, j);
}

// One explicit step of an absolute number rate.
void add_number(mod_phys& s, int box, int j, double rate) {
    const double dn = s.dtime * rate;
    s.u(box, j) = dn + s.u(box, j);
    if (clip_negative(s.u(box, j))) s.ptot(box, j) = 0.0;
    s.utemp(box, j) = dn;
    s.ptot(box, j) = fixed_mass(s, box, j, s.u(box, j));
}

// Mass carried by `moved` particles of the fractions of box `from`, bin j.
double moved_mass(const mod_phys& s, int from, int c, int j, double moved) {
    const double d = s.dsf(4, j);
    return std::fabs((d * (d * d)) * ((s.xfracce(from, c, j) * moved) * pi_over_6) * s.rhopart(j) *
                     kg_to_ug);
}

void particle_exchange(mod_phys& s) {
    const bins_snapshot before(s, 3, 4);  // to book what the block moved
    for (int box = 3; box <= 4; ++box)
        for (int j = 1; j <= nbin; ++j) {
            s.intlv = box;
            s.bin = j;
            exchange_urb_ufpn2(s);
            add_number(s, box, j, s.lossff(box, j));
        }
    for (int box = 3; box <= 4; ++box)
        for (int j = 1; j <= nbin; ++j) {
            s.intlv = box;
            s.bin = j;
            if (box == 4) {
                for (int c = 1; c <= ncomp; ++c) {
                    if (s.utemp(4, j) < 0.0)
                        s.p(4, c, j) = moved_mass(s, 3, c, j, s.utemp(3, j)) + s.p(4, c, j);
                    else if (s.utemp(4, j) > 0.0)
                        s.p(3, c, j) = moved_mass(s, 4, c, j, s.utemp(4, j)) + s.p(3, c, j);
                }
            }
            fractions_from_ptot(s, box, j);
            refresh_previous_state(s, box, j);
        }
    for (int box = 3; box <= 4; ++box)
        for (int j = 1; j <= nbin; ++j)
            book_transfer(s, box, j, before.u[box][j], before.m[box][j], before.unit(7 - box, j),
                          m_exchanged_in, m_exchanged_out, n_exchanged_in, n_exchanged_out);
}

void particle_mixing(mod_phys& s) {
    const bins_snapshot before(s, 3, 4);  // to book what the block moved
    for (int j = 1; j <= nbin; ++j) {
        s.bin = j;
        mixing_urb_ufpn2(s);
        add_number(s, 4, j, s.lostmix(4, j));
    }
    for (int j = 1; j <= nbin; ++j) fractions_from_ptot(s, 4, j);
    for (int j = 1; j <= nbin; ++j) {
        s.bin = j;
        refresh_previous_state(s, 4, j);
        s.ptot(4, j) = fixed_mass(s, 4, j, s.u(4, j));
        for (int c = 1; c <= ncomp; ++c) s.p(4, c, j) = s.ptot(4, j) * s.xfrac(4, c, j);
    }
    for (int j = 1; j <= nbin; ++j)
        book_transfer(s, 4, j, before.u[4][j], before.m[4][j], reservoir_unit_masses(s, 4, j),
                      m_background_in, m_background_out, n_background_in, n_background_out);
}

// Box 3's gas relaxes toward box 4's at the ventilation velocity.
void gas_dilution(mod_phys& s) {
    const double w = exchange_scale / s.vent;
    for (int c = 1; c <= ncomp; ++c) {
        s.intlv = 3;
        const double g = s.dtime * ((w / s.foot2) * (s.pgas(4, c) - s.pgas(3, c)));
        const double g0 = s.pgas(3, c);
        s.pgas(3, c) = g + s.pgas(3, c);
        clip_negative(s.pgas(3, c));
        book_gas_change(s, 3, c, s.pgas(3, c) - g0, g_exchanged_in, g_exchanged_out);
    }
}

void gas_exchange(mod_phys& s) {
    for (int box = 3; box <= 4; ++box)
        for (int c = 1; c <= ncomp; ++c) {
            s.intlv = box;
            s.bin = c;
            exchange_urb_gas2(s);
            const double g = (s.pgas(box, c) * s.lossffj(box, c)) * s.dtime;
            const double g0 = s.pgas(box, c);
            s.pgas(box, c) = g + s.pgas(box, c);
            clip_negative(s.pgas(box, c));
            book_gas_change(s, box, c, s.pgas(box, c) - g0, g_exchanged_in, g_exchanged_out);
        }
    reset_box4_gas(s);
}

}  // namespace

void reset_box4_gas(mod_phys& s) {
    for (int c = 1; c <= ncomp; ++c) {
        book_gas_change(s, 4, c, s.pgasinit(4, c) - s.pgas(4, c), g_background_in,
                        g_background_out);
        s.pgas(4, c) = s.pgasinit(4, c);
    }
}

void process_chain2(mod_phys& s) {
    if (s.exchange2 == s.urban) particle_exchange(s);
    if (s.mix2 == s.urban) particle_mixing(s);
    if (s.gasdil2 == s.urban) gas_dilution(s);
    if (s.gasexch2 == s.urban) gas_exchange(s);
}

}  // namespace ufp
